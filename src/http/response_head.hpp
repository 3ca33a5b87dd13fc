#pragma once

#include <cstddef>
#include <string_view>

#include <boost/beast/http/fields.hpp>

#include "http/types.hpp"
#include "util/line_builder.hpp"

namespace orvantel_helper::http {

// How an answer's body is delimited: by Content-Length, by chunks, or by nothing (a bodiless
// status, or an HTTP/1.0 stream that ends with the connection).
enum class Framing { Length, Chunked, None };

struct ResponseHead {
    unsigned version;                   // the request's: 10 answers HTTP/1.0, else HTTP/1.1
    unsigned status;
    beast_http::fields const& fields;   // the handler's headers
    std::string_view allowed_origin;    // echoed in access-control-allow-origin; empty for none
    bool keep_alive;
    Framing framing;
    std::size_t length = 0;             // the body's length, with Framing::Length
    std::string_view date = {};         // the Date field's value (util::http_date_now); empty: none
};

// Writes the status line and headers: the Date (an origin server with a clock sends it on every
// answer), the handler's fields (without the framing and connection
// fields, which are decided here, and the cross-origin ones, which the layer step owns), the layer
// step's headers, the framing, and Connection when keep-alive differs from the version's default.
// A pure function of its input.
void write_response_head(ResponseHead const& head, util::LineBuilder& out);

// Statuses whose answers carry no body: 1xx, 204 and 304.
constexpr bool is_bodiless(unsigned status) { return status < 200 || status == 204 || status == 304; }

} // namespace orvantel_helper::http

#pragma once

#include <string_view>

#include <boost/beast/http/fields.hpp>

#include "http/sender.hpp"
#include "http/types.hpp"
#include "util/line_builder.hpp"

// The cross-origin and private-network headers, the one step every answer passes before its head
// is written: the CORS preflight answer, the allowed origin echoed back, `vary`, and
// access-control-allow-private-network. Stateless; safe from any thread.
namespace orvantel_helper::http {

// The request's Origin when it is accepted (to echo in access-control-allow-origin), else empty.
std::string_view accepted_origin(Request const& request);

// The answer to every OPTIONS request, whatever its path; the layer headers complete it.
Response cors_preflight();

// True for the response headers this step owns (access-control-allow-origin, vary,
// access-control-allow-private-network): a value a handler set is replaced by these.
bool is_layer_header(beast_http::fields::value_type const& field);

// Appends this step's headers as "Name: value\r\n" lines: access-control-allow-origin when
// `allowed_origin` is not empty, vary, and access-control-allow-private-network: true.
void append_layer_headers(std::string_view allowed_origin, util::LineBuilder& out);

} // namespace orvantel_helper::http

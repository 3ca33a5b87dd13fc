#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include <boost/beast/http/fields.hpp>

#include "http/types.hpp"
#include "util/line_builder.hpp"

// The three layers every request passes, outermost first: access log, private-network header,
// CORS. They hold no state and are safe to call from any thread.
namespace orvantel_helper::http {

// Only printable ASCII (space to tilde) and tabs.
bool is_printable_header_text(std::string_view value);

// CORS origin test: one of the web application origins, or http://127.0.0.1, http://localhost or
// http://[::1], optionally followed by ":" and a decimal port.
bool cors_origin_accepted(std::string_view origin);

// The answer to every OPTIONS request, whatever its path; the layers' headers complete it.
Response cors_preflight(Request const& request);

// True for the response headers the CORS and private-network layers own
// (access-control-allow-origin, vary, access-control-allow-private-network): a value a handler set
// is replaced by the layers' own.
bool is_layer_header(beast_http::fields::value_type const& field);

// Appends the layers' headers for this request as "Name: value\r\n" lines:
// access-control-allow-origin (echoing an accepted Origin), vary, and
// access-control-allow-private-network: true. Every response carries them.
void append_layer_headers(Request const& request, util::LineBuilder& out);

// Writes the access-log line for a request whose response head exists. `peer` is the connection's
// formatted peer address (format_endpoint, computed once per connection), empty when unknown.
void log_access(Request const& request, std::string_view peer, unsigned status,
                std::chrono::nanoseconds elapsed);

// "a.b.c.d:port" or "[addr]:port".
std::string format_endpoint(boost::asio::ip::tcp::endpoint const& endpoint);

} // namespace orvantel_helper::http

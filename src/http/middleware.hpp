#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include <boost/beast/http/fields.hpp>

#include "http/types.hpp"

// The three layers every request passes, outermost first: access log, private-network header,
// CORS. They hold no state and are safe to call from any thread.
namespace orvantel_helper::http {

// Only printable ASCII (space to tilde) and tabs.
bool is_printable_header_text(std::string_view value);

// CORS origin test: one of the web application origins, or http://127.0.0.1, http://localhost or
// http://[::1], optionally followed by ":" and a decimal port.
bool cors_origin_accepted(std::string_view origin);

// The answer to every OPTIONS request, whatever its path; add_cors_headers completes it.
Response cors_preflight(Request const& request);

// Adds access-control-allow-origin (for an accepted Origin) and vary to any response.
void add_cors_headers(Request const& request, beast_http::fields& response);

// Sets access-control-allow-private-network: true, replacing any value.
void add_private_network_header(beast_http::fields& response);

// Writes the access-log line for a request whose response head exists.
void log_access(Request const& request, std::optional<boost::asio::ip::tcp::endpoint> peer,
                unsigned status, std::chrono::nanoseconds elapsed);

// "a.b.c.d:port" or "[addr]:port".
std::string format_endpoint(boost::asio::ip::tcp::endpoint const& endpoint);

} // namespace orvantel_helper::http

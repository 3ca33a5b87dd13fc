#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "http/types.hpp"
#include "state/app_state.hpp"

// The request guard: a request is admitted when it carries the pairing token as a bearer
// credential, or else when its sender is trusted. Header names compare case-insensitively and only
// the first occurrence of a header counts. Every check is a pure function of its inputs (plus the
// token file while the state holds no token) and never fails.
namespace orvantel_helper::settings {

// The token of "Authorization: Bearer <token>" (or "bearer"), trimmed; nothing otherwise.
std::optional<std::string> bearer_token(http::Request const& request);

// The bearer token equals the pairing token (from the state, or the token file while the state
// holds none); compared in constant time once the lengths agree.
bool has_valid_pairing_token(state::AppState const& state, http::Request const& request);

// The origin rule: one of the web application origins, or an http/https origin whose host is
// localhost, 127.0.0.1 or [::1] with any port.
bool is_trusted_origin(std::string_view origin);

// The sender check: the peer is loopback, and either the request has an Origin that passes
// is_trusted_origin, or it has none and its Host is absent or a local name (http::is_local_host:
// localhost, *.localhost, 127.0.0.0/8, [::1], [::ffff:127.x.y.z], with a port of digits). The Host
// test keeps DNS-rebound pages out. Without an Origin, a Sec-Fetch-Site other than none,
// same-origin or same-site (or the field twice) is a browser page on another site: not trusted.
bool is_trusted_loopback(http::Request const& request,
                         boost::asio::ip::tcp::endpoint const& peer);

// has_valid_pairing_token, or else is_trusted_loopback. A handler refuses with 401 when false.
bool request_guard(http::RequestContext const& ctx);

// Loopback peers: 127.0.0.0/8, ::1 and IPv4-mapped loopback.
bool is_loopback_peer(boost::asio::ip::address const& address);

} // namespace orvantel_helper::settings

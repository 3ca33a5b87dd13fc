#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/types.hpp"

// The sender rules, each in one place: who sent a request, as far as the address, the headers and
// the kernel tell it. The connection uses the address and Host tests (the 421 answer), the
// cross-origin step uses the CORS origin form, and routes::admit uses the trusted-sender decision
// built from all of them. Pure functions, safe from any thread; the two kernel lookups come in
// through SenderLookups.
namespace orvantel_helper::http {

// Only printable ASCII (space to tilde) and tabs: the header text the checks read at all.
bool is_printable_header_text(std::string_view value);

// 127.0.0.0/8, ::1 and IPv4-mapped loopback.
bool is_loopback_address(boost::asio::ip::address const& address);

// The Host values a daemon listening on loopback answers to: localhost or a name ending in
// ".localhost" (any case, one trailing dot allowed), an IPv4 address in 127.0.0.0/8, or [::1] or
// [::ffff:127.x.y.z] (no zone), each with an optional port of digits. Anything else, the empty
// value and 0.0.0.0 included, is a name a rebound DNS entry or a misdirected client may carry.
bool is_local_host(std::string_view host);

// The Host a request names: the authority of an absolute-form target, which takes the place of
// the Host field; else the first Host field; nothing when there is neither.
std::optional<std::string_view> request_host(Request const& request);

// The two origin forms. CORS echoes an origin back, so it is exact: one of the web application
// origins, or http://127.0.0.1, http://localhost or http://[::1] with an optional decimal port.
// The trusted-sender test instead reads any http or https origin whose host is one of those three
// (with any port), and then asks who serves that port; it returns the port (80 or 443 when none is
// written), or 0 when the port is not a number a socket can have.
bool cors_origin_accepted(std::string_view origin);
bool is_web_app_origin(std::string_view origin);
std::optional<std::uint16_t> loopback_origin_port(std::string_view origin);

// Where a browser says an Origin-less request comes from (Sec-Fetch-Site, any case).
enum class FetchSite {
    NotBrowser, // no Sec-Fetch-Site: a local program
    Direct,     // none (typed, bookmarked) or same-origin
    SameSite,   // same-site: another port or a sibling name of the same site
    Other,      // cross-site, any other value, or the field twice
};
FetchSite fetch_site(Request const& request);

// The trusted sender: a loopback peer whose client socket is the daemon's own OS user, and
//  - with an Origin: a web application origin, or a loopback origin whose port is served only by
//    the daemon's user (another account's page server on a loopback port is not the user's page);
//  - without one: a Host that is absent or a local name, and no browser mark of another site; a
//    request marked same-site only when its Referer names a loopback origin that passes the same
//    port test.
bool is_trusted_sender(Request const& request, boost::asio::ip::tcp::endpoint const& peer,
                       SenderLookups const& lookups);

} // namespace orvantel_helper::http

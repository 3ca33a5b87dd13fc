#include "http/sender.hpp"

#include <boost/beast/http/field.hpp>

#include "http/target.hpp"
#include "util/build_settings.hpp"
#include "util/text.hpp"

namespace orvantel_helper::http {

namespace {

bool iequals(std::string_view a, std::string_view b) { return util::equals_ignoring_ascii_case(a, b); }

// a.b.c.d with each part 0..255 in decimal; true when it is in 127.0.0.0/8.
bool is_loopback_ipv4(std::string_view text) {
    int first = -1;
    for (int part = 0; part < 4; ++part) {
        auto dot = text.find('.');
        if ((part < 3) == (dot == std::string_view::npos)) return false; // exactly three dots
        auto digits = text.substr(0, dot);
        auto const value = digits.size() <= 3 ? util::parse_decimal(digits, 255) : std::nullopt;
        if (!value) return false;
        if (part == 0) first = static_cast<int>(*value);
        if (dot != std::string_view::npos) text.remove_prefix(dot + 1);
    }
    return first == 127;
}

// localhost, or labels of letters, digits and hyphens ending in ".localhost"; one trailing dot.
bool is_localhost_name(std::string_view name) {
    if (name.ends_with('.')) name.remove_suffix(1);
    constexpr std::string_view suffix = ".localhost";
    if (iequals(name, "localhost")) return true;
    if (name.size() <= suffix.size() || !iequals(name.substr(name.size() - suffix.size()), suffix))
        return false;
    auto labels = name.substr(0, name.size() - suffix.size());
    char previous = '.';
    for (char c : labels) {
        bool const ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '.';
        if (!ok || (c == '.' && previous == '.')) return false;
        previous = c;
    }
    return previous != '.';
}

// The host of "host", "host:port", "[v6]" or "[v6]:port".
std::string_view authority_host(std::string_view authority) {
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        return close == std::string_view::npos ? authority : authority.substr(0, close + 1);
    }
    return authority.substr(0, authority.find(':'));
}

std::optional<std::string_view> first_field(Request const& request, beast_http::field name) {
    auto it = request.find(name);
    if (it == request.end()) return std::nullopt;
    return std::string_view(it->value());
}

// The origin (scheme and authority) of a URL such as a Referer: the text before the path.
std::string_view url_origin(std::string_view url) {
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return {};
    auto end = url.find_first_of("/?#", scheme_end + 3);
    return url.substr(0, end);
}

// An origin of the user's own pages: a loopback origin whose port only the user serves.
bool is_own_loopback_origin(std::string_view origin, SenderLookups const& lookups) {
    auto port = loopback_origin_port(origin);
    return port && *port != 0 && lookups.serves_own_pages(*port);
}

} // namespace

bool is_printable_header_text(std::string_view value) {
    for (char c : value)
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
    return true;
}

bool is_loopback_address(boost::asio::ip::address const& address) {
    if (address.is_v4()) return address.to_v4().is_loopback();
    auto v6 = address.to_v6();
    if (v6.is_loopback()) return true;
    return v6.is_v4_mapped() &&
           boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).is_loopback();
}

bool is_local_host(std::string_view host) {
    // The names every local client sends, decided without parsing: parsing "127.0.0.1" cost
    // /health about 250 instructions.
    for (std::string_view common : {"127.0.0.1", "localhost"}) {
        if (!host.starts_with(common)) continue;
        auto rest = host.substr(common.size());
        if (rest.empty() || (rest.front() == ':' && util::is_ascii_digits(rest.substr(1)))) return true;
    }
    if (host.starts_with('[')) {
        auto close = host.find(']');
        if (close == std::string_view::npos) return false;
        auto rest = host.substr(close + 1);
        if (!rest.empty() && !(rest.front() == ':' && util::is_ascii_digits(rest.substr(1)))) return false;
        auto inside = host.substr(1, close - 1);
        if (inside == "::1") return true;
        constexpr std::string_view mapped = "::ffff:";
        return inside.size() > mapped.size() && iequals(inside.substr(0, mapped.size()), mapped) &&
               is_loopback_ipv4(inside.substr(mapped.size()));
    }
    auto colon = host.find(':');
    auto name = host.substr(0, colon);
    if (colon != std::string_view::npos && !util::is_ascii_digits(host.substr(colon + 1))) return false;
    if (name.empty()) return false;
    return is_loopback_ipv4(name) || is_localhost_name(name);
}

std::optional<std::string_view> request_host(Request const& request) {
    // The origin form is every client's; the absolute form only a proxy-minded one's.
    auto const target = std::string_view(request.target());
    if (!target.starts_with('/'))
        if (auto authority = target_authority(target)) return authority;
    return first_field(request, beast_http::field::host);
}

bool cors_origin_accepted(std::string_view origin) {
    if (origin.empty() || !is_printable_header_text(origin)) return false;
    if (is_web_app_origin(origin)) return true;
    for (std::string_view base : {"http://127.0.0.1", "http://localhost", "http://[::1]"}) {
        if (!origin.starts_with(base)) continue;
        auto rest = origin.substr(base.size());
        if (rest.empty()) return true;
        if (rest.front() == ':' && util::is_ascii_digits(rest.substr(1))) return true;
    }
    return false;
}

bool is_web_app_origin(std::string_view origin) {
    for (auto trusted : util::web_app_origins)
        if (origin == trusted) return true;
    return false;
}

std::optional<std::uint16_t> loopback_origin_port(std::string_view origin) {
    if (origin.empty() || !is_printable_header_text(origin)) return std::nullopt;
    std::string_view rest;
    std::uint16_t port = 0;
    if (origin.starts_with("http://")) {
        rest = origin.substr(7);
        port = 80;
    } else if (origin.starts_with("https://")) {
        rest = origin.substr(8);
        port = 443;
    } else {
        return std::nullopt;
    }
    auto const authority = rest.substr(0, rest.find('/'));
    auto const host = authority_host(authority);
    if (host != "localhost" && host != "127.0.0.1" && host != "[::1]") return std::nullopt;
    auto const after = authority.substr(host.size());
    if (after.empty()) return port;
    // Anything but ":" and a port number names no socket: no listener can vouch for it.
    auto const digits = after.substr(1);
    auto const value = digits.size() <= 5 ? util::parse_decimal(digits, 65535) : std::nullopt;
    if (after.front() != ':' || !value || *value == 0) return 0;
    return static_cast<std::uint16_t>(*value);
}

FetchSite fetch_site(Request const& request) {
    auto const field = beast_http::field::sec_fetch_site;
    auto it = request.find(field);
    if (it == request.end()) return FetchSite::NotBrowser;
    if (request.count(field) != 1) return FetchSite::Other;
    auto value = std::string_view(it->value());
    if (util::equals_ignoring_ascii_case(value, "none") ||
        util::equals_ignoring_ascii_case(value, "same-origin"))
        return FetchSite::Direct;
    if (util::equals_ignoring_ascii_case(value, "same-site")) return FetchSite::SameSite;
    return FetchSite::Other;
}

bool is_trusted_sender(Request const& request, boost::asio::ip::tcp::endpoint const& peer,
                       SenderLookups const& lookups) {
    if (!is_loopback_address(peer.address())) return false;
    if (auto origin = first_field(request, beast_http::field::origin)) {
        if (origin->empty() || !is_printable_header_text(*origin)) return false;
        if (is_web_app_origin(*origin)) return lookups.client_is_own_user();
        auto port = loopback_origin_port(*origin);
        if (!port || *port == 0) return false;
        // The client first (kept for the connection), then the port's listeners.
        return lookups.client_is_own_user() && lookups.serves_own_pages(*port);
    }
    // Browsers send no Origin on image loads, navigations and no-cors fetches, but tell where the
    // request comes from: a page on another site is not a local program, and a page of the same
    // site (another loopback port) is the user's only when its own origin is.
    auto const site = fetch_site(request);
    if (site == FetchSite::Other) return false;
    auto host = request_host(request);
    if (host && !is_local_host(*host)) return false;
    if (!lookups.client_is_own_user()) return false;
    if (site != FetchSite::SameSite) return true;
    auto referer = first_field(request, beast_http::field::referer);
    return referer && is_printable_header_text(*referer) &&
           is_own_loopback_origin(url_origin(*referer), lookups);
}

} // namespace orvantel_helper::http

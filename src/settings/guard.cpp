#include "settings/guard.hpp"

#include <boost/beast/http/field.hpp>

#include "http/sender.hpp"
#include "settings/auth.hpp"
#include "util/build_settings.hpp"
#include "util/text.hpp"

namespace orvantel_helper::settings {

namespace http_fields = boost::beast::http;

namespace {

bool printable(std::string_view value) {
    for (char c : value)
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
    return true;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::optional<std::string_view> first_header(http::Request const& request, http_fields::field f) {
    auto it = request.find(f);
    if (it == request.end()) return std::nullopt;
    return std::string_view(it->value());
}

bool is_loopback_host(std::string_view host) {
    return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

// An absent Sec-Fetch-Site (not a browser), or exactly one of none (typed or bookmarked),
// same-origin or same-site, in any case. Cross-site, any other value, or the field twice is not.
bool is_same_site_or_direct(http::Request const& request) {
    auto const field = http_fields::field::sec_fetch_site;
    auto it = request.find(field);
    if (it == request.end()) return true;
    if (request.count(field) != 1) return false;
    auto value = std::string_view(it->value());
    for (std::string_view allowed : {"none", "same-origin", "same-site"})
        if (util::equals_ignoring_ascii_case(value, allowed)) return true;
    return false;
}

// The host of "host", "host:port", "[v6]" or "[v6]:port".
std::string_view authority_host(std::string_view authority) {
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        return close == std::string_view::npos ? authority : authority.substr(0, close + 1);
    }
    return authority.substr(0, authority.find(':'));
}

// bearer_token without the copy.
std::optional<std::string_view> bearer_token_view(http::Request const& request) {
    auto value = first_header(request, http_fields::field::authorization);
    if (!value || !printable(*value)) return std::nullopt;
    if (value->size() < 7 || !(value->starts_with("Bearer ") || value->starts_with("bearer ")))
        return std::nullopt;
    auto token = value->substr(7);
    while (!token.empty() && is_space(token.front())) token.remove_prefix(1);
    while (!token.empty() && is_space(token.back())) token.remove_suffix(1);
    if (token.empty()) return std::nullopt;
    return token;
}

} // namespace

std::optional<std::string> bearer_token(http::Request const& request) {
    auto token = bearer_token_view(request);
    if (!token) return std::nullopt;
    return std::string(*token);
}

bool has_valid_pairing_token(state::AppState const& state, http::Request const& request) {
    auto presented = bearer_token_view(request);
    if (!presented) return false;
    // The thread's copy of the token: no lock and no copy per request.
    if (auto const& expected = state.credentials().pairing_token)
        return !expected->empty() && util::constant_time_equal(*expected, *presented);
    auto const stored = read_token();
    return stored && !stored->empty() && util::constant_time_equal(*stored, *presented);
}

bool is_trusted_origin(std::string_view origin) {
    if (origin.empty() || !printable(origin)) return false;
    for (auto trusted : util::web_app_origins)
        if (origin == trusted) return true;
    std::string_view rest;
    if (origin.starts_with("http://")) rest = origin.substr(7);
    else if (origin.starts_with("https://")) rest = origin.substr(8);
    else return false;
    auto authority = rest.substr(0, rest.find('/'));
    return is_loopback_host(authority_host(authority));
}

bool is_loopback_peer(boost::asio::ip::address const& address) {
    if (address.is_v4()) return address.to_v4().is_loopback();
    auto v6 = address.to_v6();
    if (v6.is_loopback()) return true;
    if (v6.is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).is_loopback();
    return false;
}

bool is_trusted_loopback(http::Request const& request,
                         boost::asio::ip::tcp::endpoint const& peer) {
    if (!is_loopback_peer(peer.address())) return false;
    if (auto origin = first_header(request, http_fields::field::origin))
        return is_trusted_origin(*origin);
    // Browsers send no Origin on image loads, navigations and no-cors fetches, but tell where
    // the request comes from: a page on another site is not a local program.
    if (!is_same_site_or_direct(request)) return false;
    auto host = first_header(request, http_fields::field::host);
    if (!host) return true;
    // The list a loopback listener answers to at all; while listening elsewhere, it is the whole
    // Host test here.
    return http::is_local_host(*host);
}

bool request_guard(http::RequestContext const& ctx) {
    return has_valid_pairing_token(ctx.state, ctx.request) ||
           is_trusted_loopback(ctx.request, ctx.peer);
}

} // namespace orvantel_helper::settings

// The Authorization, Origin and Host checks of the request guard, fed raw header bytes: the header
// block is parsed by the same HTTP parser the server uses, then every check is compared with the
// rules written out on their own here. Peers are picked from loopback and non-loopback addresses
// of both families; the pairing token comes from the state or, when the state holds none, from the
// token file.
#include <cstdint>
#include <fstream>
#include <optional>
#include <regex>
#include <vector>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "fuzz_support.hpp"
#include "native/stub_runtime.hpp"
#include "settings/guard.hpp"
#include "settings/paths.hpp"
#include "util/build_settings.hpp"

namespace {

using namespace orvantel_helper;
using fuzz::check;

constexpr std::string_view file_token = "file-token-0123";
constexpr std::string_view state_token = "state-token-4567";

char const* const peers[] = {"127.0.0.1",        "127.200.3.4", "::1",
                             "::ffff:127.0.0.9", "10.0.0.1",    "192.168.1.20",
                             "::ffff:10.1.2.3",  "fe80::1",     "2001:db8::1",
                             "0.0.0.0",          "::",          "128.0.0.1"};
bool const peer_is_loopback[] = {true,  true,  true,  true,  false, false,
                                 false, false, false, false, false, false};

bool printable(std::string_view v) {
    for (char c : v)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

std::string lower(std::string_view v) {
    std::string out(v);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The first value of a header, names compared without regard to ASCII case.
std::optional<std::string_view> first(http::Request const& request, std::string_view name) {
    for (auto const& field : request)
        if (lower(field.name_string()) == name) return std::string_view(field.value());
    return std::nullopt;
}

std::optional<std::string> expected_bearer(http::Request const& request) {
    auto value = first(request, "authorization");
    if (!value || !printable(*value) || value->size() < 7) return std::nullopt;
    if (value->substr(0, 7) != "Bearer " && value->substr(0, 7) != "bearer ") return std::nullopt;
    auto token = value->substr(7);
    auto begin = token.find_first_not_of(" \t");
    if (begin == std::string_view::npos) return std::nullopt;
    auto end = token.find_last_not_of(" \t");
    return std::string(token.substr(begin, end - begin + 1));
}

std::string_view host_of(std::string_view authority) {
    if (!authority.empty() && authority[0] == '[') {
        auto close = authority.find(']');
        return close == std::string_view::npos ? authority : authority.substr(0, close + 1);
    }
    return authority.substr(0, authority.find(':'));
}

bool expected_origin_trusted(std::string_view origin) {
    if (origin.empty() || !printable(origin)) return false;
    for (auto web : util::web_app_origins)
        if (origin == web) return true;
    std::string_view rest;
    if (origin.substr(0, 7) == "http://") rest = origin.substr(7);
    else if (origin.substr(0, 8) == "https://") rest = origin.substr(8);
    else return false;
    auto host = host_of(rest.substr(0, rest.find('/')));
    return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

// The Host names a loopback listener answers to, written out as patterns: localhost or names
// ending in ".localhost" (one trailing dot), 127.0.0.0/8, [::1] and [::ffff:127.x.y.z], each with
// an optional port of digits.
bool expected_local_host(std::string_view host) {
    static std::regex const bracketed(R"(\[(::1|::[fF]{4}:(127)\.(\d{1,3})\.(\d{1,3})\.(\d{1,3}))\](:\d+)?)");
    static std::regex const named(R"(([^:\[]*)(:\d+)?)");
    static std::regex const v4(R"(127\.(\d{1,3})\.(\d{1,3})\.(\d{1,3}))");
    static std::regex const localhost(R"(([a-z0-9-]+\.)*localhost\.?)");
    std::string text(host);
    std::smatch m;
    auto octets_ok = [&](std::smatch const& match, int from) {
        for (int i = from; i < from + 3; ++i)
            if (std::stoi(match[i].str()) > 255) return false;
        return true;
    };
    if (std::regex_match(text, m, bracketed)) return m[1] == "::1" || octets_ok(m, 4);
    if (!std::regex_match(text, m, named)) return false;
    std::string name = m[1].str();
    std::smatch n;
    if (std::regex_match(name, n, v4)) return octets_ok(n, 1);
    return std::regex_match(lower(name), localhost);
}

// What a browser says of where an Origin-less request comes from: absent, or exactly one field
// of none, same-origin or same-site.
bool expected_not_cross_site(http::Request const& request) {
    std::vector<std::string> values;
    for (auto const& field : request)
        if (lower(field.name_string()) == "sec-fetch-site") values.push_back(lower(field.value()));
    if (values.empty()) return true;
    return values.size() == 1 &&
           (values[0] == "none" || values[0] == "same-origin" || values[0] == "same-site");
}

bool expected_sender_trusted(http::Request const& request, bool loopback_peer) {
    if (!loopback_peer) return false;
    if (auto origin = first(request, "origin")) return expected_origin_trusted(*origin);
    if (!expected_not_cross_site(request)) return false;
    auto host_header = first(request, "host");
    if (!host_header) return true;
    if (!printable(*host_header)) return false;
    return expected_local_host(*host_header);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    static bool const prepared = [] {
        auto dir = fuzz::temp_home() / "secrets";
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "token") << file_token << "\n";
        return true;
    }();
    (void)prepared;
    if (size < 2) return 0;
    auto const peer_index = data[0] % std::size(peers);
    bool const paired = data[1] & 1;
    std::string raw = "GET /runs HTTP/1.1\r\n";
    raw.append(reinterpret_cast<char const*>(data + 2), size - 2);
    raw += "\r\n\r\n";

    boost::beast::http::request_parser<boost::beast::http::string_body> parser;
    parser.eager(false);
    boost::system::error_code ec;
    parser.put(boost::asio::buffer(raw), ec);
    if (ec || !parser.is_header_done()) return 0;
    http::Request const& request = parser.get();

    // Not const: a request context refers to the session's state handle, which handlers may
    // change through it (this check only reads).
    static auto unpaired_state = state::AppState::with_runtime(nullptr);
    static auto paired_state = [] {
        auto s = state::AppState::with_runtime(nullptr);
        s.set_pairing(std::string(state_token));
        return s;
    }();
    auto& state = paired ? paired_state : unpaired_state;
    boost::asio::ip::tcp::endpoint peer(boost::asio::ip::make_address(peers[peer_index]), 40000);
    http::RouteParams params;
    http::RequestContext ctx{request, params, peer, state};

    auto bearer = expected_bearer(request);
    check(settings::bearer_token(request) == bearer, "bearer_token differs from the rule");
    bool const token_ok = bearer && *bearer == (paired ? state_token : file_token);
    check(settings::has_valid_pairing_token(state, request) == token_ok,
          "has_valid_pairing_token differs from the rule");
    check(settings::is_loopback_peer(peer.address()) == peer_is_loopback[peer_index],
          "is_loopback_peer is wrong");
    bool const sender_ok = expected_sender_trusted(request, peer_is_loopback[peer_index]);
    check(settings::is_trusted_loopback(request, peer) == sender_ok,
          "is_trusted_loopback differs from the rule");
    if (auto origin = first(request, "origin"))
        check(settings::is_trusted_origin(*origin) == expected_origin_trusted(*origin),
              "is_trusted_origin differs from the rule");
    check(settings::request_guard(ctx) == (token_ok || sender_ok),
          "request_guard is not the token check or else the sender check");
    return 0;
}

// Admission (routes::admit) fed raw header bytes: the header block is parsed by the same HTTP
// parser the server uses, then the bearer token, the pairing-token admission and the guard are
// compared with the rules written out on their own here, and the Host test with its patterns.
// Peers are picked from loopback and non-loopback addresses of both families; the pairing token
// comes from the state or, when the state holds none, from the token file; the kernel's answer on
// the client's OS user is picked by the input.
#include <cstdint>
#include <fstream>
#include <optional>
#include <regex>
#include <vector>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "fuzz_support.hpp"
#include "native/stub_runtime.hpp"
#include "http/sender.hpp"
#include "routes/admission.hpp"
#include "settings/paths.hpp"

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

// routes::admit run to its end (a token-file read goes to the blocking pool).
bool admitted(http::Admission admission, http::RequestContext const& ctx) {
    boost::asio::io_context io;
    auto verdict = boost::asio::co_spawn(io, routes::admit(admission, ctx), boost::asio::use_future);
    io.run();
    return verdict.get();
}

http::SenderLookups::Ops const own_ops = {[](void*) { return true; },
                                          [](void*, std::uint16_t) { return true; }};
http::SenderLookups::Ops const foreign_ops = {[](void*) { return false; },
                                              [](void*, std::uint16_t) { return false; }};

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
    http::Target const target(request.target());
    http::RequestContext ctx{request, target, params, peer, state};
    bool const own_user = data[1] & 2;
    ctx.sender = http::SenderLookups(own_user ? &own_ops : &foreign_ops, nullptr);

    auto bearer = expected_bearer(request);
    check(routes::bearer_token(request) == bearer, "bearer_token differs from the rule");
    bool const token_ok = bearer && *bearer == (paired ? state_token : file_token);
    check(admitted(http::Admission::PairingToken, ctx) == token_ok,
          "the pairing-token admission differs from the rule");
    check(http::is_loopback_address(peer.address()) == peer_is_loopback[peer_index],
          "is_loopback_address is wrong");
    bool const sender_ok = http::is_trusted_sender(request, peer, ctx.sender);
    check(!sender_ok || (peer_is_loopback[peer_index] && own_user),
          "a sender is trusted from another address or another user");
    check(admitted(http::Admission::Guard, ctx) == (token_ok || sender_ok),
          "the guard is not the token check or else the sender check");
    if (auto host = first(request, "host"); host && printable(*host))
        check(http::is_local_host(*host) == expected_local_host(*host),
              "is_local_host differs from the rule");
    return 0;
}

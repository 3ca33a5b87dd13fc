/*
 * Tests the request guard's parts and their sum. bearer_token pulls a token from the first
 * Authorization header. is_trusted_origin matches an Origin against the web application origins
 * and loopback hosts. is_trusted_loopback combines the peer address with the Origin, Host and
 * Sec-Fetch-Site headers. has_valid_pairing_token compares the bearer token with the state's
 * pairing token, or with the token file while the state holds none. request_guard admits a request
 * that carries that token or that is_trusted_loopback accepts, and a seeded random sweep checks
 * that arbitrary header bytes admit nothing that neither rule explains.
 */
#include "settings/guard.hpp"

#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/temp_home.hpp"

#include "settings/auth.hpp"
#include "support/test_server.hpp"
#include "util/build_settings.hpp"

namespace orvantel_helper::settings {
namespace {

namespace fs = std::filesystem;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Builds a GET request with version 11, which is Beast's number for HTTP/1.1. Headers are inserted
// in the given order and duplicates are kept, which the first-header-wins cases rely on.
http::Request make_request(Headers const& headers) {
    http::Request request{http::beast_http::verb::get, "/runs/x", 11};
    for (auto const& [name, value] : headers) request.insert(name, value);
    return request;
}

// The port plays no part in any expectation here. make_address throws on a literal it can't parse,
// so every peer string in the tables must be a valid address.
boost::asio::ip::tcp::endpoint peer(char const* address) {
    return {boost::asio::ip::make_address(address), 50000};
}

// Only "Bearer" or "bearer" followed by a space counts as the scheme. Spaces and tabs around the
// token are trimmed and inner ones kept. A token with a non-ASCII or control byte, or one left
// empty after trimming, gives nullopt. So "Bearer  tok " gives "tok", but "Bearer\ttok" gives
// nothing because a tab does not separate the scheme.
TEST(BearerToken, AcceptsOnlyTheTwoSpellingsOfTheScheme) {
    struct Case {
        char const* name;
        std::optional<std::string> value;
        std::optional<std::string> expected;
    } const cases[] = {
        {"plain", "Bearer tok", "tok"},
        {"lower-case scheme", "bearer tok", "tok"},
        {"extra spaces trimmed", "Bearer  tok ", "tok"},
        {"tabs trimmed", "Bearer \ttok\t", "tok"},
        {"inner space kept", "Bearer a b", "a b"},
        {"upper-case scheme", "BEARER tok", std::nullopt},
        {"mixed-case scheme", "BeArEr tok", std::nullopt},
        {"bare scheme", "Bearer", std::nullopt},
        {"scheme and spaces only", "Bearer    ", std::nullopt},
        {"scheme without space", "Bearertok", std::nullopt},
        {"tab instead of space", "Bearer\ttok", std::nullopt},
        {"other scheme", "Basic dXNlcjpwYXNz", std::nullopt},
        {"non-ASCII byte", "Bearer tok\xC3\xA9", std::nullopt},
        {"control byte", "Bearer tok\x01", std::nullopt},
        {"empty value", "", std::nullopt},
        {"no header", std::nullopt, std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Headers headers;
        // A nullopt value means no Authorization header at all, which differs from an empty
        // header; both must give nullopt.
        if (c.value) headers.emplace_back("Authorization", *c.value);
        EXPECT_EQ(bearer_token(make_request(headers)), c.expected);
    }
}

// Header names match without regard to case, so both entries are the same header and the first one
// inserted decides.
TEST(BearerToken, UsesTheFirstHeaderWhateverTheNameCase) {
    EXPECT_EQ(bearer_token(make_request({{"authorization", "Bearer first"},
                                         {"AUTHORIZATION", "Bearer second"}})),
              "first");
}

TEST(TrustedOrigin, FollowsTheOriginRules) {
    struct Case {
        std::string origin;
        bool trusted;
    } const cases[] = {
        {std::string(util::web_app_origins[0]), true},
        {std::string(util::web_app_origins[1]), true},
        {std::string(util::web_app_origins[0]) + "/", false},
        {std::string(util::web_app_origins[0]) + ":443", false},
        {"http://localhost", true},
        {"http://localhost:3000", true},
        {"https://localhost:8443/", true},
        {"http://127.0.0.1", true},
        {"http://127.0.0.1:7842", true},
        {"http://[::1]", true},
        {"http://[::1]:5173", true},
        {"http://127.0.0.2", false},
        {"http://localhost.evil.example", false},
        {"http://evil.example:7842", false},
        {"http://user@localhost", false},
        {"HTTP://localhost", false},
        {"Http://localhost", false},
        {"http://LOCALHOST", false},
        {"ftp://localhost", false},
        {"localhost", false},
        {"null", false},
        {"", false},
        {"http://", false},
        {"http://[::1", false},
        {"http://[::2]:80", false},
        {"http://localhost\t", false},
        {"http://localhost\xC3\xA9", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.origin);
        EXPECT_EQ(is_trusted_origin(c.origin), c.trusted);
    }
}

// Each expected result is the product of two tables: a non-loopback peer is never trusted, and a
// loopback peer is trusted exactly when its header case says so. When an Origin is present it
// decides alone and only the first counts. Without one, Sec-Fetch-Site and Host are judged
// instead.
TEST(TrustedLoopback, ChecksThePeerAndThenOriginOrHost) {
    struct HeaderCase {
        char const* name;
        Headers headers;
        bool trusted_from_loopback;
    };
    std::vector<HeaderCase> const header_cases = {
        {"no Origin, no Host", {}, true},
        {"Host 127.0.0.1", {{"Host", "127.0.0.1"}}, true},
        {"Host localhost with port", {{"Host", "localhost:7842"}}, true},
        {"Host in capitals", {{"Host", "LocalHost:7842"}}, true},
        {"Host [::1] with port", {{"Host", "[::1]:7842"}}, true},
        {"DNS-rebinding Host", {{"Host", "evil.example:7842"}}, false},
        // The names a loopback listener answers to at all.
        {"Host 127.0.0.2", {{"Host", "127.0.0.2:7842"}}, true},
        {"Host *.localhost", {{"Host", "app.localhost:7842"}}, true},
        {"Host [::ffff:127.0.0.1]", {{"Host", "[::ffff:127.0.0.1]"}}, true},
        {"Host 0.0.0.0", {{"Host", "0.0.0.0:7842"}}, false},
        {"Host with a port that is not digits", {{"Host", "localhost:x"}}, false},
        {"Host that merely starts with localhost", {{"Host", "localhost.evil.example"}}, false},
        {"empty Host", {{"Host", ""}}, false},
        {"Host with non-ASCII bytes", {{"Host", "localhost\xFF"}}, false},
        {"loopback Origin", {{"Origin", "http://localhost:5173"}}, true},
        {"web application Origin", {{"Origin", std::string(util::web_app_origins[0])}}, true},
        {"foreign Origin", {{"Origin", "https://evil.example"}}, false},
        {"null Origin", {{"Origin", "null"}}, false},
        {"foreign Origin with a loopback Host",
         {{"Origin", "http://evil.example:7842"}, {"Host", "127.0.0.1:7842"}},
         false},
        {"loopback Origin with a rebound Host",
         {{"Origin", "http://127.0.0.1:7842"}, {"Host", "evil.example:7842"}},
         true},
        {"first Origin counts",
         {{"origin", "http://localhost"}, {"Origin", "https://evil.example"}},
         true},
        {"first Origin counts, foreign first",
         {{"Origin", "https://evil.example"}, {"ORIGIN", "http://localhost"}},
         false},
        // What a browser says of an Origin-less request: typed, same origin or same site is a
        // local page; a page on another site (an image, a link, a no-cors fetch) is not.
        {"Sec-Fetch-Site none", {{"Sec-Fetch-Site", "none"}, {"Host", "127.0.0.1"}}, true},
        {"Sec-Fetch-Site same-origin", {{"Sec-Fetch-Site", "same-origin"}}, true},
        {"Sec-Fetch-Site same-site in capitals", {{"sec-fetch-site", "Same-Site"}}, true},
        {"Sec-Fetch-Site cross-site", {{"Sec-Fetch-Site", "cross-site"}}, false},
        {"Sec-Fetch-Site unknown value", {{"Sec-Fetch-Site", "same-ish"}}, false},
        {"Sec-Fetch-Site empty", {{"Sec-Fetch-Site", ""}}, false},
        {"Sec-Fetch-Site twice", {{"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Site", "none"}}, false},
        {"cross-site with a loopback Origin follows the Origin",
         {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "http://localhost:5173"}}, true},
    };
    struct PeerCase {
        char const* address;
        bool loopback;
    } const peers[] = {
        {"127.0.0.1", true},  {"127.5.5.5", true},       {"::1", true},
        {"::ffff:127.0.0.1", true}, {"10.0.0.1", false}, {"::ffff:10.0.0.1", false},
        {"192.168.1.20", false}, {"::", false}, {"0.0.0.0", false}, {"fe80::1", false},
    };
    // Every peer is crossed with every header case: 10 peers by 30 header cases gives 300 checks.
    for (auto const& p : peers) {
        for (auto const& h : header_cases) {
            SCOPED_TRACE(std::string(p.address) + " / " + h.name);
            EXPECT_EQ(is_trusted_loopback(make_request(h.headers), peer(p.address)),
                      p.loopback && h.trusted_from_loopback);
        }
    }
}

// home_ is declared before state_, so it is constructed first and destroyed last. The fallback
// test's first check shows that no token file exists when a test starts.
class PairingToken : public ::testing::Test {
protected:
    testing::TempHome home_;
    state::AppState state_ = testing::stub_state();

    // Builds a request with only an Authorization header holding the given value.
    bool valid(std::string const& authorization) {
        return has_valid_pairing_token(state_, make_request({{"Authorization", authorization}}));
    }
};

// The trimmed bearer token must equal the whole stored token. A one-byte case change, a longer
// token and a prefix all fail, while the lower-case scheme with extra spaces passes.
TEST_F(PairingToken, MatchesTheStateToken) {
    state_.set_pairing("secret-token");
    EXPECT_TRUE(valid("Bearer secret-token"));
    EXPECT_TRUE(valid("bearer  secret-token "));
    EXPECT_FALSE(valid("Bearer secret-tokeN"));
    EXPECT_FALSE(valid("Bearer secret-token-longer"));
    EXPECT_FALSE(valid("Bearer secret"));
    EXPECT_FALSE(has_valid_pairing_token(state_, make_request({})));
}

// The token file is consulted only while the state holds no pairing token; once set_pairing stores
// one, the file's token stops working. The newline written after the file's token does not block a
// match.
TEST_F(PairingToken, FallsBackToTheTokenFileOnlyWhileTheStateHoldsNone) {
    EXPECT_FALSE(valid("Bearer from-file")); // no file either
    ASSERT_TRUE(store_token("from-file\n"));
    EXPECT_TRUE(valid("Bearer from-file"));
    state_.set_pairing("from-state");
    EXPECT_FALSE(valid("Bearer from-file"));
    EXPECT_TRUE(valid("Bearer from-state"));
}

// An empty pairing token in the state still counts as set, so the file is not consulted. Since
// bearer_token never yields an empty token, nothing can match it.
TEST_F(PairingToken, AnEmptyStateTokenAcceptsNothing) {
    ASSERT_TRUE(store_token("from-file"));
    state_.set_pairing("");
    EXPECT_FALSE(valid("Bearer from-file"));
    EXPECT_FALSE(valid("Bearer "));
    EXPECT_FALSE(valid("Bearer"));
}

TEST_F(PairingToken, RequestGuardAdmitsTokenOrTrustedSender) {
    state_.set_pairing("tok");
    http::RouteParams params;
    struct Case {
        char const* name;
        Headers headers;
        char const* peer;
        bool admitted;
    } const cases[] = {
        {"token from a foreign origin",
         {{"Authorization", "Bearer tok"}, {"Origin", "https://evil.example"}},
         "127.0.0.1", true},
        {"token from a remote peer", {{"Authorization", "Bearer tok"}}, "10.0.0.1", true},
        {"wrong token, local program", {{"Authorization", "Bearer nope"}}, "127.0.0.1", true},
        {"wrong token, remote peer", {{"Authorization", "Bearer nope"}}, "10.0.0.1", false},
        {"no token, foreign origin", {{"Origin", "https://evil.example"}}, "127.0.0.1", false},
        {"no token, rebound host", {{"Host", "evil.example:7842"}}, "::ffff:127.0.0.1", false},
        {"no token, local program", {{"Host", "localhost:7842"}}, "::1", true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = make_request(c.headers);
        http::RequestContext ctx{request, params, peer(c.peer), state_};
        EXPECT_EQ(request_guard(ctx), c.admitted);
    }
}

// Header values of any bytes are answered, never crash, and never authorize by accident.
TEST_F(PairingToken, AnyHeaderBytesAreHandled) {
    state_.set_pairing("tok");
    // A fixed seed makes the 3000 values the same on every run, so a failure reproduces.
    std::mt19937 rng(11);
    http::RouteParams params;
    for (int i = 0; i < 3000; ++i) {
        std::string value(rng() % 24, '\0');
        for (auto& c : value) c = static_cast<char>(rng() % 256);
        if (i % 3 == 0) value = "Bearer " + value;
        if (i % 5 == 0) value = "http://" + value;
        // The same bytes go into Authorization, Origin and Host, so one request exercises all
        // three parsers.
        auto request = make_request({{"Authorization", value}, {"Origin", value}, {"Host", value}});
        http::RequestContext ctx{request, params, peer("127.0.0.1"), state_};
        (void)bearer_token(request);
        bool admitted = request_guard(ctx);
        // Origin is always present here and decides the loopback check alone. So an admitted
        // request must have a trusted Origin or carry exactly the token tok.
        if (admitted) {
            SCOPED_TRACE(::testing::PrintToString(value));
            EXPECT_TRUE(is_trusted_origin(value) || bearer_token(request) == "tok");
        }
    }
}

} // namespace
} // namespace orvantel_helper::settings

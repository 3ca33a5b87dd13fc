// Admission, the one guard: the bearer token's form, the pairing token from the state or the
// token file, and the token or else the trusted sender, driven through routes::admit.
#include "routes/admission.hpp"

#include <random>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/temp_home.hpp"

#include "http/sender.hpp"
#include "settings/auth.hpp"
#include "support/test_server.hpp"
#include "util/build_settings.hpp"

namespace orvantel_helper::routes {
namespace {

namespace fs = std::filesystem;
using Headers = std::vector<std::pair<std::string, std::string>>;

// A GET for /runs/x over HTTP/1.1 (version 11) carrying the given headers in order; insert keeps
// repeated names, which the first-header test relies on.
http::Request make_request(Headers const& headers) {
    http::Request request{http::beast_http::verb::get, "/runs/x", 11};
    for (auto const& [name, value] : headers) request.insert(name, value);
    return request;
}

boost::asio::ip::tcp::endpoint peer(char const* address) {
    return {boost::asio::ip::make_address(address), 50000};
}

// The kernel's answers for a client of the daemon's own user, whose pages are its own.
http::SenderLookups::Ops const own_user_ops = {
    [](void*) { return true; },
    [](void*, std::uint16_t) { return true; },
};

// routes::admit run to its end on a context of its own (a token-file read goes to the pool).
bool admitted(http::Admission admission, http::RequestContext const& ctx) {
    // admit is a coroutine; spawning it with use_future and running io until it has no work left
    // lets a synchronous test read the verdict, and get() rethrows anything admit threw.
    boost::asio::io_context io;
    auto verdict = boost::asio::co_spawn(io, admit(admission, ctx), boost::asio::use_future);
    io.run();
    return verdict.get();
}

// Only "Bearer" or "bearer" followed by one space is accepted. Spaces and tabs around the token
// are trimmed and inner spaces kept. An empty token, any other scheme spelling, a tab as
// separator, or a non-ASCII or control byte gives nullopt.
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
        if (c.value) headers.emplace_back("Authorization", *c.value);
        EXPECT_EQ(bearer_token(make_request(headers)), c.expected);
    }
}

// Header names match case-insensitively, and when two Authorization headers are present the first
// one decides.
TEST(BearerToken, UsesTheFirstHeaderWhateverTheNameCase) {
    EXPECT_EQ(bearer_token(make_request({{"authorization", "Bearer first"},
                                         {"AUTHORIZATION", "Bearer second"}})),
              "first");
}

class PairingToken : public ::testing::Test {
protected:
    testing::TempHome home_;
    state::AppState state_ = testing::stub_state();

    // Admitted under the pairing token alone.
    bool valid(Headers const& headers) {
        auto request = make_request(headers);
        http::Target target(request.target());
        http::RouteParams params;
        http::RequestContext ctx{request, target, params, peer("127.0.0.1"), state_};
        // Only Admission::PairingToken is asked, so the guard's sender and origin checks play no
        // part.
        return admitted(http::Admission::PairingToken, ctx);
    }
    bool valid(std::string const& authorization) {
        return valid(Headers{{"Authorization", authorization}});
    }
};

// The comparison is exact and whole, so a case change, a longer token and a shorter token are all
// refused; spacing around the token is trimmed as in bearer_token.
TEST_F(PairingToken, MatchesTheStateToken) {
    state_.set_pairing("secret-token");
    EXPECT_TRUE(valid("Bearer secret-token"));
    EXPECT_TRUE(valid("bearer  secret-token "));
    EXPECT_FALSE(valid("Bearer secret-tokeN"));
    EXPECT_FALSE(valid("Bearer secret-token-longer"));
    EXPECT_FALSE(valid("Bearer secret"));
    EXPECT_FALSE(valid(Headers{}));
}

// The token file is read only while the state holds no pairing, and the trailing newline stored
// with it is not part of the token.
TEST_F(PairingToken, FallsBackToTheTokenFileOnlyWhileTheStateHoldsNone) {
    EXPECT_FALSE(valid("Bearer from-file")); // no file either
    ASSERT_TRUE(settings::store_token("from-file\n"));
    EXPECT_TRUE(valid("Bearer from-file"));
    state_.set_pairing("from-state");
    EXPECT_FALSE(valid("Bearer from-file"));
    EXPECT_TRUE(valid("Bearer from-state"));
}

// An empty pairing in the state still counts as set: the file is not read, and no token, an empty
// one included, matches.
TEST_F(PairingToken, AnEmptyStateTokenAcceptsNothing) {
    ASSERT_TRUE(settings::store_token("from-file"));
    state_.set_pairing("");
    EXPECT_FALSE(valid("Bearer from-file"));
    EXPECT_FALSE(valid("Bearer "));
    EXPECT_FALSE(valid("Bearer"));
}

TEST_F(PairingToken, TheGuardAdmitsTokenOrTrustedSender) {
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
        http::Target target(request.target());
        http::RequestContext ctx{request, target, params, peer(c.peer), state_};
        // own_user_ops answers yes to both sender checks, so the rows differ only in headers and
        // peer address.
        ctx.sender = http::SenderLookups(&own_user_ops, nullptr);
        EXPECT_EQ(admitted(http::Admission::Guard, ctx), c.admitted);
    }
}

// Header values of any bytes are answered, never crash, and never authorize by accident.
TEST_F(PairingToken, AnyHeaderBytesAreHandled) {
    state_.set_pairing("tok");
    // A fixed seed keeps the 3000 generated values the same on every run.
    std::mt19937 rng(11);
    http::RouteParams params;
    for (int i = 0; i < 3000; ++i) {
        std::string value(rng() % 24, '\0');
        for (auto& c : value) c = static_cast<char>(rng() % 256);
        if (i % 3 == 0) value = "Bearer " + value;
        if (i % 5 == 0) value = "http://" + value;
        auto request = make_request({{"Authorization", value}, {"Origin", value}, {"Host", value}});
        http::Target target(request.target());
        http::RequestContext ctx{request, target, params, peer("127.0.0.1"), state_};
        ctx.sender = http::SenderLookups(&own_user_ops, nullptr);
        (void)bearer_token(request);
        if (admitted(http::Admission::Guard, ctx)) {
            SCOPED_TRACE(::testing::PrintToString(value));
            // An admission is accepted only when the same bytes, read as an Origin, name the web
            // app's origin or a loopback origin with a port, or the Authorization value carries
            // the right token.
            EXPECT_TRUE(http::is_web_app_origin(value) ||
                        http::loopback_origin_port(value).value_or(0) != 0 ||
                        bearer_token(request) == "tok");
        }
    }
}

} // namespace
} // namespace orvantel_helper::routes

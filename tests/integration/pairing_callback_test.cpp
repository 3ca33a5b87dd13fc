/*
 * Runs the browser sign-in callback end to end against a real test server, a fake native runtime,
 * a fake cloud named by the API URL variable and a temporary home. Each test registers a state,
 * either straight into app state or through POST /auth/start, then sends GET /auth/callback with
 * an otc and a state. It then checks the rendered HTML page, the token file, the pairing held in
 * memory, how often the runtime revealed the app and how many requests the cloud saw. Parameter
 * checks come before the state lookup, and the state lookup comes before any cloud exchange. A
 * state that reaches the already-paired, success or failed-exchange path is used up, so the same
 * request repeated gets 403.
 */
#include <fstream>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "routes/auth_callback.hpp"
#include "settings/paths.hpp"
#include "support/client.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_native_runtime.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"
#include "support/test_server.hpp"
#include "util/json.hpp"

namespace orvantel_helper::testing {
namespace {

using namespace std::chrono_literals;
using routes::auth_callback::page;

// These are the sentences the page renderer is given; expect_page rebuilds the expected body from
// the same sentence, so picking another sentence or status fails the test.
constexpr std::string_view missing = "Missing sign-in parameters.";
constexpr std::string_view not_verified = "Sign-in could not be verified. Please try again.";
constexpr std::string_view already = "This device is already signed in. You can return to Orvantel.";
constexpr std::string_view failed = "Sign-in failed or expired. Please try again from Orvantel.";
constexpr std::string_view not_saved = "Could not save the sign-in on this device.";
constexpr std::string_view signed_in = "This device is signed in. You can return to Orvantel.";

// Members are built in declaration order, so the temp home, the fake cloud and both environment
// overrides exist before the server is built. They are destroyed in reverse order, after the
// server.
class CallbackTest : public ::testing::Test {
protected:
    TempHome home;
    FakeCloud cloud;
    ScopedEnv api_url{"ORVANTEL_API_URL", cloud.base_url()};
    // HOSTNAME is removed so the device name sent to the cloud falls back to the fixed default
    // seen in SuccessfulSignInStoresPairsAndReveals.
    ScopedEnv hostname{"HOSTNAME", std::nullopt};
    // Held as a shared pointer so the test keeps its own handle for reading reveal_count after the
    // app state receives the runtime.
    std::shared_ptr<FakeNativeRuntime> runtime = std::make_shared<FakeNativeRuntime>();
    TestServer server{state::AppState::with_runtime(runtime)};

    HttpResult get(std::string const& target) { return request(server.port(), "GET", target); }
    // Checks the status, the HTML content type and the exact body page() renders for that status
    // and sentence.
    void expect_page(HttpResult const& res, unsigned status, std::string_view sentence) {
        EXPECT_EQ(res.status, status);
        EXPECT_EQ(res.header("content-type"), "text/html; charset=utf-8");
        EXPECT_EQ(res.body, page(static_cast<std::uint16_t>(status), sentence).body());
    }
    // Empty when no token was written, which the failure tests check with EXPECT_FALSE.
    std::optional<std::string> token_file() { return file_content(settings::secrets_token()); }
};

// The state is registered first so the final request can show that none of the malformed targets
// used it up: with pairing held, it still gets the already-signed-in page rather than 403.
TEST_F(CallbackTest, MissingOrEmptyParameters) {
    server.state().add_auth_state("s1");
    // Covers no query, an empty query, each parameter missing, each parameter empty, and otc given
    // with no '=' sign; every one counts as missing and gets 400.
    for (auto const& target : {"/auth/callback", "/auth/callback?", "/auth/callback?otc=c",
                               "/auth/callback?state=s1", "/auth/callback?otc=c&state=",
                               "/auth/callback?otc=&state=s1", "/auth/callback?otc&state=s1"}) {
        SCOPED_TRACE(target);
        expect_page(get(target), 400, missing);
    }
    // None of them used the state value.
    server.state().set_pairing("held");
    expect_page(get("/auth/callback?otc=c&state=s1"), 200, already);
}

TEST_F(CallbackTest, UnknownStateIsRefusedWithoutACloudRequest) {
    // An unregistered state is refused with 403 before any exchange: the cloud sees no request and
    // the app is not revealed.
    expect_page(get("/auth/callback?otc=c&state=never-registered"), 403, not_verified);
    EXPECT_EQ(cloud.request_count(), 0u);
    EXPECT_EQ(runtime->reveal_count(), 0);
}

// With a pairing held, the route skips the exchange and reveals the app, but still uses up the
// state; the identical second request gets 403 and does not reveal again.
TEST_F(CallbackTest, AlreadyPairedRevealsTheAppAndConsumesTheState) {
    server.state().set_pairing("held");
    server.state().add_auth_state("s1");
    expect_page(get("/auth/callback?otc=c&state=s1"), 200, already);
    EXPECT_EQ(runtime->reveal_count(), 1);
    EXPECT_EQ(cloud.request_count(), 0u);
    expect_page(get("/auth/callback?otc=c&state=s1"), 403, not_verified);
    EXPECT_EQ(runtime->reveal_count(), 1);
}

TEST_F(CallbackTest, SuccessfulSignInStoresPairsAndReveals) {
    server.state().add_auth_state("s1");
    // A cloud that says the device was already paired still signs it in now.
    cloud.script({200, R"({"token":"tok-cb","already_paired":true})"});
    // %2B decodes to a literal '+', so the cloud receives "code+1" rather than a space.
    expect_page(get("/auth/callback?otc=code%2B1&state=s1"), 200, signed_in);
    EXPECT_EQ(token_file(), "tok-cb");
    EXPECT_EQ(server.state().pairing_token(), "tok-cb");
    EXPECT_EQ(runtime->reveal_count(), 1);
    ASSERT_EQ(cloud.request_count(), 1u);
    // The exchange body is compact JSON with keys in ascending order, and the device name is the
    // default because HOSTNAME is unset.
    EXPECT_EQ(cloud.requests()[0].body, R"({"device_name":"Orvantel on Mac","otc":"code+1"})");
}

// Each case has its own state, since a failed exchange uses up its state: the repeat gets 403, so
// a retry needs a new sign-in.
TEST_F(CallbackTest, FailedExchangeLogsAndCannotBeRetried) {
    server.state().add_auth_state("s1");
    server.state().add_auth_state("s2");
    struct Case {
        std::string state;
        CloudReply reply;
        std::string warn;
    };
    // The invalid-response case checks the log line only up to the colon, so the parser's reason
    // text is not pinned.
    std::vector<Case> const cases = {
        {"s1", {400, "expired", "text/plain"},
         "auth callback: exchange failed: cloud returned 400: expired"},
        {"s2", {200, R"({"token":" "})"}, "auth callback: exchange failed: invalid response: "},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.state);
        cloud.script(c.reply);
        // A fresh capture per case keeps each case's log text apart; finish() returns what was
        // captured.
        LogCapture logs;
        expect_page(get("/auth/callback?otc=c&state=" + c.state), 400, failed);
        auto text = logs.finish();
        EXPECT_NE(text.find(" WARN orvantel_helper::routes::auth_callback: " + c.warn),
                  std::string::npos)
            << text;
        EXPECT_FALSE(server.state().is_paired());
        EXPECT_FALSE(token_file());
        expect_page(get("/auth/callback?otc=c&state=" + c.state), 403, not_verified);
    }
    EXPECT_EQ(runtime->reveal_count(), 0);
}

TEST_F(CallbackTest, UnstorableTokenLeavesTheHelperUnpaired) {
    // A regular file at the secrets directory's path makes the token write fail after a successful
    // exchange; the route answers 500, logs an ERROR, does not hold the pairing and does not
    // reveal the app.
    std::ofstream(settings::secrets_dir()) << "not a directory";
    server.state().add_auth_state("s1");
    cloud.script({200, R"({"token":"tok"})"});
    LogCapture logs;
    expect_page(get("/auth/callback?otc=c&state=s1"), 500, not_saved);
    auto text = logs.finish();
    EXPECT_NE(text.find(" ERROR orvantel_helper::routes::auth_callback: auth callback: failed to "
                        "store token: "),
              std::string::npos)
        << text;
    EXPECT_FALSE(server.state().is_paired());
    EXPECT_EQ(runtime->reveal_count(), 0);
}

// Any query string gets a page; the server keeps serving.
TEST_F(CallbackTest, QueryStringsOfAnyShape) {
    // Stray separators, empty keys, bad or non-UTF-8 percent escapes, repeated keys, a NUL escape,
    // two 20000-character values, a doubled '?' with a fragment, and ';' as a separator. None of
    // these names a registered state, so each must end at 400 or 403 without reaching the cloud.
    std::vector<std::string> const targets = {
        "/auth/callback?&&&",
        "/auth/callback?=&=",
        "/auth/callback?%",
        "/auth/callback?%zz=%&state=%",
        "/auth/callback?otc=%ff%fe&state=%c3%28",
        "/auth/callback?otc=a+b&state=%E2%82%AC&state=x&otc=",
        "/auth/callback?otc=" + std::string(20000, 'a') + "&state=" + std::string(20000, '%'),
        "/auth/callback?otc=c&state=a%00b",
        "/auth/callback??otc=c&state=x#frag",
        "/auth/callback?otc=c;state=x",
    };
    for (auto const& target : targets) {
        // Trims the trace, because one target is over 40000 characters long.
        SCOPED_TRACE(target.substr(0, 80));
        auto res = get(target);
        EXPECT_TRUE(res.status == 400 || res.status == 403) << res.status;
        EXPECT_EQ(res.header("content-type"), "text/html; charset=utf-8");
    }
    EXPECT_EQ(cloud.request_count(), 0u);
    // A 200 from /health afterwards shows that no target left the server unable to serve.
    EXPECT_EQ(get("/health").status, 200u);
}

TEST_F(CallbackTest, ParametersAreFormDecoded) {
    server.state().set_pairing("held");
    // Form decoding turns '+' into a space and percent escapes into raw bytes, so the query value
    // matches the bytes of this registered state.
    server.state().add_auth_state("a b\xE2\x82\xAC");
    expect_page(get("/auth/callback?otc=x&state=a+b%E2%82%AC"), 200, already);
    // The last of repeated parameters counts.
    server.state().add_auth_state("second");
    // "first" was never registered, so if the first repeated value counted the answer would be
    // 403, not 200.
    expect_page(get("/auth/callback?state=first&otc=x&state=second"), 200, already);
}

// POST /auth/start returns a fresh 64-digit lowercase hex state that the callback accepts once,
// through a real exchange, and then refuses.
TEST_F(CallbackTest, StartRegistersAStateTheCallbackAcceptsOnce) {
    auto res = request(server.port(), "POST", "/auth/start");
    ASSERT_EQ(res.status, 200u);
    auto body = nlohmann::json::parse(res.body);
    // Re-dumping the parsed body compactly gives the same text, so the server already sends
    // compact JSON with sorted keys.
    EXPECT_EQ(res.body, util::dump_compact(body)); // compact, keys in ascending order
    EXPECT_EQ(body.at("ok"), true);
    EXPECT_EQ(body.at("callback_url"),
              "http://127.0.0.1:" + std::to_string(server.port()) + "/auth/callback");
    std::string state = body.at("state");
    EXPECT_TRUE(std::regex_match(state, std::regex("[0-9a-f]{64}"))) << state;
    EXPECT_NE(nlohmann::json::parse(request(server.port(), "POST", "/auth/start").body).at("state"),
              state);

    cloud.script({200, R"({"token":"tok-start"})"});
    expect_page(get("/auth/callback?otc=c&state=" + state), 200, signed_in);
    EXPECT_EQ(server.state().pairing_token(), "tok-start");
    expect_page(get("/auth/callback?otc=c&state=" + state), 403, not_verified);
}

// With pairing held, seventeen starts leave the first state refused (403) while the newest is
// still accepted with the already-signed-in page.
TEST_F(CallbackTest, StartKeepsTheSixteenNewestStates) {
    server.state().set_pairing("held");
    std::vector<std::string> states;
    for (int i = 0; i < 17; ++i)
        states.push_back(
            nlohmann::json::parse(request(server.port(), "POST", "/auth/start").body).at("state"));
    expect_page(get("/auth/callback?otc=c&state=" + states.front()), 403, not_verified);
    expect_page(get("/auth/callback?otc=c&state=" + states.back()), 200, already);
}

// A foreign Origin without a token gets a JSON 401. A foreign Host with no Origin gets 421. With a
// pairing held, the matching bearer token admits the request despite a foreign Origin.
TEST_F(CallbackTest, StartIsGuarded) {
    auto res = request(server.port(), "POST", "/auth/start", {{"Origin", "https://evil.example"}});
    EXPECT_EQ(res.status, 401u);
    EXPECT_EQ(res.body, R"({"error":"unauthorized"})");
    auto rebound = raw_request(server.port(), "POST /auth/start HTTP/1.1\r\nHost: evil.example\r\n"
                                              "Connection: close\r\n\r\n");
    EXPECT_EQ(rebound.status, 421u);
    // A paired client may start a sign-in from anywhere with its bearer token.
    server.state().set_pairing("tok");
    EXPECT_EQ(request(server.port(), "POST", "/auth/start",
                      {{"Origin", "https://evil.example"}, {"Authorization", "Bearer tok"}})
                  .status,
              200u);
}

} // namespace
} // namespace orvantel_helper::testing

/*
 * Integration tests for two layers. The first is the nested-runtime HTTP helpers (health_ok,
 * get_json, forward, listener_is_own), run against an in-process fake runtime. The second is
 * FrameworkRuntime, which loads a fake framework library and uses it to start, find, query and
 * proxy to that runtime. Environment variables steer the fake library: where it logs its calls,
 * what its start function replies, and whether starting copies a staged manifest into place. Each
 * test sets these variables before the call that should see them. Tests prove what happened by
 * counting start calls in the log and by reading the requests the fake runtime recorded.
 */
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "native/framework_runtime.hpp"
#include "native/nested_runtime.hpp"
#include "support/client.hpp"
#include "support/fake_nested_runtime.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"
#include "support/other_user.hpp"
#include "util/http_client.hpp"
#include "util/socket_owner.hpp"

namespace orvantel_helper::native {
namespace {

using testing::FakeNestedRuntime;
using testing::NestedReply;
using testing::NestedRequest;
using testing::read_lines;
using testing::ScopedEnv;
using testing::TempHome;
using testing::write_file;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

// A base URL where nothing listens.
std::string dead_base_url() { return "http://127.0.0.1:" + std::to_string(testing::unused_port()); }

// Taken together, the cases show that any 2xx status up to 299 is healthy, while 3xx and 5xx are
// not. A trailing slash on the base URL is tolerated. Unreachable and unparsable URLs give false
// rather than an error.
TEST(NestedHttp, HealthCheck) {
    FakeNestedRuntime nested;
    util::HttpClient client;
    EXPECT_TRUE(nested::health_ok(client, nested.base_url()));
    EXPECT_TRUE(nested::health_ok(client, nested.base_url() + "/"));
    nested.set_health_status(299);
    EXPECT_TRUE(nested::health_ok(client, nested.base_url()));
    nested.set_health_status(503);
    EXPECT_FALSE(nested::health_ok(client, nested.base_url()));
    nested.set_health_status(301);
    EXPECT_FALSE(nested::health_ok(client, nested.base_url()));
    EXPECT_FALSE(nested::health_ok(client, dead_base_url()));
    EXPECT_FALSE(nested::health_ok(client, "not a url"));
    // An answer that never comes counts as unhealthy once the two seconds are up.
    nested.set_health_status(200);
    nested.set_health_hang(true);
    EXPECT_FALSE(nested::health_ok(client, nested.base_url()));
    // Lets the held health request finish before the fake runtime goes out of scope.
    nested.release_hung();
}

TEST(NestedHttp, GetJson) {
    FakeNestedRuntime nested;
    util::HttpClient client;
    NestedReply reply;
    // The handler captures reply by reference, so each later change to reply alters what the fake
    // answers without installing a new handler.
    nested.set_handler([&](NestedRequest const&) { return reply; });

    reply.body = R"({"ready":true})";
    auto ok = nested::get_json(client, nested.base_url(), "/v1/bootstrap");
    ASSERT_TRUE(ok) << ok.error().message;
    // Compared as parsed JSON, so the check does not depend on spacing in the body.
    EXPECT_EQ(*ok, nlohmann::json::parse(R"({"ready":true})"));
    EXPECT_EQ(nested.requests().back().target, "/v1/bootstrap");
    EXPECT_EQ(nested.requests().back().method, "GET");

    struct Case {
        unsigned status;
        std::string body;
        std::string message;
    };
    // Error statuses with a JSON body are re-serialised compactly, so { "e" : 1 } appears as
    // {"e":1}. Non-JSON bodies fail as decode errors whatever the status. 300 nested arrays exceed
    // the decoder's recursion limit. Messages are matched as prefixes because the decoder's detail
    // text follows them.
    Case const cases[] = {
        {500, R"({ "e" : 1 })", R"(/v1/bootstrap returned HTTP 500 Internal Server Error: {"e":1})"},
        {404, "[]", "/v1/bootstrap returned HTTP 404 Not Found: []"},
        {200, "<html>", "GET /v1/bootstrap: error decoding response body: "},
        {500, "oops", "GET /v1/bootstrap: error decoding response body: "},
        {200, std::string(300, '[') + std::string(300, ']'),
         "GET /v1/bootstrap: error decoding response body: recursion limit exceeded"},
    };
    for (auto const& c : cases) {
        // Only the first 40 characters are traced, so the 600-character nesting case does not
        // flood the output.
        SCOPED_TRACE(c.body.substr(0, 40));
        reply.status = c.status;
        reply.body = c.body;
        auto result = nested::get_json(client, nested.base_url(), "/v1/bootstrap");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, NativeError::Kind::Native);
        EXPECT_TRUE(result.error().message.starts_with(c.message)) << result.error().message;
    }

    // A refused connection is reported under the same "GET path: " prefix as a decode failure.
    auto dead = nested::get_json(client, dead_base_url(), "/v1/bootstrap");
    ASSERT_FALSE(dead);
    EXPECT_TRUE(dead.error().message.starts_with("GET /v1/bootstrap: ")) << dead.error().message;
}

// The *_proxy variables are for the cloud: requests to the runtime go straight to it, even when a
// proxy is set that would swallow them (here one where nothing listens).
TEST(NestedHttp, RequestsToTheRuntimeNeverGoThroughAProxy) {
    FakeNestedRuntime nested;
    util::HttpClient client;
    ScopedEnv env;
    auto const dead = dead_base_url();
    for (auto name : {"http_proxy", "HTTP_PROXY", "https_proxy", "all_proxy", "ALL_PROXY"})
        env.set(name, dead);
    for (auto name : {"no_proxy", "NO_PROXY"}) env.set(name, std::nullopt);

    // The variables are in force: a request that does not opt out goes to the dead proxy.
    util::HttpRequest plain;
    plain.url = nested.base_url() + "/health";
    plain.timeout = std::chrono::seconds(5);
    auto through_proxy = client.perform(plain);
    // The plain request does not succeed, and the fake saw no health check, so the client honours
    // the proxy variables. Only the helpers below opt out.
    EXPECT_FALSE(through_proxy && through_proxy->status == 200) << "the proxy was not used";
    EXPECT_EQ(nested.health_checks(), 0u);

    EXPECT_TRUE(nested::health_ok(client, nested.base_url()));
    EXPECT_EQ(nested.health_checks(), 1u);
    EXPECT_TRUE(nested::get_json(client, nested.base_url(), "/v1/bootstrap"));
    auto forwarded = nested::forward(client, nested.base_url(), "POST", "/v1/click",
                                     std::string(R"({"a":1})"));
    ASSERT_TRUE(forwarded) << forwarded.error().display();
    EXPECT_EQ(forwarded->status_code, 200);
    // Health probes are counted by health_checks(), not requests(), so only the get_json and
    // forward calls make up the 2.
    EXPECT_EQ(nested.requests().size(), 2u);
}

// The socket a base URL names must be the user's own: a listener of another account on the
// machine, even one that answers the health check, is not the runtime.
TEST(NestedHttp, OnlyAListenerOfTheUserIsTheRuntime) {
    // Owner lookup is platform-dependent, so the test is skipped where it does not exist.
    if (!util::owner_check_active()) GTEST_SKIP() << "no socket owner lookup on this system";
    FakeNestedRuntime nested;
    EXPECT_TRUE(nested::listener_is_own(nested.base_url()));
    EXPECT_TRUE(nested::listener_is_own(nested.base_url() + "/api"));
    // A path suffix and the name localhost both resolve to the same local listener.
    EXPECT_TRUE(nested::listener_is_own("http://localhost:" + std::to_string(nested.port())));

    auto const dead = dead_base_url();
    auto none = nested::listener_is_own(dead);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "nothing listens on " + dead.substr(7));
    auto named = nested::listener_is_own("http://runtime.example:1");
    ASSERT_FALSE(named);
    // A host name the check cannot tie to a local socket gives a "cannot tell" error instead of an
    // ownership verdict.
    EXPECT_EQ(named.error(), "cannot tell who serves runtime.example");

    // The foreign listener must run under another account, which needs privileges this process may
    // lack.
    if (auto why = testing::cannot_switch_users()) GTEST_SKIP() << *why;
    testing::ForeignListener foreign(testing::nobody_uid);
    ASSERT_NE(foreign.port(), 0);
    util::HttpClient client;
    // The foreign listener passes the health check, which is why health alone cannot identify the
    // runtime.
    EXPECT_TRUE(nested::health_ok(client, foreign.base_url())) << "it answers like a runtime";
    auto refused = nested::listener_is_own(foreign.base_url());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "127.0.0.1:" + std::to_string(foreign.port()) +
                                   " is served by another user (uid 65534)");
}

// A loaded fake framework, a fake nested runtime and a private manifest location.
class FrameworkWithNested : public ::testing::Test {
protected:
    // Points the manifest path into the temporary directory and clears every behaviour switch of
    // the fake library, so settings in the host environment cannot change its replies.
    void SetUp() override {
        env.set("BACKGROUND_COMPUTER_USE_MANIFEST_PATH", manifest().string());
        env.set("FAKE_CU_CALLS_FILE", (dir / "calls").string());
        for (auto name : {"FAKE_CU_PERMISSIONS", "FAKE_CU_REQUEST_PERMISSIONS", "FAKE_CU_START_REPLY",
                          "FAKE_CU_START_PUBLISH_FROM", "FAKE_CU_START_PUBLISH_TO",
                          "FAKE_CU_START_PUBLISH_DELAY_MS"})
            env.set(name, std::nullopt);
        load(ORVANTEL_FAKE_CU_FULL);
    }

    // Each call replaces fw. executable and fixed feed the app_path that bcu_state reports, and
    // the default fixed bundle does not exist. An ASSERT failure here only leaves this helper, but
    // it still fails the test.
    void load(char const* lib, std::optional<fs::path> executable = std::nullopt,
              fs::path fixed = "/nonexistent/Orvantel.app") {
        FrameworkSearch search;
        search.dylib_override = lib;
        search.executable = std::move(executable);
        search.fixed_bundle = std::move(fixed);
        fw = FrameworkRuntime::load(search);
        ASSERT_TRUE(fw);
    }

    // The manifest sits in its own bcu subdirectory, so tests can change that directory's
    // permissions without touching the temporary root.
    fs::path manifest() const { return dir / "bcu" / "runtime-manifest.json"; }
    void publish() { nested.write_manifest(manifest()); }
    // The start function will make the manifest appear, after the delay.
    void publish_on_start(int delay_ms = 0) {
        // The manifest is written to a staged file. The env variables make the fake start function
        // copy it to the real path after the delay, into the directory created here.
        nested.write_manifest(dir / "staged.json");
        fs::create_directories(manifest().parent_path());
        env.set("FAKE_CU_START_PUBLISH_FROM", (dir / "staged.json").string());
        env.set("FAKE_CU_START_PUBLISH_TO", manifest().string());
        env.set("FAKE_CU_START_PUBLISH_DELAY_MS", std::to_string(delay_ms));
    }
    // Counts log lines exactly equal to "start_runtime {}", one per call of the fake start
    // function.
    std::size_t start_calls() const {
        auto lines = read_lines(dir / "calls");
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), "start_runtime {}"));
    }

    TempHome dir{{.set_env = false}};
    ScopedEnv env;
    FakeNestedRuntime nested;
    std::shared_ptr<FrameworkRuntime> fw;
};

TEST_F(FrameworkWithNested, RunningRuntimeIsNotStartedAgain) {
    publish();
    // With a healthy published manifest, even a zero timeout succeeds, and no start call is made.
    auto base = fw->ensure_running(milliseconds(0));
    ASSERT_TRUE(base) << base.error().display();
    EXPECT_EQ(*base, nested.base_url());
    EXPECT_EQ(start_calls(), 0u);
}

TEST_F(FrameworkWithNested, StartReplyNamesTheRuntime) {
    // Both key spellings are accepted. With no manifest, each iteration calls start once, which
    // gives the 2 counted below.
    for (auto key : {"baseURL", "base_url"}) {
        SCOPED_TRACE(key);
        env.set("FAKE_CU_START_REPLY", nlohmann::json{{key, nested.base_url()}}.dump());
        auto base = fw->ensure_running(milliseconds(0));
        ASSERT_TRUE(base) << base.error().display();
        EXPECT_EQ(*base, nested.base_url());
    }
    EXPECT_EQ(start_calls(), 2u);
    // A broken manifest does not stand in the way of a healthy start reply.
    write_file(manifest(), "{broken");
    EXPECT_TRUE(fw->ensure_running(milliseconds(0)));
}

TEST_F(FrameworkWithNested, ZeroTimeoutGivesUpAfterTheStartReply) {
    std::string dead = dead_base_url();
    struct Case {
        std::string reply;
        std::string error;
    };
    // A string "error" field is reported as the message, even next to a baseURL. A non-string
    // error, a non-object reply or a missing URL falls back to the generic message. The last case
    // shows that a non-string baseURL is not skipped in favour of base_url.
    Case const cases[] = {
        {R"({"error":"boom"})", "boom"},
        {"{}", "nested runtime did not come up"},
        {R"({"error":5})", "nested runtime did not come up"},
        {R"([1,2])", "nested runtime did not come up"},
        {R"({"baseURL":")" + dead + R"(","error":"not yet"})", "not yet"},
        {R"({"baseURL":7,"base_url":")" + nested.base_url() + R"("})", "nested runtime did not come up"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.reply);
        env.set("FAKE_CU_START_REPLY", c.reply);
        auto base = fw->ensure_running(milliseconds(0));
        ASSERT_FALSE(base);
        EXPECT_EQ(base.error().kind, NativeError::Kind::BcuUnavailable);
        EXPECT_EQ(base.error().message, c.error);
    }
}

TEST_F(FrameworkWithNested, PollingReplacesTheLastError) {
    env.set("FAKE_CU_START_REPLY", R"({"error":"boom"})");
    // With a 300 ms budget the manifest is polled. The error finally returned is from the last
    // poll, not the start reply's "boom": here the missing file's read error.
    auto base = fw->ensure_running(milliseconds(300));
    ASSERT_FALSE(base);
    EXPECT_EQ(base.error().display(), "bcu_unavailable: read " + manifest().string() +
                                          ": No such file or directory (os error 2)");

    write_file(manifest(), R"({"url":"x"})");
    base = fw->ensure_running(milliseconds(300));
    ASSERT_FALSE(base);
    // A manifest that is valid JSON but lacks baseURL.
    EXPECT_EQ(base.error().message, "runtime manifest missing baseURL");

    publish();
    nested.set_health_status(503);
    base = fw->ensure_running(milliseconds(300));
    ASSERT_FALSE(base);
    // The manifest now names the fake, but its 503 turns the last error into a health check
    // failure.
    EXPECT_EQ(base.error().message, "health check failed for " + nested.base_url());
}

TEST_F(FrameworkWithNested, WaitsForARuntimeThatComesUpLater) {
    // The manifest appears 700 ms after start. The 30 s budget covers that wait, and the single
    // start call shows that polling does not start the runtime again.
    publish_on_start(700);
    auto base = fw->ensure_running(std::chrono::seconds(30));
    ASSERT_TRUE(base) << base.error().display();
    EXPECT_EQ(*base, nested.base_url());
    EXPECT_EQ(start_calls(), 1u);
}

TEST_F(FrameworkWithNested, UnusableStartOutput) {
    // 500 unclosed braces, named by the third case's reply, so that reply cannot be parsed.
    write_file(dir / "deep", std::string(500, '{'));
    struct Case {
        std::string reply;
        std::string prefix;
    };
    Case const cases[] = {
        {"<null>", "native_null_json"},
        {"started", "native_json_parse: "},
        {"@" + (dir / "deep").string(), "native_json_parse: "},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.reply);
        env.set("FAKE_CU_START_REPLY", c.reply);
        auto base = fw->ensure_running(std::chrono::seconds(30));
        ASSERT_FALSE(base);
        // These come back as Native errors, unlike the BcuUnavailable errors of unusable but
        // well-formed replies.
        EXPECT_EQ(base.error().kind, NativeError::Kind::Native);
        EXPECT_TRUE(base.error().message.starts_with(c.prefix)) << base.error().message;
    }
}

TEST_F(FrameworkWithNested, StateWithoutARunningRuntime) {
    // audio is false yet permissions_ready is true below, so audio is not among the required
    // permissions.
    env.set("FAKE_CU_PERMISSIONS", R"({"accessibility":true,"screen_recording":true,"audio":false})");
    auto state = fw->bcu_state();
    // With no executable and a fixed bundle that does not exist, app_path is null. binary_path is
    // the loaded library.
    EXPECT_EQ(to_json(state),
              nlohmann::json({{"accessibility", true},
                              {"app_path", nullptr},
                              {"base_url", nullptr},
                              {"binary_path", ORVANTEL_FAKE_CU_FULL},
                              {"installed", true},
                              {"last_error", nullptr},
                              {"permissions_ready", true},
                              {"release_version", "nested-background-computer-use"},
                              {"running", false},
                              {"screen_recording", true}}));

    // A manifest that names a dead URL reports not running with a fixed error code, and the URL is
    // not reported.
    write_file(manifest(), nlohmann::json{{"baseURL", dead_base_url()}}.dump());
    state = fw->bcu_state();
    EXPECT_FALSE(state.running);
    EXPECT_EQ(state.last_error, "nested_runtime_not_running");
    EXPECT_EQ(state.base_url, std::nullopt);
    // Reading the state never starts the runtime.
    EXPECT_EQ(start_calls(), 0u);
}

TEST_F(FrameworkWithNested, StateFromTheBootstrapDocument) {
    publish();
    NestedReply bootstrap;
    nested.set_handler([&](NestedRequest const&) { return bootstrap; });
    // accessibility comes as an object with granted and screenRecording as a plain boolean; both
    // shapes count as granted.
    bootstrap.body = R"({"permissions":{"accessibility":{"granted":true},"screenRecording":true}})";
    auto state = fw->bcu_state();
    EXPECT_TRUE(state.running);
    EXPECT_EQ(state.base_url, nested.base_url());
    EXPECT_TRUE(state.accessibility);
    EXPECT_TRUE(state.screen_recording);
    EXPECT_TRUE(state.permissions_ready);
    EXPECT_EQ(state.last_error, std::nullopt);
    EXPECT_EQ(nested.requests().back().target, "/v1/bootstrap");

    // When bootstrap returns 500, the permissions come from the fake framework instead
    // (screen_recording false). The runtime still counts as running, and last_error wraps the
    // get_json message.
    env.set("FAKE_CU_PERMISSIONS", R"({"accessibility":true,"screen_recording":false,"audio":true})");
    bootstrap.status = 500;
    bootstrap.body = R"({"error":"db"})";
    state = fw->bcu_state();
    EXPECT_TRUE(state.running);
    EXPECT_TRUE(state.accessibility);
    EXPECT_FALSE(state.screen_recording);
    EXPECT_EQ(state.last_error, R"(bootstrap_failed: native_error: /v1/bootstrap returned HTTP 500 Internal Server Error: {"error":"db"})");
}

TEST_F(FrameworkWithNested, AppPathFromTheExecutableOrTheFixedBundle) {
    auto bundle = dir / "Orvantel Helper.app";
    // An executable inside Contents/MacOS yields its enclosing .app even though that bundle was
    // never created on disk.
    load(ORVANTEL_FAKE_CU_FULL, bundle / "Contents/MacOS/orvantel-helper", dir / "missing.app");
    EXPECT_EQ(fw->bcu_state().app_path, bundle.string());

    auto fixed = dir / "Fixed.app";
    fs::create_directories(fixed);
    // An executable outside any bundle, or no executable at all, falls back to the fixed bundle,
    // which exists here.
    load(ORVANTEL_FAKE_CU_FULL, dir / "bin/orvantel-helper", fixed);
    EXPECT_EQ(fw->bcu_state().app_path, fixed.string());
    load(ORVANTEL_FAKE_CU_FULL, std::nullopt, fixed);
    EXPECT_EQ(fw->bcu_state().app_path, fixed.string());
}

TEST_F(FrameworkWithNested, InstallStartsTheRuntimeAndReportsIt) {
    // Zero delay: the manifest appears as soon as start is called, so install can report the
    // running state.
    publish_on_start(0);
    auto state = fw->bcu_install();
    ASSERT_TRUE(state) << state.error().display();
    EXPECT_TRUE(state->running);
    EXPECT_EQ(state->base_url, nested.base_url());
    EXPECT_EQ(start_calls(), 1u);
}

TEST_F(FrameworkWithNested, ProxyForwardsMethodPathAndBody) {
    publish();
    // 10000 is the timeout argument. A body is sent as application/json, and the fake echoes the
    // target it saw in its answer.
    auto result = fw->bcu_proxy("POST", "/v1/click", std::string(R"({"a":"x","b":[1]})"), 10000);
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->status_code, 200);
    auto seen = nested.requests().back();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/v1/click");
    EXPECT_EQ(seen.body, R"({"a":"x","b":[1]})");
    EXPECT_EQ(seen.content_type, "application/json");
    EXPECT_EQ(nlohmann::json::parse(result->body)["target"], "/v1/click");

    // Without a body, no content type is sent. Space, ? and # are percent-encoded (%20, %3F, %23),
    // so the whole path goes out as one segment with no query or fragment. The non-standard PURGE
    // passes through unchanged.
    for (std::string method : {"GET", "DELETE", "PURGE"}) {
        SCOPED_TRACE(method);
        ASSERT_TRUE(fw->bcu_proxy(method, "/v1/a b?c#d", std::nullopt, 10000));
        seen = nested.requests().back();
        EXPECT_EQ(seen.method, method);
        EXPECT_EQ(seen.target, "/v1/a%20b%3Fc%23d");
        EXPECT_EQ(seen.body, "");
        EXPECT_EQ(seen.content_type, "");
    }

    // HEAD goes out as HEAD and does not wait for a body that never comes.
    auto head = fw->bcu_proxy("HEAD", "/v1/x", std::nullopt, 10000);
    ASSERT_TRUE(head) << head.error().display();
    EXPECT_EQ(nested.requests().back().method, "HEAD");
    EXPECT_EQ(head->status_code, 200);
    // The empty HEAD answer is not JSON, so it is replaced by the non_json_response object.
    EXPECT_EQ(head->body, R"({"error":"non_json_response","ok":false,"raw":""})");

    // A method containing a space is rejected before any request is sent.
    auto bad = fw->bcu_proxy("GE T", "/v1/x", std::nullopt, 10000);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "invalid method: invalid HTTP method");
}

TEST_F(FrameworkWithNested, ProxyAnswersOfAnyShape) {
    publish();
    NestedReply reply;
    nested.set_handler([&](NestedRequest const&) { return reply; });
    std::string deep = std::string(200, '[') + std::string(200, ']');
    struct Case {
        unsigned status;
        std::string body;
        std::string content_type;
        std::string expected;
    };
    // nlohmann::json sorts object keys by default, so the dump lists error, ok, raw, matching the
    // proxy's substitute.
    auto substitute = [](std::string raw) {
        return nlohmann::json{{"error", "non_json_response"}, {"ok", false}, {"raw", std::move(raw)}}
            .dump();
    };
    // The status is relayed as sent, including 404 and 599. JSON bodies are re-serialised
    // compactly ("[1 ]" becomes "[1]"). Non-JSON, empty or too-deep bodies become the substitute.
    // The invalid byte 0xE9 is replaced by U+FFFD (EF BF BD).
    Case const cases[] = {
        {404, R"({"error":"nope"})", "application/json", R"({"error":"nope"})"},
        {418, "<html>teapot</html>", "text/html", substitute("<html>teapot</html>")},
        {204, "", "", substitute("")},
        {200, "", "application/json", substitute("")},
        {599, "[1 ]", "", "[1]"},
        {200, deep, "application/json", substitute(deep)},
        // Up to 64 MiB is relayed.
        {200, "[" + std::string(nested::max_answer_bytes - 2, ' ') + "]", "application/json", "[]"},
        {200, "\"caf\xe9\"", "application/json", "\"caf\xEF\xBF\xBD\""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 40));
        reply.status = c.status;
        reply.body = c.body;
        reply.content_type = c.content_type;
        auto result = fw->bcu_proxy("GET", "/v1/x", std::nullopt, 10000);
        ASSERT_TRUE(result) << result.error().display();
        EXPECT_EQ(result->status_code, c.status);
        EXPECT_EQ(result->body, c.expected);
    }
}

TEST_F(FrameworkWithNested, ProxyTransportFailures) {
    publish();
    NestedReply reply;
    nested.set_handler([&](NestedRequest const&) { return reply; });
    struct Case {
        std::string name;
        std::optional<std::string> raw;
        std::string body;
        std::string prefix;
    };
    // raw replaces the fake's whole HTTP answer. The truncated case is matched only on "bcu_"
    // because it may surface as a request or a read failure. One bracket, max - 1 spaces, and a
    // bracket give max + 1 bytes, one over the limit.
    Case const cases[] = {
        {"closed without answer", std::string(), "", "bcu_request_failed: "},
        {"garbage", std::string("SPEAK FRIEND\r\n\r\n"), "", "bcu_request_failed: "},
        {"truncated", std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"a\""), "",
         "bcu_"},
        {"past 64 MiB", std::nullopt, "[" + std::string(nested::max_answer_bytes - 1, ' ') + "]",
         "bcu_read_failed: response body too large"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        reply.raw = c.raw;
        reply.body = c.body;
        auto result = fw->bcu_proxy("GET", "/v1/x", std::nullopt, 10000);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, NativeError::Kind::Native);
        EXPECT_TRUE(result.error().message.starts_with(c.prefix)) << result.error().message;
    }
}

// An untrusted manifest is refused at once: the runtime is neither started nor asked anything, and
// the state tells why.
TEST_F(FrameworkWithNested, AnUntrustedManifestIsRefusedAtOnce) {
    publish();
    auto const staged = dir / "staged.json";
    // The staged copy is the target of the symbolic link case.
    nested.write_manifest(staged);
    struct Case {
        std::string name;
        std::function<void()> make;
        std::string reason;
    };
    std::vector<Case> cases = {
        {"writable by others", [&] { fs::permissions(manifest(), fs::perms::others_write, fs::perm_options::add); },
         "writable by other users"},
        {"a symbolic link",
         [&] {
             fs::remove(manifest());
             fs::create_symlink(staged, manifest());
         },
         "a symbolic link"},
        {"in a directory others can write",
         [&] { fs::permissions(manifest().parent_path(), fs::perms::group_write, fs::perm_options::add); },
         "its directory is writable by other users"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing and republishing resets the permissions and links left by the previous case.
        fs::remove_all(manifest().parent_path());
        publish();
        c.make();
        std::string const expected =
            "bcu_unavailable: untrusted manifest " + manifest().string() + ": " + c.reason;
        auto base = fw->ensure_running(std::chrono::seconds(30));
        ASSERT_FALSE(base);
        EXPECT_EQ(base.error().display(), expected);
        // ensure_running, the proxy and the state all report the same refusal text.
        auto proxied = fw->bcu_proxy("GET", "/v1/x", std::nullopt, 30000);
        ASSERT_FALSE(proxied);
        EXPECT_EQ(proxied.error().display(), expected);
        auto state = fw->bcu_state();
        EXPECT_FALSE(state.running);
        EXPECT_EQ(state.base_url, std::nullopt);
        EXPECT_EQ(state.last_error, expected);
    }
    // The manifest is judged before any start, health check or request, so every counter stays at
    // zero.
    EXPECT_EQ(start_calls(), 0u);
    EXPECT_EQ(nested.health_checks(), 0u);
    EXPECT_TRUE(nested.requests().empty());
}

TEST_F(FrameworkWithNested, ARuntimeServedByAnotherUserIsRefused) {
    if (!util::owner_check_active()) GTEST_SKIP() << "no socket owner lookup on this system";
    if (auto why = testing::cannot_switch_users()) GTEST_SKIP() << *why;
    testing::ForeignListener foreign(testing::nobody_uid);
    ASSERT_NE(foreign.port(), 0);
    // The manifest names the foreign listener, so the ownership check fails and the POST body is
    // never sent.
    write_file(manifest(), nlohmann::json{{"baseURL", foreign.base_url()}}.dump());
    std::string const expected = "bcu_unavailable: untrusted manifest " + manifest().string() +
                                 ": 127.0.0.1:" + std::to_string(foreign.port()) +
                                 " is served by another user (uid 65534)";
    auto proxied = fw->bcu_proxy("POST", "/v1/click", std::string(R"({"secret":1})"), 30000);
    ASSERT_FALSE(proxied);
    EXPECT_EQ(proxied.error().display(), expected);
    EXPECT_EQ(fw->bcu_state().last_error, expected);
    EXPECT_EQ(start_calls(), 0u);

    // A start reply naming the same listener is not taken either; the manifest decides.
    env.set("FAKE_CU_START_REPLY", nlohmann::json{{"baseURL", foreign.base_url()}}.dump());
    fs::remove(manifest());
    // A start reply that names the foreign listener ends in the generic message, not the ownership
    // message.
    auto base = fw->ensure_running(milliseconds(0));
    ASSERT_FALSE(base);
    EXPECT_EQ(base.error().message, "nested runtime did not come up");
}

TEST_F(FrameworkWithNested, ProxyWhenTheRuntimeCannotBeStarted) {
    env.set("FAKE_CU_START_REPLY", R"({"error":"no permission"})");
    // With a zero timeout, the start reply's error is returned as bcu_unavailable, and no request
    // reaches the fake.
    auto result = fw->bcu_proxy("GET", "/v1/x", std::nullopt, 0);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "bcu_unavailable: no permission");
    EXPECT_TRUE(nested.requests().empty());
}

} // namespace
} // namespace orvantel_helper::native

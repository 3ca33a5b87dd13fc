/*
 * Integration tests for the native computer-use endpoints, run over HTTP at three levels. A plain
 * TestServer with no runtime answers with fixed bodies or 503 native_runtime_unavailable. The
 * guard tests check what is refused, what is misdirected and what is admitted, and in what order
 * body errors come. The NativeEndpoints fixture loads a fake framework library through
 * FrameworkRuntime::load and runs a FakeNestedRuntime HTTP server, whose manifest location and
 * other behaviour are set through environment variables. Those tests cover forwarding and
 * normalisation of requests, relaying of answers, connection reuse under every response framing,
 * and staying responsive while the runtime hangs.
 */
#include <future>

#include <gtest/gtest.h>

#include "native/framework_runtime.hpp"
#include "support/client.hpp"
#include "support/fake_nested_runtime.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"
#include "support/test_server.hpp"

namespace orvantel_helper {
namespace {

using testing::Headers;
using testing::request;
using testing::TestServer;
using testing::FakeNestedRuntime;
using testing::NestedReply;
using testing::NestedRequest;
using testing::ScopedEnv;
using testing::TempHome;
namespace fs = std::filesystem;

Headers const json_type{{"Content-Type", "application/json"}};
Headers const foreign_origin{{"Origin", "https://evil.example"}};

// Appends b to a copy of a, so shared header lists such as json_type are never changed.
Headers with(Headers a, Headers const& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Call {
    std::string method, target;
    Headers headers;
    std::string body;
};

// One call of each of the ten endpoints, with a body where the route reads one.
std::vector<Call> every_endpoint() {
    // Only go_to_url and click carry JSON with its Content-Type. show-drag-overlay gets a body
    // without one to show that this route ignores it.
    return {{"GET", "/bcu/state", {}, ""},
            {"POST", "/bcu/install", {}, ""},
            {"POST", "/bcu/reveal", {}, ""},
            {"GET", "/v1/routes", {}, ""},
            {"POST", "/v1/go_to_url", json_type, R"({"url":"example.com"})"},
            {"POST", "/v1/click", json_type, R"({"x":1})"},
            {"GET", "/permissions/state", {}, ""},
            {"POST", "/permissions/request", {}, ""},
            {"POST", "/reveal-helper", {}, ""},
            {"POST", "/show-drag-overlay", {}, "anything"}};
}

// Runs with no runtime. State reports nothing installed, routes lists only go_to_url, and any /v1
// request, even DELETE with a query, gets 503. go_to_url still checks its url first and answers
// 400 for a blank one or one with a space. The permission routes answer all-false with 200.
TEST(NativeEndpointsStub, Answers) {
    TestServer server;
    struct Case {
        Call call;
        unsigned status;
        std::string body;
    };
    std::string const unavailable = R"({"error":"native_runtime_unavailable","ok":false})";
    auto calls = every_endpoint();
    Case const cases[] = {
        {calls[0], 200,
         R"({"accessibility":false,"app_path":null,"base_url":null,"binary_path":null,"installed":false,"last_error":null,"permissions_ready":false,"release_version":"nested-background-computer-use","running":false,"screen_recording":false})"},
        {calls[1], 503, unavailable},
        {calls[2], 503, unavailable},
        {calls[3], 200,
         R"({"fast_routes":["POST /v1/go_to_url"],"native_available":false,"ok":true,"routes":["POST /v1/go_to_url"]})"},
        {calls[4], 503, unavailable},
        {calls[5], 503, unavailable},
        {{"DELETE", "/v1/a/b?x=1", {}, ""}, 503, unavailable},
        {{"POST", "/v1/go_to_url", json_type, R"({"url":" \t "})"}, 400,
         R"({"error":"invalid_url","ok":false})"},
        {{"POST", "/v1/go_to_url", json_type, R"({"url":"a b"})"}, 400,
         R"({"error":"invalid_url","ok":false})"},
        {calls[6], 200, R"({"accessibility":false,"audio":false,"ok":true,"screen_recording":false})"},
        {calls[7], 200, R"({"accessibility":false,"audio":false,"ok":true,"screen_recording":false})"},
        {calls[8], 200, R"({"ok":true})"},
        {calls[9], 200, R"({"legacy":true,"ok":true})"},
        {{"POST", "/show-drag-overlay", {}, ""}, 200, R"({"legacy":true,"ok":true})"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.call.method + " " + c.call.target);
        auto res = request(server.port(), c.call.method, c.call.target, c.call.headers, c.call.body);
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.body, c.body);
        // Every answer is JSON, errors included.
        EXPECT_EQ(res.header("content-type"), "application/json");
    }
}

// Each endpoint is tried three ways: with a foreign Origin, giving 401 with ok false; with a raw
// request carrying a foreign Host, giving 421; and with the pairing token added to the foreign
// Origin. The last only has to get past the guard, since the route may still fail for want of a
// runtime.
TEST(NativeEndpointsGuard, RefusesUntrustedSendersAndAdmitsThePairingToken) {
    TempHome home;
    TestServer server;
    for (auto const& call : every_endpoint()) {
        SCOPED_TRACE(call.method + " " + call.target);
        auto res = request(server.port(), call.method, call.target, with(call.headers, foreign_origin),
                           call.body);
        EXPECT_EQ(res.status, 401u);
        EXPECT_EQ(res.body, R"({"error":"unauthorized","ok":false})");

        // A page reached through a rebound host name sends no Origin on some requests; its Host
        // gives it away, and the request is misdirected before any route sees it.
        std::string raw = call.method + " " + call.target + " HTTP/1.1\r\nHost: evil.example:7842\r\n";
        for (auto const& [k, v] : call.headers) raw += k + ": " + v + "\r\n";
        // Content-Length is taken from the body so that the server reads the whole request.
        // Connection: close lets raw_request end on the server's close.
        raw += "Content-Length: " + std::to_string(call.body.size()) + "\r\nConnection: close\r\n\r\n" +
               call.body;
        EXPECT_EQ(testing::raw_request(server.port(), raw).status, 421u);
    }

    server.state().set_pairing("pairing-token-1");
    for (auto const& call : every_endpoint()) {
        SCOPED_TRACE(call.method + " " + call.target);
        auto res = request(server.port(), call.method, call.target,
                           with(with(call.headers, foreign_origin),
                                {{"Authorization", "Bearer pairing-token-1"}}),
                           call.body);
        EXPECT_NE(res.status, 401u);
    }
}

// Content-Type, JSON syntax and field types are checked before the sender, so a foreign page still
// sees 415, 400 or 422. A well-formed body reaches the guard and gets 401. So does a blank url,
// which means url validation comes after the guard. For the proxied /v1/x route, any non-JSON
// body, too deep or wrong, gets invalid_json_body whatever its Content-Type. Bodies are compared
// by prefix because some errors carry longer text.
TEST(NativeEndpointsGuard, BodyProblemsAreAnsweredBeforeTheGuard) {
    TestServer server;
    struct Case {
        std::string target;
        Headers headers;
        std::string body;
        unsigned status;
        std::string body_start;
    };
    Case const cases[] = {
        {"/v1/go_to_url", {}, R"({"url":"a"})", 415, "Expected request with"},
        {"/v1/go_to_url", json_type, "{", 400, "Failed to parse the request body as JSON"},
        {"/v1/go_to_url", json_type, std::string(200, '[') + std::string(200, ']'), 400,
         "Failed to parse the request body as JSON"},
        {"/v1/go_to_url", json_type, R"({"newTab":true})", 422, "Failed to deserialize"},
        {"/v1/go_to_url", json_type, R"({"url":"a","newTab":1})", 422, "Failed to deserialize"},
        {"/v1/go_to_url", json_type, R"({"url":"a","newTab":true,"new_tab":true})", 422,
         "Failed to deserialize"},
        {"/v1/go_to_url", json_type, R"({"url":"a"})", 401, R"({"error":"unauthorized")"},
        {"/v1/go_to_url", json_type, R"({"url":" "})", 401, R"({"error":"unauthorized")"},
        {"/v1/x", {}, "not json", 400, R"({"error":"invalid_json_body","ok":false})"},
        {"/v1/x", json_type, std::string(200, '{'), 400, R"({"error":"invalid_json_body","ok":false})"},
        {"/v1/x", {}, "{}", 401, R"({"error":"unauthorized")"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.target + " " + c.body.substr(0, 30));
        auto res = request(server.port(), "POST", c.target, with(c.headers, foreign_origin), c.body);
        EXPECT_EQ(res.status, c.status);
        EXPECT_TRUE(res.body.starts_with(c.body_start)) << res.body;
    }
    // The fixed /v1 routes refuse other methods instead of forwarding them.
    EXPECT_EQ(request(server.port(), "POST", "/v1/routes").status, 405u);
    EXPECT_EQ(request(server.port(), "GET", "/v1/go_to_url").status, 405u);
}

// The real route table over the fake framework and a fake nested runtime.
class NativeEndpoints : public ::testing::Test {
protected:
    // Points the manifest, the calls file and the home into the temporary directory, then starts a
    // server over the fully featured fake library.
    void SetUp() override {
        env.set("BACKGROUND_COMPUTER_USE_MANIFEST_PATH", manifest().string());
        env.set("FAKE_CU_CALLS_FILE", (dir / "calls").string());
        env.set("ORVANTEL_HOME", (dir / "home").string());
        start(ORVANTEL_FAKE_CU_FULL);
    }

    // Drops any running server before loading a new library, so tests can switch libraries. The
    // library comes from dylib_override. If the load fails, the assertion returns early and leaves
    // server null.
    void start(char const* lib, std::size_t threads = 0) {
        server.reset();
        native::FrameworkSearch search;
        search.dylib_override = lib;
        search.fixed_bundle = dir / "no.app";
        auto fw = native::FrameworkRuntime::load(search);
        ASSERT_TRUE(fw);
        server = std::make_unique<TestServer>(state::AppState::with_runtime(fw),
                                              testing::TestServerOptions{.threads = threads});
    }

    fs::path manifest() const { return dir / "runtime-manifest.json"; }
    testing::HttpResult call(std::string const& method, std::string const& target,
                             Headers const& headers = {}, std::string const& body = {}) {
        return request(server->port(), method, target, headers, body);
    }
    static nlohmann::json json(std::string const& text) { return nlohmann::json::parse(text); }

    // The fixture sets ORVANTEL_HOME itself, under dir/home, so TempHome is told not to.
    TempHome dir{{.set_env = false}};
    ScopedEnv env;
    FakeNestedRuntime nested;
    // Declared last, so it is destroyed first, before the nested runtime and the environment it
    // depends on.
    std::unique_ptr<TestServer> server;
};

TEST_F(NativeEndpoints, StateAndInstall) {
    // The fake library reads the permissions it reports from this variable.
    env.set("FAKE_CU_PERMISSIONS", R"({"accessibility":true,"screen_recording":false,"audio":true})");
    auto res = call("GET", "/bcu/state");
    ASSERT_EQ(res.status, 200u);
    auto state = json(res.body);
    EXPECT_EQ(state["installed"], true);
    EXPECT_EQ(state["running"], false);
    EXPECT_EQ(state["accessibility"], true);
    EXPECT_EQ(state["binary_path"], ORVANTEL_FAKE_CU_FULL);

    // Install makes the fake's start step copy the staged manifest to the manifest path. The state
    // after install then shows the nested runtime running at its base URL. The request body
    // "ignored" has no effect.
    nested.write_manifest(dir / "staged.json");
    env.set("FAKE_CU_START_PUBLISH_FROM", (dir / "staged.json").string());
    env.set("FAKE_CU_START_PUBLISH_TO", manifest().string());
    res = call("POST", "/bcu/install", {}, "ignored");
    ASSERT_EQ(res.status, 200u) << res.body;
    auto body = json(res.body);
    EXPECT_EQ(body["ok"], true);
    EXPECT_EQ(body["bcu"]["running"], true);
    EXPECT_EQ(body["bcu"]["base_url"], nested.base_url());

    res = call("POST", "/bcu/reveal");
    EXPECT_EQ(res.status, 200u);
    EXPECT_EQ(res.body, R"({"ok":true})");
}

TEST_F(NativeEndpoints, InstallWithUnusableStartOutput) {
    // A start reply that is not usable JSON gives 502 native_null_json.
    env.set("FAKE_CU_START_REPLY", "<null>");
    auto res = call("POST", "/bcu/install");
    EXPECT_EQ(res.status, 502u);
    EXPECT_EQ(res.body, R"({"error":"native_null_json","ok":false})");
}

// A library without the expected symbols: reveal and routes give 502 with an error starting
// "symbol missing: ". reveal-helper reports ok false. Both permission routes fall back to
// all-false with 200.
TEST_F(NativeEndpoints, MissingSymbols) {
    start(ORVANTEL_FAKE_CU_NO_SYMBOLS);
    auto res = call("POST", "/bcu/reveal");
    EXPECT_EQ(res.status, 502u);
    auto error = json(res.body)["error"].get<std::string>();
    EXPECT_TRUE(error.starts_with("symbol missing: ")) << error;
    EXPECT_EQ(call("POST", "/reveal-helper").body, R"({"ok":false})");
    EXPECT_EQ(call("GET", "/permissions/state").body,
              R"({"accessibility":false,"audio":false,"ok":true,"screen_recording":false})");
    EXPECT_EQ(call("POST", "/permissions/request").body,
              R"({"accessibility":false,"audio":false,"ok":true,"screen_recording":false})");
    res = call("GET", "/v1/routes");
    EXPECT_EQ(res.status, 502u);
    EXPECT_TRUE(json(res.body)["error"].get<std::string>().starts_with("symbol missing: "));
}

TEST_F(NativeEndpoints, Permissions) {
    env.set("FAKE_CU_PERMISSIONS", R"({"accessibility":true,"screen_recording":false,"audio":false})");
    // The array form sets all three permissions. The object form below sets only the named one and
    // reports the rest as false.
    env.set("FAKE_CU_REQUEST_PERMISSIONS", R"([true,true,true])");
    EXPECT_EQ(call("GET", "/permissions/state").body,
              R"({"accessibility":true,"audio":false,"ok":true,"screen_recording":false})");
    EXPECT_EQ(call("POST", "/permissions/request").body,
              R"({"accessibility":true,"audio":true,"ok":true,"screen_recording":true})");
    env.set("FAKE_CU_REQUEST_PERMISSIONS", R"({"accessibility":true})");
    EXPECT_EQ(call("POST", "/permissions/request").body,
              R"({"accessibility":true,"audio":false,"ok":true,"screen_recording":false})");
    EXPECT_EQ(call("POST", "/reveal-helper").body, R"({"ok":true})");
}

// The nested runtime's routes are kept and POST /v1/go_to_url is appended. fast_routes is replaced
// by go_to_url alone, and other keys such as version pass through. Keys come out sorted.
TEST_F(NativeEndpoints, RoutesAreAugmented) {
    nested.write_manifest(manifest());
    NestedReply reply;
    nested.set_handler([&](NestedRequest const&) { return reply; });
    reply.body = R"({"routes":["GET /v1/a"],"fast_routes":["GET /v1/a"],"version":2})";
    auto res = call("GET", "/v1/routes", {}, "");
    ASSERT_EQ(res.status, 200u);
    EXPECT_EQ(res.body,
              R"({"fast_routes":["POST /v1/go_to_url"],"routes":["GET /v1/a","POST /v1/go_to_url"],"version":2})");
    EXPECT_EQ(nested.requests().back().target, "/v1/routes");
    EXPECT_EQ(nested.requests().back().method, "GET");

    // The nested status is relayed. A null routes list becomes go_to_url alone.
    reply.status = 404;
    reply.body = R"({"routes":null})";
    res = call("GET", "/v1/routes?x=1");
    EXPECT_EQ(res.status, 404u);
    EXPECT_EQ(res.body, R"({"fast_routes":["POST /v1/go_to_url"],"routes":["POST /v1/go_to_url"]})");
}

TEST_F(NativeEndpoints, GoToUrlForwardsTheNormalisedRequest) {
    nested.write_manifest(manifest());
    struct Case {
        std::string body;
        std::string forwarded;
    };
    Case const cases[] = {
        {R"({"url":"  example.com\n","newTab":true,"sessionID":"s-1"})",
         R"({"new_tab":true,"sessionID":"s-1","url":"https://example.com"})"},
        {R"({"url":"example.com","new_tab":true,"session_id":"s-2"})",
         R"({"new_tab":true,"sessionID":"s-2","url":"https://example.com"})"},
        {R"({"url":"http://a b"})", R"({"new_tab":false,"sessionID":null,"url":"http://a b"})"},
        {R"({"url":"HTTPS://x","sessionID":null})",
         R"({"new_tab":false,"sessionID":null,"url":"https://HTTPS://x"})"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.body);
        auto res = call("POST", "/v1/go_to_url", json_type, c.body);
        ASSERT_EQ(res.status, 200u) << res.body;
        auto seen = nested.requests().back();
        EXPECT_EQ(seen.method, "POST");
        EXPECT_EQ(seen.target, "/v1/go_to_url");
        EXPECT_EQ(seen.body, c.forwarded);
        EXPECT_EQ(seen.content_type, "application/json");
    }
}

// The query is dropped. A JSON body is re-serialised compactly with sorted keys. Only the slashes
// right after /v1 collapse, and percent escapes pass through with their hex made upper case. A
// body that parses as JSON goes out as application/json whatever the sender claimed, and an empty
// body goes out with no Content-Type. Any method, PATCH and PURGE included, is forwarded.
TEST_F(NativeEndpoints, ProxyForwardsPathMethodAndBody) {
    nested.write_manifest(manifest());
    struct Case {
        std::string method, target;
        Headers headers;
        std::string body;
        std::string seen_target, seen_body, seen_type;
    };
    Case const cases[] = {
        {"POST", "/v1/click?x=1&y=2", json_type, R"({ "b": 1, "a": [true] })", "/v1/click",
         R"({"a":[true],"b":1})", "application/json"},
        {"GET", "/v1///screen//shot", {}, "", "/v1/screen//shot", "", ""},
        {"PATCH", "/v1/a%20b/%3F", {{"Content-Type", "text/plain"}}, "42", "/v1/a%20b/%3F", "42",
         "application/json"},
        {"DELETE", "/v1/s/1", json_type, "", "/v1/s/1", "", ""},
        {"PURGE", "/v1/cache", {}, "", "/v1/cache", "", ""},
        {"GET", "/v1/%2e%2e/health", {}, "", "/v1/%2E%2E/health", "", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        auto res = call(c.method, c.target, c.headers, c.body);
        ASSERT_EQ(res.status, 200u) << res.body;
        auto seen = nested.requests().back();
        EXPECT_EQ(seen.method, c.method);
        EXPECT_EQ(seen.target, c.seen_target);
        EXPECT_EQ(seen.body, c.seen_body);
        EXPECT_EQ(seen.content_type, c.seen_type);
        // The default echo handler reports what it received, so the reply shows the target as
        // forwarded.
        EXPECT_EQ(json(res.body)["target"], c.seen_target);
    }
}

TEST_F(NativeEndpoints, RelayedAnswers) {
    nested.write_manifest(manifest());
    NestedReply reply;
    nested.set_handler([&](NestedRequest const&) { return reply; });

    // A JSON error body is relayed untouched with its status.
    reply.status = 404;
    reply.body = R"({"error":"no such element"})";
    auto res = call("POST", "/v1/click", json_type, "{}");
    EXPECT_EQ(res.status, 404u);
    EXPECT_EQ(res.body, reply.body);

    reply.status = 500;
    reply.body = "Internal <b>error</b>";
    reply.content_type = "text/html";
    res = call("GET", "/v1/x");
    EXPECT_EQ(res.status, 500u);
    // A non-JSON body is wrapped in a JSON object with the text under raw, keeping the nested
    // status.
    EXPECT_EQ(res.body, R"({"error":"non_json_response","ok":false,"raw":"Internal <b>error</b>"})");

    // 204 and 304 carry no body, and a 204 no Content-Length either; the connection stays usable.
    for (unsigned status : {204u, 304u}) {
        SCOPED_TRACE(status);
        reply.status = status;
        reply.body.clear();
        std::string one = "GET /v1/x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        std::string two = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        // Two pipelined requests on one connection: the sending side stays open, so the second
        // answer shows the first left nothing on the wire.
        auto wire = testing::raw_exchange(server->port(), one + two, /*end_sending=*/false);
        auto status_line = "HTTP/1.1 " + std::to_string(status) + " ";
        ASSERT_TRUE(wire.starts_with(status_line)) << wire;
        auto second = wire.find("HTTP/1.1 200 OK");
        ASSERT_NE(second, std::string::npos) << wire;
        auto first = wire.substr(0, second);
        // The first answer ends right after its head, so it carries no body bytes.
        EXPECT_TRUE(first.ends_with("\r\n\r\n")) << first;
        if (status == 204) {
            // Searching from "ontent" catches the header however its first letter is cased.
            EXPECT_EQ(first.find("ontent-Length"), std::string::npos) << first;
            EXPECT_EQ(first.find("ontent-length"), std::string::npos) << first;
        }
        EXPECT_NE(wire.find(R"("ok":true)", second), std::string::npos);
    }
}

// Runtimes frame their answers in every way HTTP allows. Whatever the way, each call made to the
// runtime (health check, bootstrap, forwarded request, go_to_url, routes, HEAD) reads its answer
// whole before the connection is used again, so the next call on the same helper never reads the
// rest of the previous answer as its own.
TEST_F(NativeEndpoints, EveryRuntimeFramingServesCallAfterCall) {
    // For each framing, three rounds call every kind of runtime request. reused cases must use a
    // single nested connection for all of them, and the others must open more than three. An
    // answer left partly unread would show up as a wrong body on a later call.
    nested.write_manifest(manifest());
    struct Case {
        std::string name;
        testing::NestedBehaviour behaviour;
        unsigned echo_status = 200; // what the runtime answers the forwarded POST
        bool close_idle = false;    // the runtime drops its idle connections between calls
        bool reused = false;        // every call goes over one connection
    };
    Case const cases[] = {
        {"keep-alive, bodies on /health", {}, 200, false, true},
        {"chunked", {.chunked = true}, 200, false, true},
        {"Connection: close", {.keep_alive = false}},
        {"idle connections closed between calls", {}, 200, true},
        {"204 kept alive", {}, 204, false, true},
        {"304 kept alive", {}, 304, false, true},
        {"HTTP/1.0", {.http10 = true}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each body follows its head a moment later, so a body left unread stays on the
        // connection instead of arriving with the head.
        auto behaviour = c.behaviour;
        // Delaying each body makes unread body bytes stay on the connection, where a later call
        // would read them.
        behaviour.body_delay = std::chrono::milliseconds(2);
        nested.set_behaviour(behaviour);
        // Drops connections from the previous case so that its count starts clean.
        nested.close_idle_connections();
        nested.set_handler([&](NestedRequest const& r) {
            auto reply = FakeNestedRuntime::echo(r);
            if (r.target == "/v1/echo") reply.status = c.echo_status;
            if (r.target == "/v1/bootstrap")
                reply.body = R"({"permissions":{"accessibility":true,"screenRecording":true}})";
            return reply;
        });
        auto const before = nested.connections_accepted();
        // The body {"n":1} is the request re-serialised, not the raw text that was sent.
        std::string const echoed =
            R"({"body":"{\"n\":1}","content_type":"application/json","method":"POST","target":"/v1/echo"})";
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            auto state = call("GET", "/bcu/state");
            ASSERT_EQ(state.status, 200u);
            EXPECT_EQ(json(state.body)["last_error"], nullptr) << state.body;
            EXPECT_EQ(json(state.body)["permissions_ready"], true) << state.body;
            if (c.close_idle) nested.close_idle_connections();
            for (int i = 0; i < 3; ++i) {
                auto echo = call("POST", "/v1/echo", json_type, R"({ "n": 1 })");
                ASSERT_EQ(echo.status, c.echo_status) << echo.body;
                if (c.echo_status == 200) EXPECT_EQ(echo.body, echoed);
                else EXPECT_EQ(echo.body, "");
                if (c.close_idle) nested.close_idle_connections();
            }
            auto go = call("POST", "/v1/go_to_url", json_type, R"({"url":"example.com"})");
            EXPECT_EQ(go.status, 200u) << go.body;
            EXPECT_EQ(json(go.body)["target"], "/v1/go_to_url");
            auto routes = call("GET", "/v1/routes");
            EXPECT_EQ(routes.status, 200u) << routes.body;
            EXPECT_EQ(json(routes.body)["fast_routes"], nlohmann::json::array({"POST /v1/go_to_url"}));
            auto head = call("HEAD", "/v1/page");
            EXPECT_EQ(head.status, 200u);
            auto install = call("POST", "/bcu/install");
            EXPECT_EQ(install.status, 200u) << install.body;
            if (c.close_idle) nested.close_idle_connections();
        }
        // Counts are taken against the value saved before the rounds, so earlier cases don't
        // affect them.
        if (c.reused) EXPECT_EQ(nested.connections_accepted() - before, 1u);
        else EXPECT_GT(nested.connections_accepted() - before, 3u);
    }
}

// The runtime's answer to HEAD has no body, so the helper would wrap it as non_json_response. The
// HEAD reply advertises that wrapped body's length without sending it.
TEST_F(NativeEndpoints, HeadIsForwardedAsHead) {
    nested.write_manifest(manifest());
    auto res = call("HEAD", "/v1/page");
    EXPECT_EQ(res.status, 200u);
    EXPECT_TRUE(res.body.empty());
    auto expected = std::string(R"({"error":"non_json_response","ok":false,"raw":""})");
    EXPECT_EQ(res.header("content-length"), std::to_string(expected.size()));
    EXPECT_EQ(nested.requests().back().method, "HEAD");
    EXPECT_EQ(nested.requests().back().target, "/v1/page");
}

// Three requests hang in the nested runtime. Requests to other routes, including another /v1 proxy
// call, must still all answer within 30 seconds on the single server thread.
TEST_F(NativeEndpoints, OtherRequestsAnswerWhileTheNestedRuntimeHangs) {
    // One server thread runs every connection: a handler that blocked it would stall all the
    // requests below.
    start(ORVANTEL_FAKE_CU_FULL, 1);
    nested.write_manifest(manifest());
    nested.set_handler([](NestedRequest const& r) {
        auto reply = FakeNestedRuntime::echo(r);
        reply.hang = r.target == "/v1/slow";
        return reply;
    });
    auto port = server->port();
    std::vector<std::future<testing::HttpResult>> slow;
    // Declared before release, so they are destroyed after it. Destroying an async future waits
    // for its task, so the hung answers must be released first.
    std::future<std::vector<unsigned>> quick;
    // Whatever happens below, the held answers go before the futures are waited for.
    struct Release {
        FakeNestedRuntime& nested;
        ~Release() { nested.release_hung(); }
    } release{nested};
    for (int i = 0; i < 3; ++i)
        slow.push_back(std::async(std::launch::async, [port] { return request(port, "GET", "/v1/slow"); }));
    // Waits until all three slow requests have reached the runtime, so the quick ones really run
    // while they hang.
    ASSERT_TRUE(nested.wait_for_requests(3, std::chrono::seconds(30)));

    quick = std::async(std::launch::async, [&] {
        std::vector<unsigned> statuses;
        statuses.push_back(request(port, "GET", "/health").status);
        statuses.push_back(request(port, "GET", "/permissions/state").status);
        statuses.push_back(request(port, "GET", "/v1/fast").status);
        statuses.push_back(request(port, "GET", "/bcu/state").status);
        return statuses;
    });
    bool answered = quick.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // Released before the assertion, so that an early return does not leave the slow futures
    // waiting.
    nested.release_hung();
    ASSERT_TRUE(answered) << "requests stalled behind the held ones";
    EXPECT_EQ(quick.get(), (std::vector<unsigned>{200, 200, 200, 200}));
    for (auto& s : slow) {
        auto res = s.get();
        EXPECT_EQ(res.status, 200u);
        EXPECT_EQ(json(res.body)["target"], "/v1/slow");
    }
}

} // namespace
} // namespace orvantel_helper

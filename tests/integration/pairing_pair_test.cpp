/*
 * Drives POST /pair and GET /pair-status on the real test server against a fake cloud, with a
 * fresh temporary home and HOSTNAME unset. A pair request is a JSON body with an otc and an
 * optional device_name. The route refuses bodies of the wrong type or shape first, then foreign
 * senders, and answers at once if a pairing is already held. Only after these does it exchange the
 * code with the cloud, write the token to the secrets file and hold it in app state. Tests read
 * back the cloud's recorded requests, the token file, the held pairing and captured log lines.
 * set_pairing("") between requests makes the helper unpaired again so the next request reaches the
 * cloud.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cloud/pairing.hpp"
#include "settings/paths.hpp"
#include "support/client.hpp"
#include "support/fake_cloud.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"
#include "support/test_server.hpp"

namespace orvantel_helper::testing {
namespace {

using namespace std::chrono_literals;

// The default headers for pair(); a body sent without a JSON content type is refused with 415.
Headers const json_headers = {{"Content-Type", "application/json"}};

// A fresh helper home, a fake cloud named by ORVANTEL_API_URL, HOSTNAME unset, and the real server.
class PairTest : public ::testing::Test {
protected:
    TempHome home;
    FakeCloud cloud;
    ScopedEnv api_url{"ORVANTEL_API_URL", cloud.base_url()};
    ScopedEnv hostname{"HOSTNAME", std::nullopt};
    // Declared last, so the server is built after the home, the cloud and the environment
    // overrides.
    TestServer server{stub_state()};

    HttpResult pair(std::string const& body, Headers headers = json_headers) {
        return request(server.port(), "POST", "/pair", headers, body);
    }
    std::optional<std::string> token_file() { return file_content(settings::secrets_token()); }
    // Parses the i-th recorded cloud request body; at() throws when fewer requests were recorded,
    // which fails the test.
    std::string sent_device_name(std::size_t i = 0) {
        return nlohmann::json::parse(cloud.requests().at(i).body).at("device_name");
    }
};

// A reply carrying only a token still pairs; the answer reports email as null, and the cloud
// received the default device name.
TEST_F(PairTest, TokenOnlyAnswerPairsAndStoresTheToken) {
    cloud.script({200, R"({"token":"tok-1"})"});
    auto res = pair(R"({"otc":"code-1"})");
    EXPECT_EQ(res.status, 200u);
    EXPECT_EQ(res.header("content-type"), "application/json");
    // Keys are sorted in the compact answer, so "email" precedes "ok".
    EXPECT_EQ(res.body, R"({"email":null,"ok":true})");
    EXPECT_EQ(token_file(), "tok-1");
    EXPECT_EQ(server.state().pairing_token(), "tok-1");
    ASSERT_EQ(cloud.request_count(), 1u);
    EXPECT_EQ(cloud.requests()[0].body, R"({"device_name":"Orvantel on Mac","otc":"code-1"})");
}

TEST_F(PairTest, AnswerReflectsEmailAndAlreadyPaired) {
    cloud.script({200, R"({"token":"tok-2","email":"me@example.com"})"});
    EXPECT_EQ(pair(R"({"otc":"c"})").body, R"({"email":"me@example.com","ok":true})");

    server.state().set_pairing(""); // unpaired again, so the next request reaches the cloud
    // When the reply says already_paired, the answer carries that flag instead of email,
    // pairing_id is not passed on, and the new token still replaces the stored one.
    cloud.script({200, R"({"token":"tok-3","already_paired":true,"pairing_id":"p-9"})"});
    EXPECT_EQ(pair(R"({"otc":"c"})").body, R"({"already_paired":true,"ok":true})");
    EXPECT_EQ(token_file(), "tok-3");
    EXPECT_EQ(server.state().pairing_token(), "tok-3");
}

// A held pairing is answered as already paired with no cloud request and no token file written.
TEST_F(PairTest, AlreadyPairedHelperSendsNothingToTheCloud) {
    server.state().set_pairing("held");
    auto res = pair(R"({"otc":"c"})");
    EXPECT_EQ(res.status, 200u);
    EXPECT_EQ(res.body, R"({"already_paired":true,"ok":true})");
    EXPECT_EQ(cloud.request_count(), 0u);
    EXPECT_FALSE(token_file());
}

// A device_name that is missing, null or only whitespace counts as blank, including a non-breaking
// space with a tab. A blank name is replaced by HOSTNAME when set, else by the default. A
// non-blank name is sent unchanged, so " My Mac " keeps its spaces.
TEST_F(PairTest, DeviceNameFallsBackWhenBlank) {
    struct Case {
        std::string body;
        std::optional<std::string> hostname;
        std::string sent;
    };
    std::vector<Case> const cases = {
        {R"({"otc":"c","device_name":"   "})", std::nullopt, "Orvantel on Mac"},
        {R"({"otc":"c","device_name":null})", std::nullopt, "Orvantel on Mac"},
        {R"({"otc":"c"})", "studio.local", "studio.local"},
        {R"({"otc":"c","device_name":"\u00a0\t"})", "studio.local", "studio.local"},
        {R"({"otc":"c","device_name":" My Mac "})", "studio.local", " My Mac "},
    };
    // Each case makes exactly one cloud request, so the i-th recorded request belongs to case i.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto const& c = cases[i];
        SCOPED_TRACE(c.body);
        // The override lasts only for this iteration, and the original value comes back before the
        // next case.
        ScopedEnv host("HOSTNAME", c.hostname);
        // Unpairs before each case; otherwise the second case onward would be answered as already
        // paired without a cloud request.
        server.state().set_pairing("");
        cloud.script({200, R"({"token":"t"})"});
        ASSERT_EQ(pair(c.body).status, 200u);
        EXPECT_EQ(sent_device_name(i), c.sent);
    }
}

// An empty otc passes validation and goes to the cloud as given; the cloud's 401 then becomes this
// route's 400.
TEST_F(PairTest, EmptyOtcIsSentAsGiven) {
    cloud.script({401, "bad code", "text/plain"});
    EXPECT_EQ(pair(R"({"otc":""})").status, 400u);
    ASSERT_EQ(cloud.request_count(), 1u);
    EXPECT_EQ(nlohmann::json::parse(cloud.requests()[0].body).at("otc"), "");
}

// Whatever the cloud answers, a failed exchange is "pairing_failed" with its WARN line, and
// nothing is stored or held.
TEST_F(PairTest, AnyBadCloudAnswerEndsAsPairingFailed) {
    struct Case {
        std::string name;
        CloudReply reply;
        std::string warn; // the WARN line's text after the target
    };
    // Error statuses log the cloud's status and body. Non-JSON bodies, empty bodies, a 204, and
    // missing, numeric, empty, blank or repeated tokens are invalid responses, as is trailing
    // text. A body ten bytes over cloud::max_exchange_response_bytes, like a dropped connection,
    // is logged as a network error instead.
    std::vector<Case> const cases = {
        {"409 text", {409, "code already used", "text/plain"},
         "pairing exchange failed: cloud returned 409: code already used"},
        {"500 html", {500, "<html>oops</html>", "text/html"},
         "pairing exchange failed: cloud returned 500: <html>oops</html>"},
        {"200 html", {200, "<html>login</html>", "text/html"},
         "pairing exchange failed: invalid response: "},
        {"200 empty", {200, ""}, "pairing exchange failed: invalid response: "},
        {"204 empty", {204, ""}, "pairing exchange failed: invalid response: "},
        {"no token", {200, R"({"email":"a@b"})"},
         "pairing exchange failed: invalid response: missing field `token`"},
        {"numeric token", {200, R"({"token":42})"},
         "pairing exchange failed: invalid response: token: invalid type"},
        {"empty token", {200, R"({"token":""})"}, "pairing exchange failed: invalid response: "},
        {"blank token", {200, R"({"token":"  "})"}, "pairing exchange failed: invalid response: "},
        {"token twice", {200, R"({"token":"a","token":"b"})"},
         "pairing exchange failed: invalid response: duplicate field `token`"},
        {"trailing text", {200, R"({"token":"a"} trailing)"},
         "pairing exchange failed: invalid response: "},
        {"huge", {200, std::string(cloud::max_exchange_response_bytes + 10, ' ')},
         "pairing exchange failed: network error: "},
        {"dropped", {200, "", "", 0ms, true}, "pairing exchange failed: network error: "},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The capture starts before the request so the route's WARN line is inside it.
        LogCapture logs;
        cloud.script(c.reply);
        auto res = pair(R"({"otc":"c"})");
        auto text = logs.finish();
        EXPECT_EQ(res.status, 400u);
        EXPECT_EQ(res.body, R"({"error":"pairing_failed","ok":false})");
        // The WARN line is logged under the pairing route's target, followed by the case's text.
        EXPECT_NE(text.find(" WARN orvantel_helper::routes::pairing: " + c.warn), std::string::npos)
            << text;
        EXPECT_FALSE(token_file());
        EXPECT_FALSE(server.state().is_paired());
    }
}

TEST_F(PairTest, UnreachableCloudEndsAsPairingFailed) {
    // unused_port() names a loopback port the test expects no listener on. A second server is
    // built after this override takes effect, and its exchange fails to connect.
    ScopedEnv url("ORVANTEL_API_URL", "http://127.0.0.1:" + std::to_string(unused_port()));
    TestServer unreachable{stub_state()};
    auto res = request(unreachable.port(), "POST", "/pair", json_headers, R"({"otc":"c"})");
    EXPECT_EQ(res.body, R"({"error":"pairing_failed","ok":false})");
    EXPECT_FALSE(unreachable.state().is_paired());
}

TEST_F(PairTest, UnstorableTokenIsNeitherStoredNorHeld) {
    // A regular file where the secrets directory should be makes every token write fail.
    std::ofstream(settings::secrets_dir()) << "not a directory";
    cloud.script({200, R"({"token":"tok"})"});
    LogCapture logs;
    auto res = pair(R"({"otc":"c"})");
    auto text = logs.finish();
    EXPECT_EQ(res.status, 400u);
    EXPECT_EQ(res.body, R"({"error":"token_store_failed","ok":false})");
    EXPECT_NE(text.find(" ERROR orvantel_helper::routes::pairing: failed to store pairing token: "),
              std::string::npos)
        << text;
    EXPECT_FALSE(server.state().is_paired());
}

// 415 covers a missing or text/plain content type. 400 covers unparsable or empty bodies. 422
// covers parsed JSON of the wrong shape: no otc, an otc that is not a string or is null, a
// non-string device_name, a repeated otc, or a top-level array or string.
TEST_F(PairTest, BodiesThatDoNotFitAreRefusedBeforeAnythingElse) {
    struct Case {
        std::string body;
        Headers headers;
        unsigned status;
    };
    std::vector<Case> const cases = {
        {R"({"otc":"c"})", {}, 415},
        {R"({"otc":"c"})", {{"Content-Type", "text/plain"}}, 415},
        {"{otc", json_headers, 400},
        {"", json_headers, 400},
        {"{}", json_headers, 422},
        {R"({"device_name":"x"})", json_headers, 422},
        {R"({"otc":5})", json_headers, 422},
        {R"({"otc":null})", json_headers, 422},
        {R"({"otc":"c","device_name":7})", json_headers, 422},
        {R"({"otc":"a","otc":"b"})", json_headers, 422},
        {R"(["otc"])", json_headers, 422},
        {"\"otc\"", json_headers, 422},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(pair(c.body, c.headers).status, c.status);
    }
    // A refused body is answered before the sender check, even from a foreign page.
    EXPECT_EQ(pair("{otc", {{"Content-Type", "application/json"}, {"Origin", "https://evil.example"}})
                  .status,
              400u);
    // None of the refused bodies, including the foreign one, led to a cloud request.
    EXPECT_EQ(cloud.request_count(), 0u);
}

// Foreign origins, the literal "null" origin and a host name that only begins with localhost are
// each answered 401 with no exchange.
TEST_F(PairTest, ForeignSenderIsRefused) {
    cloud.script({200, R"({"token":"attacker"})"});
    for (auto const& origin : {"https://evil.example", "null", "http://localhost.evil.example"}) {
        SCOPED_TRACE(origin);
        auto res = pair(R"({"otc":"c"})", {{"Content-Type", "application/json"}, {"Origin", origin}});
        EXPECT_EQ(res.status, 401u);
        EXPECT_EQ(res.body, R"({"error":"unauthorized","ok":false})");
    }
    // A DNS-rebound page reaches loopback with a foreign Host and no Origin: misdirected.
    auto rebound = raw_request(server.port(), "POST /pair HTTP/1.1\r\nHost: evil.example:7842\r\n"
                                              "Content-Type: application/json\r\n"
                                              "Content-Length: 11\r\nConnection: close\r\n\r\n"
                                              R"({"otc":"c"})");
    // Host names a non-loopback name and no Origin is sent, so the answer is 421; the
    // Content-Length of 11 matches the body exactly.
    EXPECT_EQ(rebound.status, 421u);
    EXPECT_EQ(cloud.request_count(), 0u);
    EXPECT_FALSE(server.state().is_paired());

    // The web application's origin and a bearer token are admitted.
    auto res = pair(R"({"otc":"c"})",
                    {{"Content-Type", "application/json"}, {"Origin", "https://app.orvantel.com"}});
    // The web application's origin is admitted without a token, and the scripted reply completes
    // the pairing.
    EXPECT_EQ(res.status, 200u);
}

// GET /pair-status reports whether a pairing is held and whether the AI gateway is configured, and
// any Origin may read it.
TEST_F(PairTest, PairStatusReportsPairingAndGatewayReadiness) {
    auto fresh = request(server.port(), "GET", "/pair-status");
    EXPECT_EQ(fresh.status, 200u);
    EXPECT_EQ(fresh.body, R"({"ai_gateway_configured":false,"paired":false,"version":"0.1.2"})");

    // auto deduces a non-reference type, so this is a copy that is edited and written back through
    // set_ai_gateway.
    auto gateway = server.state().ai_gateway();
    gateway.account_id = "acct";
    gateway.cloudflare_api_token = "cf";
    server.state().set_ai_gateway(gateway);
    EXPECT_EQ(request(server.port(), "GET", "/pair-status").body,
              R"({"ai_gateway_configured":true,"paired":false,"version":"0.1.2"})");

    server.state().set_ai_gateway({});
    server.state().set_pairing("tok");
    // Open to any sender: it tells nothing secret.
    EXPECT_EQ(request(server.port(), "GET", "/pair-status", {{"Origin", "https://evil.example"}}).body,
              R"({"ai_gateway_configured":true,"paired":true,"version":"0.1.2"})");
}

} // namespace
} // namespace orvantel_helper::testing

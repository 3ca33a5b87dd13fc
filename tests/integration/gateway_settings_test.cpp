/*
 * Integration tests that drive the AI-gateway settings routes over real HTTP against a TestServer
 * whose files live under a temporary home. GET shows the current view, PUT replaces the settings,
 * DELETE resets them, and POST /ai-gateway/test records a test outcome. Each test checks that
 * three things agree: the response status and body, the config and token files on disk, and the
 * server's live state. Failures are forced by putting a directory or plain file where the server
 * expects to write, which shows the order of its steps: config file first, then the token file,
 * then the live state.
 */
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "settings/paths.hpp"
#include "support/client.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"
#include "support/test_server.hpp"

namespace orvantel_helper::testing {
namespace {

namespace fs = std::filesystem;

// Exact body for a helper with nothing stored. account_id and byok_alias are left out entirely
// rather than sent as null, so the same literal also serves after DELETE and after a PUT whose
// values are all blank.
constexpr std::string_view default_view =
    R"({"ok":true,"provider":"cloudflare-ai-gateway","model":"claude-sonnet-4-6","gateway_id":"default","has_token":false,"last_test_ok":null,"last_test_error":null,"last_tested_at":null})";

// Gives each test a fresh home and server; tests that need a pairing token or the shim set it up
// themselves.
class GatewayTest : public ::testing::Test {
protected:
    // Declared before server, so the home is created first and removed only after the server has
    // gone.
    TempHome home;
    TestServer server{stub_state()};

    // Adds the JSON Content-Type only when a body is given. A test that needs a body without that
    // header has to call request directly, as the 415 case does.
    HttpResult call(std::string const& method, std::string const& path, std::string const& body = {},
                    Headers headers = {}) {
        if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
        return request(server.port(), method, path, headers, body);
    }
    HttpResult put(std::string const& body, Headers headers = {}) {
        return call("PUT", "/ai-gateway/settings", body, std::move(headers));
    }
    // Tests read an empty optional as meaning the file is absent, both here and in token_file.
    std::optional<std::string> config() { return file_content(settings::config_path()); }
    std::optional<std::string> token_file() {
        return file_content(settings::ai_gateway_token());
    }
    // A bare shell stub at the shim path. Its presence is all it takes to move the test endpoint
    // past pi_not_installed.
    void install_pi() {
        fs::create_directories(settings::pi_shim_path().parent_path());
        std::ofstream(settings::pi_shim_path()) << "#!/bin/sh\n";
    }
};

TEST_F(GatewayTest, FreshHelperShowsTheDefaults) {
    auto res = call("GET", "/ai-gateway/settings");
    EXPECT_EQ(res.status, 200u);
    EXPECT_EQ(res.header("content-type"), "application/json");
    EXPECT_EQ(res.body, default_view);
}

// The token must end up only in its own file, and that file must have mode owner read and write
// only. Masking with perms::all drops the file-type bits before comparing. The final GET must
// repeat the PUT body exactly.
TEST_F(GatewayTest, PutStoresSettingsAndTokenApart) {
    auto res = put(R"({"account_id":"acct-1","cloudflare_api_token":"cf-secret"})");
    EXPECT_EQ(res.status, 200u);
    EXPECT_EQ(res.body,
              R"({"ok":true,"provider":"cloudflare-ai-gateway","model":"claude-sonnet-4-6","account_id":"acct-1","gateway_id":"default","has_token":true,"last_test_ok":null,"last_test_error":null,"last_tested_at":null})");
    auto file = config();
    ASSERT_TRUE(file);
    EXPECT_NE(file->find("acct-1"), std::string::npos) << *file;
    EXPECT_NE(file->find("default"), std::string::npos) << *file;
    EXPECT_EQ(file->find("cf-secret"), std::string::npos) << *file;
    EXPECT_EQ(token_file(), "cf-secret");
    auto perms = fs::status(settings::ai_gateway_token()).permissions();
    EXPECT_EQ(perms & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    auto live = server.state().ai_gateway();
    EXPECT_EQ(live.account_id, "acct-1");
    EXPECT_EQ(live.cloudflare_api_token, "cf-secret");
    EXPECT_EQ(call("GET", "/ai-gateway/settings").body, res.body);
}

// The second PUT sends a whitespace-only token, which counts as no token, so "cf-1" stays on disk
// and in memory. Non-blank values such as " a2 " are stored with their spaces intact.
TEST_F(GatewayTest, PutKeepsTheStoredTokenAndValuesUntrimmed) {
    ASSERT_EQ(put(R"({"account_id":"a","cloudflare_api_token":"cf-1"})").status, 200u);
    auto res = put(R"({"account_id":" a2 ","gateway_id":"gw","byok_alias":"alias","cloudflare_api_token":"  "})");
    EXPECT_EQ(res.status, 200u);
    auto body = nlohmann::json::parse(res.body);
    EXPECT_EQ(body.at("account_id"), " a2 ");
    EXPECT_EQ(body.at("gateway_id"), "gw");
    EXPECT_EQ(body.at("byok_alias"), "alias");
    EXPECT_EQ(body.at("has_token"), true);
    EXPECT_EQ(token_file(), "cf-1");
    EXPECT_EQ(server.state().ai_gateway().cloudflare_api_token, "cf-1");
}

// Strings made only of whitespace, including a newline, count as absent, and so does null. The
// result is the plain default view rather than a 400 for the control character.
TEST_F(GatewayTest, BlankOrNullValuesCountAsAbsent) {
    auto res = put(R"({"account_id":"  ","gateway_id":" \n ","byok_alias":null})");
    EXPECT_EQ(res.status, 200u);
    EXPECT_EQ(res.body, default_view);
    EXPECT_FALSE(server.state().ai_gateway().account_id);
}

// Pairing plus the shim make the test pass and write last_test fields into the config. The
// following PUT must drop all three fields from the reply and from the file.
TEST_F(GatewayTest, PutClearsTheLastTestResult) {
    server.state().set_pairing("tok");
    install_pi();
    ASSERT_EQ(call("POST", "/ai-gateway/test").status, 200u);
    ASSERT_NE(config()->find("last_test"), std::string::npos);

    auto res = put(R"({"account_id":"a"})");
    auto body = nlohmann::json::parse(res.body);
    EXPECT_TRUE(body.at("last_test_ok").is_null());
    EXPECT_TRUE(body.at("last_test_error").is_null());
    EXPECT_TRUE(body.at("last_tested_at").is_null());
    EXPECT_EQ(config()->find("last_test"), std::string::npos) << *config();
}

// A control character would let a value break out of its line in config.toml.
TEST_F(GatewayTest, ControlCharactersAreRefusedAndChangeNothing) {
    // Saves a known state so that every refused body below can be compared against it.
    ASSERT_EQ(put(R"({"account_id":"before"})").status, 200u);
    auto const file_before = config();
    auto const live_before = server.state().ai_gateway();
    // Each body holds one control character: newline, NUL, tab, DEL, CR or 0x1f. The last body
    // mixes valid values and a token with bad ones, and it must still leave no token file behind.
    // That means the whole request is refused before anything is written.
    for (auto const& body :
         {R"({"account_id":"a\nb"})", R"({"account_id":"x\"\n[other]\nkey = \"v"})",
          R"({"gateway_id":"g\u0000"})", R"({"byok_alias":"tab\there"})", R"({"byok_alias":"\u007f"})",
          R"({"account_id":"ok","gateway_id":"\r","byok_alias":"b\u001f","cloudflare_api_token":"cf"})"}) {
        SCOPED_TRACE(body);
        auto res = put(body);
        EXPECT_EQ(res.status, 400u);
        EXPECT_EQ(res.body, R"({"error":"invalid_setting_value"})");
    }
    EXPECT_EQ(config(), file_before);
    EXPECT_EQ(server.state().ai_gateway(), live_before);
    EXPECT_FALSE(token_file());
    // The check comes after the sender check.
    EXPECT_EQ(put(R"({"account_id":"a\nb"})", {{"Origin", "https://evil.example"}}).status, 401u);
}

// Status by shape of body. 200 is for any object, whatever unknown keys it has and even with a
// repeated unknown key. 422 is for a non-object, a known field of the wrong type, or a repeated
// known field. 400 is for text that is not valid JSON: a truncated object, trailing bytes, nesting
// 300 levels deep, or a byte that is not valid UTF-8.
TEST_F(GatewayTest, PutBodiesOfAnyShape) {
    struct Case {
        std::string body;
        unsigned status;
    };
    std::vector<Case> const cases = {
        {"{}", 200},
        {R"({"unknown":[1,{"a":2}],"account_id":null})", 200},
        {R"({"account_id":"a","x":1,"x":2})", 200},
        {"[]", 422},
        {"1", 422},
        {"null", 422},
        {"\"text\"", 422},
        {R"({"account_id":5})", 422},
        {R"({"gateway_id":{}})", 422},
        {R"({"byok_alias":[]})", 422},
        {R"({"cloudflare_api_token":true})", 422},
        {R"({"account_id":"a","account_id":"b"})", 422},
        {"{", 400},
        {R"({"account_id":"a"} x)", 400},
        {std::string(300, '[') + std::string(300, ']'), 400},
        {"\xff", 400},
    };
    for (auto const& c : cases) {
        // The trace is cut to 60 characters so that the 600-character nesting case stays readable.
        SCOPED_TRACE(c.body.substr(0, 60));
        EXPECT_EQ(put(c.body).status, c.status);
    }
    // Sent without Content-Type, which call would have added, so the route answers 415.
    EXPECT_EQ(request(server.port(), "PUT", "/ai-gateway/settings", {}, "{}").status, 415u);
}

TEST_F(GatewayTest, FailedSettingsWriteChangesNothing) {
    // With a directory at the config path, the config write fails before the token is touched, so
    // no token file appears and the live settings stay as they were.
    fs::create_directories(settings::config_path()); // a directory cannot be replaced by a file
    auto const live_before = server.state().ai_gateway();
    LogCapture logs;
    auto res = put(R"({"account_id":"a","cloudflare_api_token":"cf"})");
    auto text = logs.finish();
    EXPECT_EQ(res.status, 500u);
    EXPECT_EQ(res.body, R"({"error":"settings_write_failed"})");
    EXPECT_NE(text.find(" ERROR orvantel_helper::routes::ai_gateway: failed to write ai-gateway "
                        "config: "),
              std::string::npos)
        << text;
    EXPECT_FALSE(token_file());
    EXPECT_EQ(server.state().ai_gateway(), live_before);
}

TEST_F(GatewayTest, FailedTokenWriteLeavesLiveSettingsAsTheyWere) {
    // A regular file where the secrets directory should be makes the token write fail. This
    // happens after the config write has succeeded but before the live state is updated.
    std::ofstream(settings::secrets_dir()) << "not a directory";
    auto const live_before = server.state().ai_gateway();
    LogCapture logs;
    auto res = put(R"({"account_id":"acct-9","cloudflare_api_token":"cf"})");
    auto text = logs.finish();
    EXPECT_EQ(res.status, 500u);
    EXPECT_EQ(res.body, R"({"error":"token_write_failed"})");
    EXPECT_NE(text.find(" ERROR orvantel_helper::routes::ai_gateway: failed to write ai-gateway "
                        "token: "),
              std::string::npos)
        << text;
    // The settings file was written first and keeps the new values.
    ASSERT_TRUE(config());
    EXPECT_NE(config()->find("acct-9"), std::string::npos);
    EXPECT_EQ(server.state().ai_gateway(), live_before);
}

TEST_F(GatewayTest, DeleteResetsFilesAndLiveSettings) {
    // DELETE with no token file still succeeds and returns the defaults.
    EXPECT_EQ(call("DELETE", "/ai-gateway/settings").body, default_view); // no token file: fine
    ASSERT_EQ(put(R"({"account_id":"a","byok_alias":"b","cloudflare_api_token":"cf"})").status, 200u);
    auto res = call("DELETE", "/ai-gateway/settings");
    EXPECT_EQ(res.status, 200u);
    EXPECT_EQ(res.body, default_view);
    EXPECT_FALSE(fs::exists(settings::ai_gateway_token()));
    // Searches for the value with its quotes so that the letter a elsewhere in the file does not
    // match.
    EXPECT_EQ(config()->find("\"a\""), std::string::npos) << *config();
    // After reset, the live settings equal a default-constructed value: no token and no test
    // result.
    EXPECT_EQ(server.state().ai_gateway(), state::AiGatewaySettings{});
}

// Two failures in turn, each leaving the live settings untouched. The first scope shows that the
// config is reset before the token is removed. The second makes the config reset itself fail.
TEST_F(GatewayTest, DeleteFailures) {
    ASSERT_EQ(put(R"({"account_id":"a","cloudflare_api_token":"cf"})").status, 200u);
    auto const live_before = server.state().ai_gateway();
    {
        // The token file cannot be removed while it is a directory with something in it.
        fs::remove(settings::ai_gateway_token());
        fs::create_directories(settings::ai_gateway_token() / "inside");
        LogCapture logs;
        auto res = call("DELETE", "/ai-gateway/settings");
        auto text = logs.finish();
        EXPECT_EQ(res.status, 500u);
        EXPECT_EQ(res.body, R"({"error":"token_clear_failed"})");
        EXPECT_NE(text.find(" ERROR orvantel_helper::routes::ai_gateway: failed to clear ai-gateway "
                            "token: "),
                  std::string::npos)
            << text;
        EXPECT_EQ(server.state().ai_gateway(), live_before);
        EXPECT_EQ(config()->find("\"a\""), std::string::npos) << *config(); // already reset
        // Clears the blocking directory so that the second scope starts with only the config in
        // the way.
        fs::remove_all(settings::ai_gateway_token());
    }
    {
        // The config file exists again after the first DELETE, so it is removed before a directory
        // takes its place.
        fs::remove(settings::config_path());
        fs::create_directories(settings::config_path());
        LogCapture logs;
        auto res = call("DELETE", "/ai-gateway/settings");
        auto text = logs.finish();
        EXPECT_EQ(res.status, 500u);
        EXPECT_EQ(res.body, R"({"error":"settings_write_failed"})");
        EXPECT_NE(text.find(" ERROR orvantel_helper::routes::ai_gateway: failed to reset ai-gateway "
                            "config: "),
                  std::string::npos)
            << text;
        EXPECT_EQ(server.state().ai_gateway(), live_before);
    }
}

// The cases run in sequence on one server, and each PUT adds one more piece. The test endpoint
// reports the first piece still missing, in this order: account id, token, shim. Each failure is
// then shown by GET and saved to the config file.
TEST_F(GatewayTest, TestFailuresAreRecordedAndPersisted) {
    struct Case {
        std::string put_body;
        std::string code;
    };
    std::vector<Case> const cases = {
        {"{}", "ai_gateway_missing_account_id"},
        {R"({"account_id":"a"})", "ai_gateway_missing_token"},
        {R"({"account_id":"a","cloudflare_api_token":"cf"})", "pi_not_installed"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.code);
        ASSERT_EQ(put(c.put_body).status, 200u);
        auto res = call("POST", "/ai-gateway/test");
        EXPECT_EQ(res.status, 400u);
        // Error bodies list error before ok, and ok is false.
        EXPECT_EQ(res.body, R"({"error":")" + c.code + R"(","ok":false})");
        auto shown = nlohmann::json::parse(call("GET", "/ai-gateway/settings").body);
        EXPECT_EQ(shown.at("last_test_ok"), false);
        EXPECT_EQ(shown.at("last_test_error"), c.code);
        EXPECT_TRUE(shown.at("last_tested_at").is_string());
        ASSERT_TRUE(config());
        EXPECT_NE(config()->find(c.code), std::string::npos) << *config();
    }
}

// Once paired, the test needs neither an account id nor a token: with nothing stored, it goes
// straight to the shim check.
TEST_F(GatewayTest, PairedHelperWithTheShimPasses) {
    server.state().set_pairing("tok");
    EXPECT_EQ(call("POST", "/ai-gateway/test").body,
              R"({"error":"pi_not_installed","ok":false})");
    install_pi();
    auto res = call("POST", "/ai-gateway/test");
    EXPECT_EQ(res.status, 200u);
    auto body = nlohmann::json::parse(res.body);
    EXPECT_EQ(body.at("last_test_ok"), true);
    EXPECT_TRUE(body.at("last_test_error").is_null());
    std::string at = body.at("last_tested_at");
    // The stamp is UTC with a four-digit year and three-digit milliseconds. The same string is
    // kept in the live settings.
    EXPECT_TRUE(std::regex_match(at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"))) << at;
    EXPECT_EQ(server.state().ai_gateway().last_tested_at, at);
}

// The config path is a directory, so saving the result fails. The reply is still 200, the error is
// logged, and the outcome is kept in memory.
TEST_F(GatewayTest, UnsavedTestResultIsStillAnsweredAndHeld) {
    server.state().set_pairing("tok");
    install_pi();
    fs::create_directories(settings::config_path());
    LogCapture logs;
    auto res = call("POST", "/ai-gateway/test");
    auto text = logs.finish();
    EXPECT_EQ(res.status, 200u);
    EXPECT_NE(text.find(" ERROR orvantel_helper::routes::ai_gateway: failed to persist test "
                        "result: "),
              std::string::npos)
        << text;
    EXPECT_EQ(server.state().ai_gateway().last_test_ok, true);
}

// A foreign Origin is refused with 401 on all four routes, and nothing changes on disk or in
// memory. The closing request shows that a matching bearer token admits even that Origin.
TEST_F(GatewayTest, ForeignSenderChangesNothing) {
    ASSERT_EQ(put(R"({"account_id":"keep","cloudflare_api_token":"cf"})").status, 200u);
    auto const file_before = config();
    auto const live_before = server.state().ai_gateway();
    Headers const foreign = {{"Origin", "https://evil.example"}};
    // Each tuple holds C strings, and call turns them into std::string. An empty body means no
    // Content-Type is added.
    for (auto const& [method, path, body] :
         {std::tuple{"GET", "/ai-gateway/settings", ""},
          std::tuple{"PUT", "/ai-gateway/settings", R"({"account_id":"evil"})"},
          std::tuple{"DELETE", "/ai-gateway/settings", ""},
          std::tuple{"POST", "/ai-gateway/test", ""}}) {
        SCOPED_TRACE(std::string(method) + " " + path);
        auto res = call(method, path, body, foreign);
        EXPECT_EQ(res.status, 401u);
        EXPECT_EQ(res.body, R"({"error":"unauthorized"})");
    }
    EXPECT_EQ(config(), file_before);
    EXPECT_EQ(token_file(), "cf");
    EXPECT_EQ(server.state().ai_gateway(), live_before);
    // The pairing token admits a request from anywhere.
    server.state().set_pairing("tok");
    EXPECT_EQ(call("GET", "/ai-gateway/settings", "",
                   {{"Origin", "https://evil.example"}, {"Authorization", "Bearer tok"}})
                  .status,
              200u);
}

// Concurrent replaces never leave the file from one request and the live settings from another.
TEST_F(GatewayTest, ConcurrentReplacesEndConsistent) {
    // Sixteen PUTs run at once, each with its own account id, and all must succeed.
    std::vector<std::future<unsigned>> results;
    for (int i = 0; i < 16; ++i)
        results.push_back(std::async(std::launch::async, [this, i] {
            return put(R"({"account_id":"acct-)" + std::to_string(i) + R"("})").status;
        }));
    for (auto& r : results) EXPECT_EQ(r.get(), 200u);
    auto live = server.state().ai_gateway().account_id.value_or("");
    auto file = config().value_or("");
    for (int i = 0; i < 16; ++i) {
        auto id = "\"acct-" + std::to_string(i) + "\"";
        // For each id, the file contains it exactly when it is the live id. A file and a live
        // state written by different requests would fail on both ids.
        EXPECT_EQ(file.find(id) != std::string::npos, "\"" + live + "\"" == id) << file << live;
    }
}

} // namespace
} // namespace orvantel_helper::testing

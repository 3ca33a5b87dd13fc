/*
 * Drives the status, state and bootstrap routes over a real port through a TestServer built on a
 * fake cloud runtime inside a temporary home. Each test gets a fresh fixture, so pairing, shim
 * files and the runtime's computer-use record start unset. Tests set the pairing token through
 * server.state().set_pairing, create the pi shim on disk, and shape the computer-use record
 * through runtime->set_bcu or hold it with hold_bcu. Requests are sent with request() and checked
 * by exact body or by parsed JSON fields.
 */
#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "native/native_runtime.hpp"
#include "settings/paths.hpp"
#include "support/fake_cloud.hpp"
#include "support/http_client.hpp"
#include "support/test_server.hpp"

namespace orvantel_helper::testing {
namespace {

namespace fs = std::filesystem;

// The exact "bcu" object the stub runtime reports when nothing was set; its keys are in sorted
// order, so exact string comparisons depend on that order.
constexpr std::string_view default_bcu =
    R"({"accessibility":false,"app_path":null,"base_url":null,"binary_path":null,"installed":false,"last_error":null,"permissions_ready":false,"release_version":"nested-background-computer-use","running":false,"screen_recording":false})";

class StatusTest : public ::testing::Test {
protected:
    // Declared first, so it is constructed before and destroyed after the runtime and server
    // below.
    CloudTempHome home;
    std::shared_ptr<CloudTestRuntime> runtime = std::make_shared<CloudTestRuntime>();
    TestServer server{cloud_test_state(runtime)};
    // Matches the token "tok" that tests pass to set_pairing.
    Headers const bearer = {{"Authorization", "Bearer tok"}};

    // Only the shim's existence is checked by these tests; its content is just a shebang line.
    void install_pi() {
        fs::create_directories(settings::pi_shim_path().parent_path());
        std::ofstream(settings::pi_shim_path()) << "#!/bin/sh\n";
    }
};

TEST_F(StatusTest, OnlyThePairingTokenAdmits) {
    // No header, two Origin headers, an empty bearer, a wrong bearer and a Basic credential; none
    // of them carries "tok".
    Headers const cases[] = {
        {},
        {{"Origin", "http://localhost:3000"}},
        {{"Origin", "https://app.orvantel.com"}},
        {{"Authorization", "Bearer "}},
        {{"Authorization", "Bearer wrong"}},
        {{"Authorization", "Basic dG9r"}},
    };
    for (auto const& headers : cases) {
        SCOPED_TRACE(headers.empty() ? "none" : headers[0].second);
        for (auto const& [method, path] : {std::pair{"GET", "/state"}, std::pair{"POST", "/bootstrap"}}) {
            auto res = request(server.port(), method, path, headers);
            EXPECT_EQ(res.status, 401u);
            EXPECT_EQ(res.body, R"({"error":"unauthorized"})");
        }
        // The first case therefore runs with no token held and every later case with "tok" held;
        // both states must refuse all six. /health needs no credential.
        server.state().set_pairing("tok"); // from now on a token is held, and still none admits
    }
    EXPECT_EQ(request(server.port(), "GET", "/health").status, 200u);
}

TEST_F(StatusTest, StateWithTheStubRecord) {
    server.state().set_pairing("tok");
    auto res = request(server.port(), "GET", "/state", bearer);
    EXPECT_EQ(res.status, 200u);
    EXPECT_EQ(res.header("content-type"), "application/json");
    // With the pairing set and no runs inserted, paired is true and active_runs is 0.
    EXPECT_EQ(res.body,
              std::string(R"({"active_runs":0,"ai_gateway":{"gateway_id":"default","has_token":false,"last_test_error":null,"last_test_ok":null,"last_tested_at":null,"model":"claude-sonnet-4-6","ok":true,"provider":"cloudflare-ai-gateway"},"bcu":)") +
                  std::string(default_bcu) +
                  R"(,"bootstrap":{"ready":false},"paired":true,"pi_installed":false,"version":"0.1.2"})");

    install_pi();
    auto body = nlohmann::json::parse(request(server.port(), "GET", "/state", bearer).body);
    EXPECT_EQ(body.at("pi_installed"), true);
    EXPECT_EQ(body.at("bootstrap").at("ready"), false); // the stub's permissions are not ready
}

TEST_F(StatusTest, TokenFileAloneAdmits) {
    fs::create_directories(settings::secrets_dir());
    std::ofstream(settings::secrets_token()) << "from-file\n";
    // The file holds "from-file\n" yet "Bearer from-file" admits, so the trailing newline is not
    // part of the token.
    auto res = request(server.port(), "POST", "/bootstrap", {{"Authorization", "Bearer from-file"}});
    EXPECT_EQ(res.status, 200u);
    EXPECT_EQ(res.body,
              R"({"bcu_installed":false,"ok":true,"permissions_ready":false,"pi_installed":false})");
    // The state holds no token, so it does not count as paired.
    auto state = nlohmann::json::parse(
        request(server.port(), "GET", "/state", {{"Authorization", "Bearer from-file"}}).body);
    EXPECT_EQ(state.at("paired"), false);
}

TEST_F(StatusTest, ReadinessFollowsShimAndPermissions) {
    server.state().set_pairing("tok");
    native::BcuState bcu;
    bcu.permissions_ready = true; // installed and running stay false
    runtime->set_bcu(bcu);
    auto before = nlohmann::json::parse(request(server.port(), "GET", "/state", bearer).body);
    // Ready stays false until the shim exists, even with permissions ready; the record's installed
    // and running flags stay false throughout.
    EXPECT_EQ(before.at("bootstrap").at("ready"), false);

    install_pi();
    auto state = nlohmann::json::parse(request(server.port(), "GET", "/state", bearer).body);
    EXPECT_EQ(state.at("bootstrap").at("ready"), true);
    EXPECT_EQ(state.at("bcu").at("permissions_ready"), true);
    EXPECT_EQ(request(server.port(), "POST", "/bootstrap", bearer).body,
              R"({"bcu_installed":false,"ok":true,"permissions_ready":true,"pi_installed":true})");
}

TEST_F(StatusTest, DanglingShimLinkIsNotInstalled) {
    server.state().set_pairing("tok");
    fs::create_directories(settings::pi_shim_path().parent_path());
    // A symlink whose target does not exist counts as not installed; once the target file is
    // written it counts, so the check follows the link.
    fs::create_symlink(home.path() / "nowhere", settings::pi_shim_path());
    auto body = nlohmann::json::parse(request(server.port(), "POST", "/bootstrap", bearer).body);
    EXPECT_EQ(body.at("pi_installed"), false);
    std::ofstream(home.path() / "nowhere") << "x";
    body = nlohmann::json::parse(request(server.port(), "POST", "/bootstrap", bearer).body);
    EXPECT_EQ(body.at("pi_installed"), true);
}

TEST_F(StatusTest, StateShowsGatewayRedactedAndRunningRuns) {
    server.state().set_pairing("tok");
    state::AiGatewaySettings gateway;
    gateway.account_id = "acct";
    gateway.cloudflare_api_token = "cf-secret";
    server.state().set_ai_gateway(gateway);
    // Both runs differ only in run_id and status, so active_runs counts only the one with status
    // Running, giving 1.
    state::ActiveRun running{"r1", "skill", std::nullopt, "1", "{}", "", state::RunStatus::Running};
    state::ActiveRun ended = running;
    ended.run_id = "r2";
    ended.status = state::RunStatus::Succeeded;
    server.state().insert_run(running, state::RunStream("st1"));
    server.state().insert_run(ended, state::RunStream("st2"));

    auto res = request(server.port(), "GET", "/state", bearer);
    // The raw body is searched so the secret cannot appear under any key; has_token reports its
    // presence instead.
    EXPECT_EQ(res.body.find("cf-secret"), std::string::npos);
    auto body = nlohmann::json::parse(res.body);
    EXPECT_EQ(body.at("active_runs"), 1);
    EXPECT_EQ(body.at("ai_gateway").at("account_id"), "acct");
    EXPECT_EQ(body.at("ai_gateway").at("has_token"), true);
}

TEST_F(StatusTest, BootstrapAnswersOnlyPost) {
    // No pairing is set here, so getting 405 rather than the 401 seen before shows the method
    // check comes before authorization.
    auto res = request(server.port(), "GET", "/bootstrap", bearer);
    EXPECT_EQ(res.status, 405u);
    EXPECT_EQ(res.header("allow"), "POST");
}

// The computer-use record may take seconds with the framework; other requests are served meanwhile.
TEST_F(StatusTest, SlowRecordDoesNotStallTheServer) {
    server.state().set_pairing("tok");
    // The runtime blocks inside the computer-use record until release_bcu.
    runtime->hold_bcu();
    auto pending = std::async(std::launch::async,
                              [&] { return request(server.port(), "GET", "/state", bearer); });
    // Waits until the pending /state request is actually blocked in the record before probing
    // other routes.
    ASSERT_TRUE(runtime->wait_bcu_held());
    EXPECT_EQ(request(server.port(), "GET", "/health").status, 200u);
    // Even while /state waits, authorization is still answered: a headerless POST gets 401.
    EXPECT_EQ(request(server.port(), "POST", "/bootstrap", {}).status, 401u);
    runtime->release_bcu();
    // Releasing the hold lets the blocked /state request finish normally.
    EXPECT_EQ(pending.get().status, 200u);
}

} // namespace
} // namespace orvantel_helper::testing

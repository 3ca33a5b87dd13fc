// Start-up restores what earlier runs stored: the pairing token and the gateway settings.
#include <chrono>
#include <csignal>
#include <string>

#include <gtest/gtest.h>

#include "support/client.hpp"
#include "support/daemon_process.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace orvantel_helper {
namespace {

namespace fs = std::filesystem;

class StorageStartup : public ::testing::Test {
protected:
    testing::TempHome home_{{.set_env = false, .create = false}};
    fs::path home() const { return home_.path(); }

    // Starts the real binary on this home and answers GET /health.
    testing::HttpResult health() {
        testing::DaemonProcess daemon({.home = home()});
        auto port = daemon.wait_listening();
        EXPECT_TRUE(port.has_value()) << daemon.log();
        if (!port) return {};
        auto reply = testing::request(*port, "GET", "/health");
        daemon.signal(SIGTERM);
        EXPECT_EQ(daemon.wait_exit(std::chrono::seconds(60)), 0) << daemon.log();
        return reply;
    }

    bool runner_ready() {
        auto reply = health();
        EXPECT_EQ(reply.status, 200u);
        if (reply.body.find(R"("runner_ready":true)") != std::string::npos) return true;
        EXPECT_NE(reply.body.find(R"("runner_ready":false)"), std::string::npos) << reply.body;
        return false;
    }
};

TEST_F(StorageStartup, AnEmptyHomeStartsUnpairedWithDefaultSettings) {
    EXPECT_FALSE(runner_ready());
    EXPECT_FALSE(fs::exists(home())) << "start-up only reads";
}

TEST_F(StorageStartup, AStoredPairingTokenIsRestored) {
    testing::write_file(home() / "secrets" / "token", "paired-token\n");
    EXPECT_TRUE(runner_ready());
}

TEST_F(StorageStartup, ABlankTokenFileLeavesTheHelperUnpaired) {
    testing::write_file(home() / "secrets" / "token", " \n");
    EXPECT_FALSE(runner_ready());
}

TEST_F(StorageStartup, StoredGatewaySettingsAndTokenAreRestored) {
    testing::write_file(home() / "config.toml",
                        "[ai_gateway]\naccount_id = \"acc-1\"\ngateway_id = \"gw\"\n");
    EXPECT_FALSE(runner_ready()) << "an account without a gateway token is not enough";
    testing::write_file(home() / "secrets" / "ai-gateway-token", "gw-token\n");
    EXPECT_TRUE(runner_ready());
}

} // namespace
} // namespace orvantel_helper

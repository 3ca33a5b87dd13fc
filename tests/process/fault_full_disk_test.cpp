// A disk that cannot take the new file: the settings and token writers answer their documented
// failures (500 "settings_write_failed" / "token_write_failed", 400 "token_store_failed", the 500
// sign-in page) and leave the old files whole, with no temporary file behind. The disk is a tiny
// tmpfs filled to the last byte where this process may mount one in a namespace of its own, and
// always also a file-size limit (RLIMIT_FSIZE) on the daemon, which needs no privilege.
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "support/client.hpp"
#include "support/daemon_process.hpp"
#include "support/eventually.hpp"
#include "support/fake_cloud.hpp"
#include "support/files.hpp"
#include "support/private_mounts.hpp"
#include "support/temp_home.hpp"

namespace orvantel_helper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view config_text = "# mine\n[server]\nport = 8080\n\n"
                                         "[ai_gateway]\naccount_id = \"old\"\n\n"
                                         "[profile]\nname = \"kept\"\n";
constexpr std::string_view settings_write_failed = R"({"error":"settings_write_failed"})";
constexpr std::string_view token_write_failed = R"({"error":"token_write_failed"})";
constexpr std::string_view token_store_failed = R"({"error":"token_store_failed","ok":false})";
constexpr std::string_view not_saved = "Could not save the sign-in on this device.";

testing::Headers json() { return {{"Content-Type", "application/json"}}; }

// Writes the files of a paired or unpaired home with old settings and an old API token.
void prepare_home(fs::path const& home, bool paired, std::string const& config = std::string(config_text)) {
    testing::write_file(home / "config.toml", config);
    fs::create_directories(home / "secrets");
    fs::permissions(home / "secrets", fs::perms::owner_all);
    testing::write_file(home / "secrets" / "ai-gateway-token", "old-api-token");
    fs::permissions(home / "secrets" / "ai-gateway-token",
                    fs::perms::owner_read | fs::perms::owner_write);
    if (paired) testing::write_file(home / "secrets" / "token", "old-pairing-token");
}

void expect_no_temp_files(fs::path const& home) {
    EXPECT_TRUE(testing::temp_files(home).empty());
    EXPECT_TRUE(testing::temp_files(home / "secrets").empty());
}

// The settings writers on a home that cannot take a new settings file: every write is refused
// with its documented answer, and neither the files nor the live settings change.
void expect_settings_writes_refused(std::uint16_t port, fs::path const& home,
                                    testing::DaemonProcess& daemon) {
    auto before = testing::snapshot_files(home);
    auto put = testing::request(port, "PUT", "/ai-gateway/settings", json(),
                                R"({"account_id":"new","cloudflare_api_token":"new-api-token"})");
    EXPECT_EQ(put.status, 500u);
    EXPECT_EQ(put.body, settings_write_failed);
    auto reset = testing::request(port, "DELETE", "/ai-gateway/settings");
    EXPECT_EQ(reset.status, 500u);
    EXPECT_EQ(reset.body, settings_write_failed);
    // The test is answered as usual; only the recording of its result fails, and is logged.
    auto test = testing::request(port, "POST", "/ai-gateway/test");
    EXPECT_EQ(test.status, 400u);
    EXPECT_EQ(test.body, R"({"error":"pi_not_installed","ok":false})");

    auto live = testing::request(port, "GET", "/ai-gateway/settings");
    EXPECT_NE(live.body.find(R"("account_id":"old")"), std::string::npos) << live.body;
    EXPECT_NE(live.body.find(R"("has_token":true)"), std::string::npos) << live.body;
    EXPECT_EQ(testing::snapshot_files(home), before);
    expect_no_temp_files(home);
    EXPECT_TRUE(testing::eventually([&] {
        auto log = daemon.log();
        return log.find("failed to write ai-gateway config: ") != std::string::npos &&
               log.find("failed to reset ai-gateway config: ") != std::string::npos &&
               log.find("failed to persist test result: ") != std::string::npos;
    })) << daemon.log();
}

// The token writers on a home whose secrets cannot take a new token (the settings file can):
// each answers its documented failure and the old token files stay whole.
void expect_token_writes_refused(std::uint16_t port, fs::path const& home,
                                 testing::DaemonProcess& daemon, std::string const& api_token) {
    auto old_token = testing::file_content(home / "secrets" / "ai-gateway-token");
    auto put = testing::request(port, "PUT", "/ai-gateway/settings", json(),
                                R"({"account_id":"new-acc","cloudflare_api_token":")" +
                                    api_token + R"("})");
    EXPECT_EQ(put.status, 500u);
    EXPECT_EQ(put.body, token_write_failed);
    EXPECT_EQ(testing::file_content(home / "secrets" / "ai-gateway-token"), old_token);
    // The settings file was written first, as documented; the live settings did not move.
    auto config = testing::file_content(home / "config.toml");
    ASSERT_TRUE(config);
    EXPECT_NE(config->find("new-acc"), std::string::npos) << *config;
    auto live = testing::request(port, "GET", "/ai-gateway/settings");
    EXPECT_EQ(live.body.find("new-acc"), std::string::npos) << live.body;

    auto pair = testing::request(port, "POST", "/pair", json(), R"({"otc":"123456"})");
    EXPECT_EQ(pair.status, 400u);
    EXPECT_EQ(pair.body, token_store_failed);

    auto start = testing::request(port, "POST", "/auth/start");
    std::smatch state;
    ASSERT_TRUE(std::regex_search(start.body, state, std::regex(R"re("state":"([0-9a-f]{64})")re")))
        << start.body;
    auto callback = testing::request(port, "GET", "/auth/callback?otc=1&state=" + state[1].str());
    EXPECT_EQ(callback.status, 500u);
    EXPECT_NE(callback.body.find(not_saved), std::string::npos) << callback.body;

    auto status = testing::request(port, "GET", "/pair-status");
    EXPECT_NE(status.body.find(R"("paired":false)"), std::string::npos) << status.body;
    EXPECT_FALSE(fs::exists(home / "secrets" / "token"));
    expect_no_temp_files(home);
    EXPECT_TRUE(testing::eventually([&] {
        auto log = daemon.log();
        return log.find("failed to write ai-gateway token: ") != std::string::npos &&
               log.find("failed to store pairing token: ") != std::string::npos &&
               log.find("auth callback: failed to store token: ") != std::string::npos;
    })) << daemon.log();
}

class FullDisk : public ::testing::Test {
protected:
    testing::TempHome scratch_{{.set_env = false, .create = false}};
    // Entered before the fake cloud starts its thread, and left before the scratch directory goes.
    testing::PrivateMounts mounts_;
    testing::FakeCloud cloud_;
};

TEST_F(FullDisk, AFullHomeRefusesSettingsWritesAndKeepsTheOldFiles) {
    if (!mounts_.available()) GTEST_SKIP() << "no private tmpfs here: " << mounts_.reason();
    auto home = scratch_.path();
    ASSERT_TRUE(mounts_.tmpfs(home, 256 * 1024)) << mounts_.reason();
    prepare_home(home, true);
    testing::PrivateMounts::fill(home);

    testing::DaemonProcess daemon({.home = home});
    auto port = daemon.wait_listening();
    ASSERT_TRUE(port) << daemon.log();
    expect_settings_writes_refused(*port, home, daemon);
}

TEST_F(FullDisk, AFullSecretsDirectoryRefusesTokenWrites) {
    if (!mounts_.available()) GTEST_SKIP() << "no private tmpfs here: " << mounts_.reason();
    auto home = scratch_.path();
    prepare_home(home, false);
    auto old_token = testing::file_content(home / "secrets" / "ai-gateway-token");
    fs::remove_all(home / "secrets");
    ASSERT_TRUE(mounts_.tmpfs(home / "secrets", 64 * 1024)) << mounts_.reason();
    fs::permissions(home / "secrets", fs::perms::owner_all);
    testing::write_file(home / "secrets" / "ai-gateway-token", *old_token);
    testing::PrivateMounts::fill(home / "secrets");
    cloud_.script({200, R"({"token":"pairing-token-1"})"});
    cloud_.script({200, R"({"token":"pairing-token-2"})"});

    testing::DaemonProcess daemon({.home = home, .env = {{"ORVANTEL_API_URL", cloud_.base_url()}}});
    auto port = daemon.wait_listening();
    ASSERT_TRUE(port) << daemon.log();
    expect_token_writes_refused(*port, home, daemon, "new-api-token");
}

// Files beyond this size cannot be written by the daemon; its log stays well below it.
constexpr rlim_t size_limit = 64 * 1024;

TEST(FileSizeLimit, ASettingsFileTooLargeToWriteIsRefusedWhole) {
    testing::TempHome scratch{{.set_env = false, .create = false}};
    auto home = scratch.path();
    // Foreign lines the helper must keep make the new file larger than the daemon may write.
    prepare_home(home, true, std::string(config_text) + "# " + std::string(size_limit, 'x') + "\n");
    testing::DaemonProcess daemon({.home = home, .file_size_limit = size_limit});
    auto port = daemon.wait_listening();
    ASSERT_TRUE(port) << daemon.log();
    expect_settings_writes_refused(*port, home, daemon);
}

TEST(FileSizeLimit, TokensTooLargeToWriteAreRefusedWhole) {
    testing::TempHome scratch{{.set_env = false, .create = false}};
    testing::FakeCloud cloud;
    auto home = scratch.path();
    prepare_home(home, false);
    std::string const big_token(size_limit + 10, 't');
    cloud.script({200, R"({"token":")" + big_token + R"("})"});
    cloud.script({200, R"({"token":")" + big_token + R"("})"});
    testing::DaemonProcess daemon({.home = home,
                            .env = {{"ORVANTEL_API_URL", cloud.base_url()}},
                            .file_size_limit = size_limit});
    auto port = daemon.wait_listening();
    ASSERT_TRUE(port) << daemon.log();
    expect_token_writes_refused(*port, home, daemon, big_token);
}

} // namespace
} // namespace orvantel_helper

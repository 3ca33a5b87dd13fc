// A helper home the daemon may not write: the settings and token writers answer their documented
// failures and the old files stay whole. The tests run as root in CI, where permissions do not
// bind, so there the daemon runs as the unprivileged user 65534 on a root-owned home, and its
// clients run as that user too (it trusts no other local user without a token); as any other
// user the directories are made read-only instead.
#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/client.hpp"
#include "support/daemon_process.hpp"
#include "support/fake_cloud.hpp"
#include "support/files.hpp"
#include "support/other_user.hpp"
#include "support/temp_home.hpp"

namespace orvantel_helper {
namespace {

namespace fs = std::filesystem;

constexpr uid_t unprivileged = 65534;
constexpr std::string_view config_text =
    "# mine\n[server]\nport = 8080\n\n[ai_gateway]\naccount_id = \"old\"\n\n[profile]\nname = 1\n";

testing::Headers json() { return {{"Content-Type", "application/json"}}; }

class ReadOnlyHome : public ::testing::Test {
protected:
    void SetUp() override {
        // Everyone may enter the scratch directory and run a copy of the binary from it, wherever
        // the build tree lies.
        fs::permissions(scratch_.root(), fs::perms::owner_all | fs::perms::group_read |
                                             fs::perms::group_exec | fs::perms::others_read |
                                             fs::perms::others_exec);
        binary_ = scratch_.root() / "orvantel-helper";
        fs::copy_file(ORVANTEL_HELPER_BINARY, binary_);
        home_ = scratch_.path();
        testing::write_file(home_ / "config.toml", std::string(config_text));
        testing::write_file(home_ / "secrets" / "ai-gateway-token", "old-api-token");
        // Readable by the daemon whoever it runs as; writable only where a test allows it.
        fs::permissions(home_ / "secrets", fs::perms::owner_all | fs::perms::others_read |
                                               fs::perms::others_exec);
        cloud_.script({200, R"({"token":"pairing-token-1"})"});
    }

    // Makes the directories unwritable for the daemon. As root, everything else under the home
    // (the home itself included) becomes the unprivileged user's own.
    void lock(std::initializer_list<fs::path> dirs) {
        if (root()) {
            testing::give_to_unprivileged(home_);
            for (auto const& dir : dirs) {
                ::lchown(dir.c_str(), 0, 0);
                for (auto const& entry : fs::directory_iterator(dir))
                    ::lchown(entry.path().c_str(), 0, 0);
            }
        } else {
            for (auto const& dir : dirs)
                fs::permissions(dir,
                                fs::perms::owner_write | fs::perms::group_write |
                                    fs::perms::others_write,
                                fs::perm_options::remove);
        }
    }

    static bool root() { return ::geteuid() == 0; }

    // One request from the daemon's own OS user, the only local user it trusts without a token:
    // as root, from a child process that has become the unprivileged user.
    static testing::HttpResult request(std::uint16_t port, std::string const& method,
                                       std::string const& target, testing::Headers const& headers = {},
                                       std::string const& body = {}) {
        auto send = [&] { return testing::request(port, method, target, headers, body); };
        return root() ? testing::request_as(unprivileged, send) : send();
    }

    std::optional<std::uint16_t> start() {
        daemon_.emplace(testing::DaemonOptions{
            .home = home_,
            .binary = binary_.string(),
            .env = {{"ORVANTEL_API_URL", cloud_.base_url()}},
            .run_as = root() ? std::optional<uid_t>(unprivileged) : std::nullopt});
        return daemon_->wait_listening();
    }

    testing::TempHome scratch_{{.set_env = false, .create = false}};
    testing::FakeCloud cloud_;
    fs::path binary_, home_;
    std::optional<testing::DaemonProcess> daemon_;
};

TEST_F(ReadOnlyHome, SettingsAndPairingWritesAreRefusedAndTheFilesKept) {
    lock({home_, home_ / "secrets"});
    auto before = testing::snapshot_files(home_);
    auto port = start();
    ASSERT_TRUE(port) << daemon_->log();

    auto put = request(*port, "PUT", "/ai-gateway/settings", json(),
                                R"({"account_id":"new","cloudflare_api_token":"new-api-token"})");
    EXPECT_EQ(put.status, 500u);
    EXPECT_EQ(put.body, R"({"error":"settings_write_failed"})");
    auto reset = request(*port, "DELETE", "/ai-gateway/settings");
    EXPECT_EQ(reset.status, 500u);
    EXPECT_EQ(reset.body, R"({"error":"settings_write_failed"})");
    auto pair = request(*port, "POST", "/pair", json(), R"({"otc":"1"})");
    EXPECT_EQ(pair.status, 400u);
    EXPECT_EQ(pair.body, R"({"error":"token_store_failed","ok":false})");

    EXPECT_EQ(testing::snapshot_files(home_), before);
    EXPECT_TRUE(testing::temp_files(home_).empty());
    EXPECT_TRUE(testing::temp_files(home_ / "secrets").empty());
    // As root the home is locked by giving it to root: then the files are not the daemon user's
    // own, and the write is refused before it is tried.
    auto log = daemon_->log();
    EXPECT_NE(log.find(root() ? "failed to write ai-gateway config: " + (home_ / "config.toml").native() +
                                    " is not this user's own"
                              : std::string("failed to write ai-gateway config: Permission denied")),
              std::string::npos)
        << log;
}

TEST_F(ReadOnlyHome, ReadOnlySecretsRefuseTokenWritesAndRemoval) {
    lock({home_ / "secrets"});
    auto port = start();
    ASSERT_TRUE(port) << daemon_->log();

    auto put = request(*port, "PUT", "/ai-gateway/settings", json(),
                                R"({"account_id":"new","cloudflare_api_token":"new-api-token"})");
    EXPECT_EQ(put.status, 500u);
    EXPECT_EQ(put.body, R"({"error":"token_write_failed"})");
    EXPECT_EQ(testing::file_content(home_ / "secrets" / "ai-gateway-token"), "old-api-token");

    auto reset = request(*port, "DELETE", "/ai-gateway/settings");
    EXPECT_EQ(reset.status, 500u);
    EXPECT_EQ(reset.body, R"({"error":"token_clear_failed"})");
    EXPECT_EQ(testing::file_content(home_ / "secrets" / "ai-gateway-token"), "old-api-token");
    // The settings file was reset first, as documented, and still keeps the foreign lines.
    auto config = testing::file_content(home_ / "config.toml");
    ASSERT_TRUE(config);
    EXPECT_EQ(testing::foreign_lines(*config), testing::foreign_lines(config_text)) << *config;
    EXPECT_EQ(config->find("account_id"), std::string::npos) << *config;
    EXPECT_TRUE(testing::temp_files(home_ / "secrets").empty());
}

} // namespace
} // namespace orvantel_helper

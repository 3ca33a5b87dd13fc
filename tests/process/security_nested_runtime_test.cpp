// The nested runtime the daemon forwards to is the user's own, through the real binary with the
// fake framework: a manifest that is a symbolic link is refused at once with one warning line,
// and the *_proxy variables of the daemon's environment never divert requests to the runtime.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/client.hpp"
#include "support/daemon_process.hpp"
#include "support/fake_nested_runtime.hpp"
#include "support/temp_home.hpp"

namespace orvantel_helper {
namespace {

namespace fs = std::filesystem;
using testing::FakeNestedRuntime;

std::size_t count(std::string const& text, std::string const& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

class NestedRuntimeTrust : public ::testing::Test {
protected:
    void start(std::map<std::string, std::optional<std::string>> env = {}) {
        env["ORVANTEL_CU_DYLIB"] = ORVANTEL_FAKE_CU_FULL;
        env["BACKGROUND_COMPUTER_USE_MANIFEST_PATH"] = manifest().string();
        env["FAKE_CU_START_REPLY"] = R"({"error":"not started"})";
        daemon_.emplace(testing::DaemonOptions{.home = dir_ / "home", .env = std::move(env)});
        auto port = daemon_->wait_listening();
        ASSERT_TRUE(port) << daemon_->log();
        port_ = *port;
    }

    fs::path manifest() const { return dir_ / "bcu" / "runtime-manifest.json"; }

    testing::TempHome dir_{{.set_env = false}}; // private to the user, as the manifest's directory must be
    FakeNestedRuntime nested_;
    std::optional<testing::DaemonProcess> daemon_;
    std::uint16_t port_ = 0;
};

TEST_F(NestedRuntimeTrust, ASymlinkedManifestIsRefusedWithOneWarning) {
    nested_.write_manifest(dir_ / "elsewhere.json");
    fs::create_directories(manifest().parent_path());
    fs::create_symlink(dir_ / "elsewhere.json", manifest());
    start();
    auto res = testing::request_json(port_, "POST", "/v1/click", R"({"x":1})");
    EXPECT_EQ(res.status, 503u) << res.body;
    EXPECT_EQ(res.body, R"({"error":"bcu_unavailable: untrusted manifest )" + manifest().string() +
                            R"(: a symbolic link","ok":false})");
    EXPECT_TRUE(nested_.requests().empty());
    EXPECT_EQ(nested_.health_checks(), 0u);
    auto const log = daemon_->log();
    EXPECT_EQ(count(log, "untrusted manifest"), 1u) << log;
    EXPECT_NE(log.find("WARN"), std::string::npos) << log;
}

TEST_F(NestedRuntimeTrust, ProxyVariablesNeverDivertRequestsToTheRuntime) {
    nested_.write_manifest(manifest());
    auto const dead = "http://127.0.0.1:" + std::to_string(testing::unused_port());
    start({{"http_proxy", dead}, {"HTTP_PROXY", dead}, {"all_proxy", dead}, {"ALL_PROXY", dead},
           {"no_proxy", ""}, {"NO_PROXY", ""}});
    auto res = testing::request_json(port_, "POST", "/v1/echo", R"({"x":1})");
    EXPECT_EQ(res.status, 200u) << res.body << "\n" << daemon_->log();
    EXPECT_NE(res.body.find(R"("target":"/v1/echo")"), std::string::npos) << res.body;
    EXPECT_EQ(nested_.requests().size(), 1u);
}

} // namespace
} // namespace orvantel_helper

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/client.hpp"
#include "support/daemon_process.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

// `cmake --install` of this build: the installed binary runs, and the service files name it.
namespace orvantel_helper::testing {
namespace {

namespace fs = std::filesystem;

bool have(char const* tool) {
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs a shell command; its exit status and combined output.
std::pair<int, std::string> run(std::string const& command) {
    std::string out;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return {-1, {}};
    char buffer[4096];
    while (auto n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    int status = pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Installs from this build tree, one at a time: ctest runs each test in its own process, side
// by side, and installs from one tree share its generated files and manifest.
std::pair<int, std::string> install(std::string const& env, std::string const& prefix) {
    auto build_dir = fs::path(ORVANTEL_HELPER_BINARY).parent_path();
    int lock = ::open((build_dir / "ecosystem-install.lock").c_str(), O_CREAT | O_RDWR, 0644);
    if (lock >= 0) ::flock(lock, LOCK_EX);
    auto result = run(env + " cmake --install '" + build_dir.string() + "' --prefix '" + prefix + "'");
    if (lock >= 0) ::close(lock);
    return result;
}

class EcosystemInstall : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have("cmake")) GTEST_SKIP() << "SKIPPED: cmake is not on PATH";
        auto [status, out] = install("", prefix_.path().string());
        ASSERT_EQ(status, 0) << out;
        output_ = out;
    }
    fs::path installed(std::string const& path) const { return prefix_.path().string() + path; }

    TempHome prefix_{{.set_env = false}};
    std::string output_;
};

TEST_F(EcosystemInstall, TheInstalledBinaryServes) {
    auto binary = installed("/bin/orvantel-helper");
    ASSERT_TRUE(fs::exists(binary)) << output_;
    TempHome home;
    DaemonProcess helper({.home = home.path(), .binary = binary.string()});
    auto port = helper.wait_listening();
    ASSERT_TRUE(port) << helper.log();
    EXPECT_EQ(request(*port, "GET", "/health").status, 200u);
    helper.signal(SIGTERM);
    EXPECT_EQ(helper.wait_exit(), 0);
    for (auto doc : {"api.md", "using-the-api.md", "service.md"})
        EXPECT_TRUE(fs::exists(installed("/share/doc/orvantel-helper/") / doc)) << doc;
}

TEST_F(EcosystemInstall, SystemdUnitNamesTheBinaryAndVerifiesClean) {
    auto unit = installed("/share/systemd/user/orvantel-helper.service");
    auto text = file_content(unit).value_or("");
    ASSERT_FALSE(text.empty()) << output_;
    EXPECT_NE(text.find("\nExecStart=" + installed("/bin/orvantel-helper").string() + "\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\nRestart=on-failure\n"), std::string::npos);

    if (!have("systemd-analyze")) GTEST_SKIP() << "SKIPPED: systemd-analyze is not installed";
    // The user manager's checks; they need a runtime directory, which a CI shell may lack.
    TempHome runtime{{.set_env = false}};
    auto [status, out] = run("XDG_RUNTIME_DIR='" + runtime.root().string() +
                             "' systemd-analyze verify --user '" + unit.string() + "'");
    EXPECT_EQ(status, 0) << out;
    // Unknown keys and bad values are only warned about, each on a line naming the file.
    EXPECT_EQ(out.find("orvantel-helper.service:"), std::string::npos) << out;
}

TEST_F(EcosystemInstall, LaunchdAgentNamesTheBinaryAndRestartsOnFailure) {
    auto plist = installed("/share/orvantel-helper/com.orvantel.helper.plist");
    ASSERT_TRUE(fs::exists(plist)) << output_;
    EXPECT_TRUE(fs::is_directory(installed("/var/log")));
    if (have("plutil")) {
        auto [status, out] = run("plutil -lint '" + plist.string() + "'");
        EXPECT_EQ(status, 0) << out;
    }
    if (!have("python3")) GTEST_SKIP() << "SKIPPED: python3 is not installed";
    auto [status, out] = run(
        "python3 -c 'import plistlib, sys, json; "
        "print(json.dumps(plistlib.load(open(sys.argv[1], \"rb\")), sort_keys=True))' '" +
        plist.string() + "'");
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(out, R"({"EnvironmentVariables": {"NO_COLOR": "1"}, "ExitTimeOut": 5, "KeepAlive": )"
                   R"({"SuccessfulExit": false}, "Label": "com.orvantel.helper", )"
                   R"("LimitLoadToSessionType": "Aqua", )"
                   R"("ProcessType": "Interactive", "ProgramArguments": [")" +
                       installed("/bin/orvantel-helper").string() +
                       R"("], "RunAtLoad": true, "StandardErrorPath": ")" +
                       installed("/var/log/orvantel-helper.log").string() +
                       R"(", "ThrottleInterval": 5})"
                       "\n");
}

// A packager stages with DESTDIR: the files land under the staging directory, and the paths
// inside them are the final ones.
TEST_F(EcosystemInstall, StagedInstallNamesTheFinalPaths) {
    TempHome stage{{.set_env = false}};
    auto const staged = stage.path().string();
    auto [status, out] = install("DESTDIR='" + staged + "'", "/opt/orvantel");
    ASSERT_EQ(status, 0) << out;
    EXPECT_TRUE(fs::exists(staged + "/opt/orvantel/bin/orvantel-helper"));
    auto unit = file_content(staged + "/opt/orvantel/share/systemd/user/orvantel-helper.service")
                    .value_or("");
    auto plist = file_content(staged + "/opt/orvantel/share/orvantel-helper/com.orvantel.helper.plist")
                     .value_or("");
    EXPECT_NE(unit.find("\nExecStart=/opt/orvantel/bin/orvantel-helper\n"), std::string::npos) << unit;
    EXPECT_NE(plist.find("<string>/opt/orvantel/bin/orvantel-helper</string>"), std::string::npos)
        << plist;
    EXPECT_EQ(unit.find(staged), std::string::npos);
    EXPECT_EQ(plist.find(staged), std::string::npos);
}

} // namespace
} // namespace orvantel_helper::testing

#include <csignal>

#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "support/native_fakes.hpp"
#include "support/process.hpp"

namespace orvantel_helper {
namespace {

using testing::request;
using testing::HelperProcess;
using testing::native_fakes::read_lines;
using testing::native_fakes::TempDir;
using testing::native_fakes::write_file;
using namespace std::chrono_literals;

// The helper binary started with a fake framework and a private home.
class NativeProcess : public ::testing::Test {
protected:
    HelperProcess::Env env_for(std::string const& lib) {
        return {{"ORVANTEL_BIND", "127.0.0.1:0"},
                {"NO_COLOR", "1"},
                {"ORVANTEL_HOME", (dir / "home").string()},
                {"ORVANTEL_CU_DYLIB", lib},
                {"FAKE_CU_CALLS_FILE", calls().string()},
                {"BACKGROUND_COMPUTER_USE_MANIFEST_PATH", (dir / "manifest.json").string()}};
    }
    std::filesystem::path calls() const { return dir / "calls"; }
    bool has_call(std::string const& line) {
        auto lines = read_lines(calls());
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    bool wait_for_call(std::string const& line) {
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!has_call(line)) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    TempDir dir;
};

TEST_F(NativeProcess, EventLoopEndsAndTheServerKeepsServing) {
    struct Case {
        std::string code;
        std::string line; // empty: no line about the loop
    };
    Case const cases[] = {{"0", ""},
                          {"3", "[helper] app event loop exited with code 3"},
                          {"-2", "[helper] app event loop exited with code -2"}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.code);
        std::filesystem::remove(calls());
        auto env = env_for(ORVANTEL_FAKE_CU_FULL);
        env["FAKE_CU_EVENT_LOOP_EXIT"] = c.code;
        HelperProcess helper(env);
        auto port = helper.wait_listening(30s);
        ASSERT_TRUE(port) << helper.output();
        ASSERT_TRUE(wait_for_call("event_loop_returned"));
        EXPECT_TRUE(has_call("run_event_loop main_thread"));
        if (!c.line.empty()) {
            EXPECT_TRUE(helper.wait_for_output(c.line, 30s)) << helper.output();
        }

        EXPECT_EQ(request(*port, "GET", "/health").status, 200u);
        auto state = request(*port, "GET", "/bcu/state");
        EXPECT_EQ(state.status, 200u);
        EXPECT_NE(state.body.find(R"("installed":true)"), std::string::npos) << state.body;
        EXPECT_EQ(helper.wait_exit(1s), std::nullopt);

        helper.signal(SIGTERM);
        EXPECT_EQ(helper.wait_exit(30s), 0);
        auto log = helper.output();
        EXPECT_NE(log.find("(native framework: loaded)"), std::string::npos) << log;
        EXPECT_NE(log.find(std::string("[helper] native framework loaded from ") + ORVANTEL_FAKE_CU_FULL),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("[helper] shutdown signal received"), std::string::npos) << log;
        if (c.line.empty()) {
            EXPECT_EQ(log.find("app event loop"), std::string::npos) << log;
        }
    }
}

TEST_F(NativeProcess, MissingEventLoopIsLogged) {
    HelperProcess helper(env_for(ORVANTEL_FAKE_CU_NO_EVENT_LOOP));
    auto port = helper.wait_listening(30s);
    ASSERT_TRUE(port) << helper.output();
    EXPECT_TRUE(helper.wait_for_output(
        "WARN orvantel_helper: [helper] app event loop unavailable: run_event_loop symbol missing: ",
        30s))
        << helper.output();
    EXPECT_NE(helper.output().find("orvantel_cu_run_event_loop"), std::string::npos);
    EXPECT_EQ(request(*port, "GET", "/health").status, 200u);
    helper.signal(SIGTERM);
    EXPECT_EQ(helper.wait_exit(30s), 0);
}

TEST_F(NativeProcess, ProcessExitsOnlyAfterTheEventLoopReturns) {
    auto env = env_for(ORVANTEL_FAKE_CU_FULL);
    env["FAKE_CU_EVENT_LOOP_WAIT_FILE"] = (dir / "quit").string();
    HelperProcess helper(env);
    auto port = helper.wait_listening(30s);
    ASSERT_TRUE(port) << helper.output();
    ASSERT_TRUE(wait_for_call("run_event_loop main_thread"));
    // The server answers on its own threads while the loop holds the main thread.
    EXPECT_EQ(request(*port, "GET", "/health").status, 200u);
    EXPECT_EQ(request(*port, "GET", "/permissions/state").status, 200u);

    helper.signal(SIGTERM);
    ASSERT_TRUE(helper.wait_for_output("[helper] shutdown signal received", 30s)) << helper.output();
    // The listener is closed at once, yet the process waits for the loop.
    EXPECT_ANY_THROW(request(*port, "GET", "/health"));
    EXPECT_EQ(helper.wait_exit(1s), std::nullopt);
    EXPECT_FALSE(has_call("event_loop_returned"));

    write_file(dir / "quit", "");
    EXPECT_EQ(helper.wait_exit(30s), 0);
    EXPECT_TRUE(has_call("event_loop_returned"));
}

TEST_F(NativeProcess, UnloadableFrameworkFallsBackToTheStub) {
    write_file(dir / "bogus.dylib", "not a library");
    HelperProcess helper(env_for((dir / "bogus.dylib").string()));
    auto port = helper.wait_listening(30s);
    ASSERT_TRUE(port) << helper.output();
    auto install = request(*port, "POST", "/bcu/install");
    EXPECT_EQ(install.status, 503u);
    EXPECT_EQ(install.body, R"({"error":"native_runtime_unavailable","ok":false})");
    helper.signal(SIGTERM);
    EXPECT_EQ(helper.wait_exit(30s), 0);
    auto log = helper.output();
    EXPECT_NE(log.find("WARN orvantel_helper::native::framework_runtime: [helper] failed to load "
                       "native framework " + (dir / "bogus.dylib").string() + ": "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("(native framework: absent)"), std::string::npos) << log;
}

TEST_F(NativeProcess, MissingOverrideIsIgnoredSilently) {
    HelperProcess helper(env_for((dir / "missing.dylib").string()));
    auto port = helper.wait_listening(30s);
    ASSERT_TRUE(port) << helper.output();
    helper.signal(SIGTERM);
    EXPECT_EQ(helper.wait_exit(30s), 0);
    auto log = helper.output();
    EXPECT_NE(log.find("(native framework: absent)"), std::string::npos) << log;
    EXPECT_EQ(log.find("native framework "), std::string::npos) << log;
    EXPECT_EQ(log.find("WARN"), std::string::npos) << log;
}

} // namespace
} // namespace orvantel_helper

/*
 * Runs the real helper binary in a private temp home, with a fake native framework picked by
 * ORVANTEL_CU_DYLIB, and checks how the process copes with that framework's event loop. The loop
 * may return with a code, be missing, or keep running through SIGTERM; the library may also fail
 * to load or not exist. The fake records each call it gets as one line in the calls file, and the
 * fixture polls that file. Each test starts a DaemonProcess, waits for its port and probes HTTP
 * routes. It then sends SIGTERM and expects exit code 0 and certain log lines.
 */
#include <chrono>
#include <csignal>
#include <iostream>

#include <gtest/gtest.h>

#include "support/client.hpp"
#include "support/daemon_process.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace orvantel_helper {
namespace {

using testing::DaemonOptions;
using testing::DaemonProcess;
using testing::read_lines;
using testing::request;
using testing::write_file;
using namespace std::chrono_literals;

// The helper binary started with a fake framework and a private home.
class NativeProcess : public ::testing::Test {
protected:
    // The calls file and the manifest both sit inside the temp dir, so each test's fake writes and
    // reads only its own files.
    DaemonOptions options_for(std::string const& lib) {
        return {.home = dir / "home",
                .env = {{"ORVANTEL_CU_DYLIB", lib},
                        {"FAKE_CU_CALLS_FILE", calls().string()},
                        {"BACKGROUND_COMPUTER_USE_MANIFEST_PATH", (dir / "manifest.json").string()}}};
    }
    std::filesystem::path calls() const { return dir / "calls"; }
    // Rereads the whole file on every call and needs an exact whole-line match, so a longer line
    // that starts with `line` does not count.
    bool has_call(std::string const& line) {
        auto lines = read_lines(calls());
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    // Returns false after 30 s without a match; callers use ASSERT, so a timeout ends the test.
    bool wait_for_call(std::string const& line) {
        return testing::eventually([&] { return has_call(line); }, 30s);
    }

    testing::TempHome dir{{.set_env = false}};
};

TEST_F(NativeProcess, EventLoopEndsAndTheServerKeepsServing) {
    struct Case {
        std::string code;
        std::string line; // empty: no line about the loop
    };
    // Exit code 0 must leave no log line about the loop, while nonzero codes, negative ones
    // included, are logged with the code exactly as given.
    Case const cases[] = {{"0", ""},
                          {"3", "[helper] app event loop exited with code 3"},
                          {"-2", "[helper] app event loop exited with code -2"}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.code);
        // Clears the previous case's calls, or its "event_loop_returned" would satisfy the wait
        // below at once.
        std::filesystem::remove(calls());
        auto options = options_for(ORVANTEL_FAKE_CU_FULL);
        // The fake's loop returns this value, which must then show up in the expected log line.
        options.env["FAKE_CU_EVENT_LOOP_EXIT"] = c.code;
        DaemonProcess helper(options);
        auto port = helper.wait_listening(30s);
        ASSERT_TRUE(port) << helper.log();
        // Waits for the loop to return, so the checks below run after it has ended.
        ASSERT_TRUE(wait_for_call("event_loop_returned"));
        EXPECT_TRUE(has_call("run_event_loop main_thread"));
        if (!c.line.empty()) {
            EXPECT_TRUE(helper.wait_for_output(c.line, 30s)) << helper.log();
        }

        EXPECT_EQ(request(*port, "GET", "/health").status, 200u);
        auto state = request(*port, "GET", "/bcu/state");
        EXPECT_EQ(state.status, 200u);
        EXPECT_NE(state.body.find(R"("installed":true)"), std::string::npos) << state.body;
        // The process is still alive one second later, so the loop's return does not end it.
        EXPECT_EQ(helper.wait_exit(1s), std::nullopt);

        helper.signal(SIGTERM);
        EXPECT_EQ(helper.wait_exit(30s), 0);
        auto log = helper.log();
        EXPECT_NE(log.find("(native framework: loaded)"), std::string::npos) << log;
        EXPECT_NE(log.find(std::string("[helper] native framework loaded from ") + ORVANTEL_FAKE_CU_FULL),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("[helper] shutdown signal received"), std::string::npos) << log;
        if (c.line.empty()) {
            // For code 0, not even a partial mention of the loop may appear anywhere in the log.
            EXPECT_EQ(log.find("app event loop"), std::string::npos) << log;
        }
    }
}

TEST_F(NativeProcess, MissingEventLoopIsLogged) {
    DaemonProcess helper(options_for(ORVANTEL_FAKE_CU_NO_EVENT_LOOP));
    auto port = helper.wait_listening(30s);
    ASSERT_TRUE(port) << helper.log();
    EXPECT_TRUE(helper.wait_for_output(
        "WARN orvantel_helper: [helper] app event loop unavailable: run_event_loop symbol missing: ",
        30s))
        << helper.log();
    // The missing symbol's name must follow the warning prefix somewhere in the log.
    EXPECT_NE(helper.log().find("orvantel_cu_run_event_loop"), std::string::npos);
    EXPECT_EQ(request(*port, "GET", "/health").status, 200u);
    helper.signal(SIGTERM);
    EXPECT_EQ(helper.wait_exit(30s), 0);
}

// The framework decides whether its loop returns on a signal; the process does not wait for it
// longer than its grace (launchd would kill an agent that outlives its exit timeout).
TEST_F(NativeProcess, ASignalEndsTheProcessWhileTheEventLoopRuns) {
    auto options = options_for(ORVANTEL_FAKE_CU_FULL);
    // The fake's loop blocks waiting for this file, and nothing creates it, so the loop holds the
    // main thread until the process exits.
    options.env["FAKE_CU_EVENT_LOOP_WAIT_FILE"] = (dir / "quit").string(); // never written
    DaemonProcess helper(options);
    auto port = helper.wait_listening(30s);
    ASSERT_TRUE(port) << helper.log();
    ASSERT_TRUE(wait_for_call("run_event_loop main_thread"));
    // The server answers on its own threads while the loop holds the main thread.
    EXPECT_EQ(request(*port, "GET", "/health").status, 200u);
    EXPECT_EQ(request(*port, "GET", "/permissions/state").status, 200u);

    helper.signal(SIGTERM);
    // The clock starts after the signal is sent; the elapsed time is only printed, and no bound on
    // it is asserted.
    auto const signalled = std::chrono::steady_clock::now();
    EXPECT_EQ(helper.wait_exit(30s), 0) << helper.log();
    auto const took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - signalled);
    std::cout << "[ figures  ] exit " << took.count() << " ms after SIGTERM\n";
    // The loop never returned, so the exit came from the process's own shutdown path and not from
    // the loop ending.
    EXPECT_FALSE(has_call("event_loop_returned"));
    auto log = helper.log();
    EXPECT_NE(log.find("[helper] shutdown signal received"), std::string::npos) << log;
    EXPECT_NE(log.find("[helper] app event loop still running; exiting without it"),
              std::string::npos)
        << log;
}

// A framework call that must run on the main thread (showing the window) completes when the
// framework's loop has returned or is missing: the main thread then services the main run loop.
TEST_F(NativeProcess, CallsToTheMainThreadCompleteWithoutTheEventLoop) {
    struct Case {
        char const* name;
        char const* library;
    };
    Case const cases[] = {{"the loop returned", ORVANTEL_FAKE_CU_FULL},
                          {"no loop in the framework", ORVANTEL_FAKE_CU_NO_EVENT_LOOP}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(calls());
        auto options = options_for(c.library);
        options.env["FAKE_CU_WINDOW_ON_MAIN"] = "1";
        DaemonProcess helper(options);
        auto port = helper.wait_listening(30s);
        ASSERT_TRUE(port) << helper.log();
        // Only the full fake has a loop that returns, so only in that case is there a return to
        // wait for before the reveal.
        if (std::string(c.library) == ORVANTEL_FAKE_CU_FULL) {
            ASSERT_TRUE(wait_for_call("event_loop_returned"));
        }
        auto reveal = request(*port, "POST", "/reveal-helper");
        EXPECT_EQ(reveal.status, 200u) << reveal.body;
        EXPECT_TRUE(has_call("window_show main_thread"));
        // Had the main thread not serviced the call, the fake would have recorded a timeout rather
        // than a main-thread show.
        EXPECT_FALSE(has_call("window_show timed_out"));
        helper.signal(SIGTERM);
        EXPECT_EQ(helper.wait_exit(30s), 0) << helper.log();
    }
}

TEST_F(NativeProcess, UnloadableFrameworkFallsBackToTheStub) {
    // The file exists but holds plain text, so loading it fails. The daemon must still serve
    // requests, and calls that need the native runtime get a 503.
    write_file(dir / "bogus.dylib", "not a library");
    DaemonProcess helper(options_for((dir / "bogus.dylib").string()));
    auto port = helper.wait_listening(30s);
    ASSERT_TRUE(port) << helper.log();
    auto install = request(*port, "POST", "/bcu/install");
    EXPECT_EQ(install.status, 503u);
    EXPECT_EQ(install.body, R"({"error":"native_runtime_unavailable","ok":false})");
    helper.signal(SIGTERM);
    EXPECT_EQ(helper.wait_exit(30s), 0);
    auto log = helper.log();
    EXPECT_NE(log.find("WARN orvantel_helper::native::framework_runtime: [helper] failed to load "
                       "native framework " + (dir / "bogus.dylib").string() + ": "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("(native framework: absent)"), std::string::npos) << log;
}

TEST_F(NativeProcess, MissingOverrideIsIgnoredSilently) {
    // This path is never created. The log may say "absent", but never "native framework " with a
    // trailing space: the absent marker has a colon after "framework", so it does not match.
    DaemonProcess helper(options_for((dir / "missing.dylib").string()));
    auto port = helper.wait_listening(30s);
    ASSERT_TRUE(port) << helper.log();
    helper.signal(SIGTERM);
    EXPECT_EQ(helper.wait_exit(30s), 0);
    auto log = helper.log();
    EXPECT_NE(log.find("(native framework: absent)"), std::string::npos) << log;
    EXPECT_EQ(log.find("native framework "), std::string::npos) << log;
    // No loader warning (a build without the owner lookup warns of that, which is not this).
    EXPECT_EQ(log.find("WARN orvantel_helper::native"), std::string::npos) << log;
}

} // namespace
} // namespace orvantel_helper

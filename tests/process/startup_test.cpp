/*
 * Starts the helper binary as a child process in a scratch home and checks what it shows from
 * outside at start and stop. The tests check the exact start, listening and access log lines, exit
 * status 0 on SIGTERM or SIGINT even with a request half sent, the order of keys in JSON log
 * lines, how the log filter and JSON variables combine, and how a taken or malformed bind address
 * ends the process with status 1. Each test starts the helper, waits for it to serve, sends a
 * request, signals it, waits for exit, and only then reads the whole captured log, so every log
 * check also sees the lines written during shutdown.
 */
#include <csignal>
#include <regex>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/client.hpp"
#include "support/daemon_process.hpp"
#include "support/eventually.hpp"
#include "support/temp_home.hpp"

namespace orvantel_helper::testing {
namespace {

// Readiness comes from the socket rather than the log: each probe is a plain connect that is
// closed at once, and the result is true as soon as one connect succeeds.
bool wait_until_serving(std::uint16_t port) {
    return eventually([&] {
        int fd = open_raw(port);
        if (fd >= 0) ::close(fd);
        return fd >= 0;
    });
}

TEST(Startup, LogsStartsServesAndStopsOnSigterm) {
    TempHome home;
    DaemonProcess helper({.home = home.path()});
    auto port = helper.wait_listening();
    ASSERT_TRUE(port.has_value()) << helper.log();
    ASSERT_EQ(request(*port, "GET", "/health").status, 200u);
    helper.signal(SIGTERM);
    ASSERT_EQ(helper.wait_exit(), 0);
    auto out = helper.log();

    // The start line must begin the log line by line: a UTC timestamp with six fractional digits,
    // two spaces, the level, the target, then the version and the framework note.
    static std::regex const start(
        R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO orvantel_helper: \[helper\] )"
        R"(orvantel-helper 0\.1\.2 starting \(native framework: absent\)\n)");
    EXPECT_TRUE(std::regex_search(out, start)) << out;
    EXPECT_NE(out.find("INFO orvantel_helper: [helper] listening on 127.0.0.1:" +
                       std::to_string(*port) + "\n"),
              std::string::npos);
    // The duration may be whole or decimal, in any unit from ns to s, and "origin=-" stands for a
    // request that sent no Origin header.
    static std::regex const access(
        R"(INFO orvantel_helper: \[helper\] GET /health -> 200 \(\d+(\.\d+)?(ns|µs|ms|s)\) )"
        R"(origin=- peer=127\.0\.0\.1:\d+\n)");
    EXPECT_TRUE(std::regex_search(out, access)) << out;
    EXPECT_NE(out.find("[helper] shutdown signal received"), std::string::npos);
    EXPECT_LT(out.find("starting"), out.find("listening on"));
    // The captured log must hold no terminal colour escape sequences.
    EXPECT_EQ(out.find("\x1b["), std::string::npos);
}

TEST(Startup, SigtermWithARequestInFlightExitsAtOnce) {
    TempHome home;
    DaemonProcess helper({.home = home.path()});
    auto port = helper.wait_listening();
    ASSERT_TRUE(port.has_value()) << helper.log();
    int fd = open_raw(*port);
    ASSERT_GE(fd, 0);
    // Content-Length announces 100 bytes but only "{" is sent, so the server is left waiting for
    // the rest of the body when the signal arrives.
    ASSERT_TRUE(send_raw(fd, "POST /runs HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    helper.signal(SIGTERM);
    EXPECT_EQ(helper.wait_exit(std::chrono::seconds(5)), 0);
    ::close(fd);
}

TEST(Startup, SigintStopsItToo) {
    TempHome home;
    DaemonProcess helper({.home = home.path()});
    ASSERT_TRUE(helper.wait_listening().has_value()) << helper.log();
    helper.signal(SIGINT);
    EXPECT_EQ(helper.wait_exit(), 0);
}

TEST(Startup, JsonLines) {
    TempHome home;
    DaemonProcess helper({.home = home.path(), .env = {{"ORVANTEL_LOG_JSON", "1"}}});
    auto port = helper.wait_listening();
    ASSERT_TRUE(port.has_value()) << helper.log();
    request(*port, "GET", "/health", {{"Origin", "http://localhost:1"}});
    helper.signal(SIGTERM);
    ASSERT_EQ(helper.wait_exit(), 0);
    auto out = helper.log();
    auto first_line = out.substr(0, out.find('\n'));
    // ordered_json keeps keys in the order they appear in the line, so the comparison below checks
    // key order as well as which keys are present.
    auto line = nlohmann::ordered_json::parse(first_line);
    std::vector<std::string> keys;
    for (auto const& [k, v] : line.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "fields", "target"}));
    EXPECT_EQ(line["level"], "INFO");
    EXPECT_EQ(line["target"], "orvantel_helper");
    EXPECT_EQ(line["fields"]["message"],
              "[helper] orvantel-helper 0.1.2 starting (native framework: absent)");
    // The Origin value sent with the request appears verbatim in the access line, in contrast to
    // the "origin=-" of a request without one.
    EXPECT_NE(out.find("origin=http://localhost:1 peer="), std::string::npos);
}

// The filter and the line format, read from what a real request leaves in the log. The port is
// chosen here because the listening line itself may be filtered out.
TEST(Startup, LogFilterAndFormatVariables) {
    TempHome home;
    struct Case {
        std::optional<std::string> log, json;
        bool access_logged;
    };
    // None of these JSON values turns JSON output on: "true", "1 " with its trailing space, "01"
    // and "yes" all leave text lines, while the exact "1" in the JsonLines test does. With "warn"
    // the info-level access line is dropped, and "orvantel_helper=nonsense" still leaves it in the
    // log.
    Case const cases[] = {{"warn", std::nullopt, false},
                          {"orvantel_helper=nonsense", std::nullopt, true},
                          {"debug", "true", true},
                          {"info", "1 ", true},
                          {"orvantel_helper::routes=debug", "01", false},
                          {"orvantel_helper=info,orvantel_helper::routes=off", "yes", true}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.log.value_or("-") + " / " + c.json.value_or("-"));
        auto port = unused_port();
        DaemonProcess helper({.home = home.path(),
                              .bind = "127.0.0.1:" + std::to_string(port),
                              .env = {{"ORVANTEL_LOG", c.log}, {"ORVANTEL_LOG_JSON", c.json}}});
        ASSERT_TRUE(wait_until_serving(port));
        request(port, "GET", "/health");
        helper.signal(SIGTERM);
        ASSERT_EQ(helper.wait_exit(), 0);
        auto out = helper.log();
        EXPECT_EQ(out.find("GET /health -> 200") != std::string::npos, c.access_logged) << out;
        EXPECT_EQ(out.find("{\"timestamp\""), std::string::npos) << out; // text lines only
    }
}

TEST(Startup, SecondInstanceOnTheSamePortFails) {
    TempHome home;
    DaemonProcess first({.home = home.path()});
    auto port = first.wait_listening();
    ASSERT_TRUE(port.has_value());
    DaemonProcess second({.home = home.path(), .bind = "127.0.0.1:" + std::to_string(*port)});
    // The second process binds the first one's port explicitly, prints its start line, and must
    // exit with status 1, while the first one keeps answering.
    ASSERT_EQ(second.wait_exit(), 1);
    auto out = second.log();
    EXPECT_NE(out.find("starting (native framework: absent)"), std::string::npos);
    EXPECT_NE(out.find("\nError: Address already in use"), std::string::npos) << out;
    EXPECT_EQ(request(*port, "GET", "/health").status, 200u);
}

TEST(Startup, BindAddressForms) {
    TempHome home;
    struct Case {
        std::string bind;
        bool listens;
        std::string error;
    };
    Case const cases[] = {{"localhost:0", true, ""},
                          {"[::1]:0", true, ""},
                          {"", true, ""}, // the default address, unless something holds it
                          {"127.0.0.1", false, "Error: "},
                          {"localhost:notaport", false, "Error: "},
                          {"no-such-host.invalid:80", false, "Error: "}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.bind);
        DaemonProcess helper({.home = home.path(), .bind = c.bind});
        if (c.listens) {
            // Up means either that the listening line appeared or that the process already ended.
            // The empty bind may hit a default port that is already taken, so the check below
            // accepts either outcome for it.
            bool up = helper.wait_for_output("listening on") || helper.wait_exit().has_value();
            EXPECT_TRUE(up);
            if (c.bind.empty()) {
                auto out = helper.log();
                EXPECT_TRUE(out.find("listening on 127.0.0.1:7842") != std::string::npos ||
                            out.find("Error: ") != std::string::npos)
                    << out;
            } else if (c.bind.starts_with("[::1]") &&
                       helper.log().find("Cannot assign requested address") != std::string::npos) {
                // A machine without IPv6 loopback.
            } else {
                EXPECT_NE(helper.log().find("listening on"), std::string::npos) << helper.log();
            }
            helper.signal(SIGTERM);
            // The exit status is not checked here, because the empty-bind case may already have
            // exited with an error.
            helper.wait_exit();
        } else {
            EXPECT_EQ(helper.wait_exit(), 1);
            EXPECT_NE(helper.log().find(c.error), std::string::npos) << helper.log();
        }
    }
}

} // namespace
} // namespace orvantel_helper::testing

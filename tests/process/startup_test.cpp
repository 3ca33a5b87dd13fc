#include <csignal>
#include <regex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/http_client.hpp"
#include "support/process.hpp"

namespace orvantel_helper::testing {
namespace {

std::uint16_t free_port() {
    boost::asio::io_context context;
    boost::asio::ip::tcp::acceptor acceptor(
        context, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

bool wait_until_serving(std::uint16_t port) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        boost::asio::io_context context;
        boost::asio::ip::tcp::socket socket(context);
        boost::system::error_code ec;
        socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
        if (!ec) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

HelperProcess::Env base_env(TempDir const& home) {
    return {{"ORVANTEL_BIND", "127.0.0.1:0"},
            {"ORVANTEL_HOME", home.path()},
            {"NO_COLOR", "1"},
            {"ORVANTEL_LOG", std::nullopt},
            {"ORVANTEL_LOG_JSON", std::nullopt},
            {"ORVANTEL_CU_DYLIB", std::nullopt}};
}

TEST(Startup, LogsStartsServesAndStopsOnSigterm) {
    TempDir home;
    HelperProcess helper(base_env(home));
    auto port = helper.wait_listening();
    ASSERT_TRUE(port.has_value()) << helper.output();
    ASSERT_EQ(request(*port, "GET", "/health").status, 200u);
    helper.signal(SIGTERM);
    ASSERT_EQ(helper.wait_exit(), 0);
    auto out = helper.output();

    static std::regex const start(
        R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO orvantel_helper: \[helper\] )"
        R"(orvantel-helper 0\.1\.2 starting \(native framework: absent\)\n)");
    EXPECT_TRUE(std::regex_search(out, start)) << out;
    EXPECT_NE(out.find("INFO orvantel_helper: [helper] listening on 127.0.0.1:" +
                       std::to_string(*port) + "\n"),
              std::string::npos);
    static std::regex const access(
        R"(INFO orvantel_helper: \[helper\] GET /health -> 200 \(\d+(\.\d+)?(ns|µs|ms|s)\) )"
        R"(origin=- peer=127\.0\.0\.1:\d+\n)");
    EXPECT_TRUE(std::regex_search(out, access)) << out;
    EXPECT_NE(out.find("[helper] shutdown signal received"), std::string::npos);
    EXPECT_LT(out.find("starting"), out.find("listening on"));
    EXPECT_EQ(out.find("\x1b["), std::string::npos);
}

TEST(Startup, SigtermWithARequestInFlightExitsAtOnce) {
    TempDir home;
    HelperProcess helper(base_env(home));
    auto port = helper.wait_listening();
    ASSERT_TRUE(port.has_value()) << helper.output();
    boost::asio::io_context context;
    boost::asio::ip::tcp::socket socket(context);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), *port});
    std::string half = "POST /runs HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{";
    boost::asio::write(socket, boost::asio::buffer(half));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    helper.signal(SIGTERM);
    EXPECT_EQ(helper.wait_exit(std::chrono::seconds(5)), 0);
}

TEST(Startup, SigintStopsItToo) {
    TempDir home;
    HelperProcess helper(base_env(home));
    ASSERT_TRUE(helper.wait_listening().has_value()) << helper.output();
    helper.signal(SIGINT);
    EXPECT_EQ(helper.wait_exit(), 0);
}

TEST(Startup, JsonLines) {
    TempDir home;
    auto env = base_env(home);
    env["ORVANTEL_LOG_JSON"] = "1";
    HelperProcess helper(env);
    auto port = helper.wait_listening();
    ASSERT_TRUE(port.has_value()) << helper.output();
    request(*port, "GET", "/health", {{"Origin", "http://localhost:1"}});
    helper.signal(SIGTERM);
    ASSERT_EQ(helper.wait_exit(), 0);
    auto out = helper.output();
    auto first_line = out.substr(0, out.find('\n'));
    auto line = nlohmann::ordered_json::parse(first_line);
    std::vector<std::string> keys;
    for (auto const& [k, v] : line.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "fields", "target"}));
    EXPECT_EQ(line["level"], "INFO");
    EXPECT_EQ(line["target"], "orvantel_helper");
    EXPECT_EQ(line["fields"]["message"],
              "[helper] orvantel-helper 0.1.2 starting (native framework: absent)");
    EXPECT_NE(out.find("origin=http://localhost:1 peer="), std::string::npos);
}

// The filter and the line format, read from what a real request leaves in the log. The port is
// chosen here because the listening line itself may be filtered out.
TEST(Startup, LogFilterAndFormatVariables) {
    TempDir home;
    struct Case {
        std::optional<std::string> log, json;
        bool access_logged;
    };
    Case const cases[] = {{"warn", std::nullopt, false},
                          {"orvantel_helper=nonsense", std::nullopt, true},
                          {"debug", "true", true},
                          {"info", "1 ", true},
                          {"orvantel_helper::routes=debug", "01", false},
                          {"orvantel_helper=info,orvantel_helper::routes=off", "yes", true}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.log.value_or("-") + " / " + c.json.value_or("-"));
        auto port = free_port();
        auto env = base_env(home);
        env["ORVANTEL_LOG"] = c.log;
        env["ORVANTEL_LOG_JSON"] = c.json;
        env["ORVANTEL_BIND"] = "127.0.0.1:" + std::to_string(port);
        HelperProcess helper(env);
        ASSERT_TRUE(wait_until_serving(port));
        request(port, "GET", "/health");
        helper.signal(SIGTERM);
        ASSERT_EQ(helper.wait_exit(), 0);
        auto out = helper.output();
        EXPECT_EQ(out.find("GET /health -> 200") != std::string::npos, c.access_logged) << out;
        EXPECT_EQ(out.find("{\"timestamp\""), std::string::npos) << out; // text lines only
    }
}

TEST(Startup, SecondInstanceOnTheSamePortFails) {
    TempDir home;
    HelperProcess first(base_env(home));
    auto port = first.wait_listening();
    ASSERT_TRUE(port.has_value());
    auto env = base_env(home);
    env["ORVANTEL_BIND"] = "127.0.0.1:" + std::to_string(*port);
    HelperProcess second(env);
    ASSERT_EQ(second.wait_exit(), 1);
    auto out = second.output();
    EXPECT_NE(out.find("starting (native framework: absent)"), std::string::npos);
    EXPECT_NE(out.find("\nError: Address already in use"), std::string::npos) << out;
    EXPECT_EQ(request(*port, "GET", "/health").status, 200u);
}

TEST(Startup, BindAddressForms) {
    TempDir home;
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
        auto env = base_env(home);
        env["ORVANTEL_BIND"] = c.bind;
        HelperProcess helper(env);
        if (c.listens) {
            bool up = helper.wait_for_output("listening on") || helper.wait_exit().has_value();
            EXPECT_TRUE(up);
            if (c.bind.empty()) {
                auto out = helper.output();
                EXPECT_TRUE(out.find("listening on 127.0.0.1:7842") != std::string::npos ||
                            out.find("Error: ") != std::string::npos)
                    << out;
            } else if (c.bind.starts_with("[::1]") &&
                       helper.output().find("Cannot assign requested address") != std::string::npos) {
                // A machine without IPv6 loopback.
            } else {
                EXPECT_NE(helper.output().find("listening on"), std::string::npos) << helper.output();
            }
            helper.signal(SIGTERM);
            helper.wait_exit();
        } else {
            EXPECT_EQ(helper.wait_exit(), 1);
            EXPECT_NE(helper.output().find(c.error), std::string::npos) << helper.output();
        }
    }
}

} // namespace
} // namespace orvantel_helper::testing

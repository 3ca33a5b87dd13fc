// A local flood is bounded: through the real server on its port, with the limits shortened and
// shrunk through its options. A head must arrive within its time limit and a body within its own
// (time spent waiting for the body budget not counted); at the connection cap a newcomer closes
// the connection idle longest, and is refused when every connection's head is complete; bodies
// past the allowance wait for the budget.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/client.hpp"
#include "support/temp_home.hpp"
#include "support/test_server.hpp"

namespace orvantel_helper {
namespace {

using namespace std::chrono_literals;
using testing::closed_by_peer;
using testing::open_raw;
using testing::read_raw_until;
using testing::send_raw;

// Closes the raw sockets a test opened.
struct Sockets {
    std::vector<int> fds;
    int open(std::uint16_t port) {
        int fd = open_raw(port);
        if (fd >= 0) fds.push_back(fd);
        return fd;
    }
    ~Sockets() {
        for (int fd : fds) ::close(fd);
    }
};

std::string post_head(std::size_t length) {
    return "POST /runs HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           "Content-Length: " +
           std::to_string(length) + "\r\n\r\n";
}

// A JSON body of exactly `length` bytes that POST /runs refuses only after reading it whole.
std::string json_body(std::size_t length) {
    std::string body = R"({"skill_id":"s","pad":")";
    body.append(length - body.size() - 2, 'x');
    body += "\"}";
    return body;
}

TEST(FloodLimits, AHeadAndABodyMustArriveInTime) {
    testing::TempHome home;
    testing::TestServerOptions options;
    options.limits.head_time = 300ms;
    options.limits.body_time = 300ms;
    testing::TestServer server(testing::stub_state(), options);
    Sockets s;

    int idle = s.open(server.port());
    int slow_head = s.open(server.port());
    int slow_body = s.open(server.port());
    ASSERT_TRUE(send_raw(slow_head, "GET /health HTTP/1.1\r\nHost: 127"));
    ASSERT_TRUE(send_raw(slow_body, post_head(100) + "{\"skill_id\""));
    auto const started = std::chrono::steady_clock::now();
    EXPECT_TRUE(closed_by_peer(slow_head, 5s));
    EXPECT_TRUE(closed_by_peer(slow_body, 5s));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
    // A connection idle between requests has no time limit, and still works afterwards.
    EXPECT_FALSE(closed_by_peer(idle, 200ms));
    ASSERT_TRUE(send_raw(idle, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_NE(read_raw_until(idle, "\"ok\":true", 5s).find("200 OK"), std::string::npos);
}

TEST(FloodLimits, AtTheCapTheLongestIdleConnectionMakesRoom) {
    testing::TempHome home;
    testing::TestServerOptions options;
    options.limits.max_connections = 4;
    testing::TestServer server(testing::stub_state(), options);
    Sockets s;
    std::vector<int> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(s.open(server.port()));
        // Each answered once, so all four are known to the server, in this order.
        ASSERT_TRUE(send_raw(held.back(), "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        ASSERT_NE(read_raw_until(held.back(), "\"ok\":true", 5s).find("200 OK"), std::string::npos);
        std::this_thread::sleep_for(5ms);
    }
    auto answer = testing::request(server.port(), "GET", "/health");
    EXPECT_EQ(answer.status, 200);
    EXPECT_TRUE(closed_by_peer(held[0], 5s)) << "the connection idle longest";
    for (int i = 1; i < 4; ++i) EXPECT_FALSE(closed_by_peer(held[i], 100ms)) << i;
}

TEST(FloodLimits, AConnectionWhoseHeadIsCompleteIsNeverClosedForANewcomer) {
    testing::TempHome home;
    testing::TestServerOptions options;
    options.limits.max_connections = 3;
    testing::TestServer server(testing::stub_state(), options);
    Sockets s;
    std::vector<int> busy;
    for (int i = 0; i < 3; ++i) {
        busy.push_back(s.open(server.port()));
        ASSERT_TRUE(send_raw(busy.back(), post_head(200))); // the body is still to come
    }
    std::this_thread::sleep_for(100ms);
    // The newcomer is refused: closed without an answer.
    int late = s.open(server.port());
    (void)send_raw(late, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"); // may find it closed
    EXPECT_EQ(read_raw_until(late, "\r\n\r\n", 2s), "");
    // The busy ones are served once their bodies come.
    for (int fd : busy) {
        ASSERT_TRUE(send_raw(fd, json_body(200)));
        EXPECT_NE(read_raw_until(fd, "\r\n\r\n", 5s).find("HTTP/1.1 "), std::string::npos);
    }
}

TEST(FloodLimits, BodiesPastTheAllowanceWaitForTheBudgetWithoutTimingOut) {
    testing::TempHome home;
    testing::TestServerOptions options;
    options.limits.body_budget = 256 * 1024;
    options.limits.body_allowance = 64 * 1024;
    options.limits.body_time = 400ms;
    testing::TestServer server(testing::stub_state(), options);
    Sockets s;
    // a takes 236 KiB of the 256 KiB budget and stalls; b, needing 136 KiB, waits for a, then
    // stalls too; c waits for b with its whole body sent. Each stalled body times out in turn.
    int a = s.open(server.port());
    ASSERT_TRUE(send_raw(a, post_head(300 * 1024) + json_body(300 * 1024).substr(0, 1000)));
    std::this_thread::sleep_for(50ms);
    int b = s.open(server.port());
    ASSERT_TRUE(send_raw(b, post_head(200 * 1024) + json_body(200 * 1024).substr(0, 1000)));
    std::this_thread::sleep_for(50ms);
    int c = s.open(server.port());
    auto const c_sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(send_raw(c, post_head(200 * 1024) + json_body(200 * 1024)));
    // A body within the allowance never waits.
    auto small = testing::request_json(server.port(), "POST", "/runs", R"({"skill_id":"s"})");
    EXPECT_EQ(small.status, 200);
    // c waited for two time limits' worth and was not timed out: its wait does not count.
    EXPECT_NE(read_raw_until(c, "\r\n\r\n", 5s).find("HTTP/1.1 200"), std::string::npos);
    EXPECT_GE(std::chrono::steady_clock::now() - c_sent, 600ms);
    EXPECT_TRUE(closed_by_peer(a, 5s));
    EXPECT_TRUE(closed_by_peer(b, 5s));
}

} // namespace
} // namespace orvantel_helper

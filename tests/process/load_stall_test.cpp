// Connections that send half a request and stall hold nothing up: /health keeps answering others
// while a thousand of them wait, the stalled requests are still served once they are completed,
// and SIGTERM under such load ends the daemon promptly with status 0.
#include <atomic>
#include <chrono>
#include <csignal>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/client.hpp"
#include "support/daemon_process.hpp"
#include "support/eventually.hpp"
#include "support/process_figures.hpp"
#include "support/temp_home.hpp"

namespace orvantel_helper {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Requests cut off at various points, and what completes each of them.
struct Stall {
    std::string first_half;
    std::string second_half;
    unsigned status; // once completed
};

std::vector<Stall> const stalls = {
    {"GET /health HTTP/1.1\r\nHo", "st: 127.0.0.1\r\n\r\n", 200},
    {"POST /runs HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
     "Content-Length: 16\r\n\r\n{\"skill",
     "_id\":\"s\"}", 200},
    {"PUT /ai-gateway/settings HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
     "Transfer-Encoding: chunked\r\n\r\n2\r\n{}",
     "\r\n0\r\n\r\n", 200},
    {"", "GET /pair-status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200}, // connected, silent
};

// Connections opened in batches, each batch only once the daemon holds the previous one: a
// burst beyond the listen backlog (128) would leave connections in the kernel, not the daemon.
class StalledConnections {
public:
    StalledConnections(std::uint16_t port, pid_t daemon, std::size_t count) {
        auto const base = testing::open_descriptor_count(daemon);
        for (std::size_t i = 0; i < count; ++i) {
            int fd = testing::open_raw(port);
            if (fd < 0) break;
            fds_.push_back(fd);
            testing::send_raw(fd, stalls[i % stalls.size()].first_half);
            if (fds_.size() % 50 == 0 || fds_.size() == count)
                held_ = testing::eventually([&] {
                    return testing::open_descriptor_count(daemon) >= base + fds_.size();
                });
        }
    }
    // The daemon held every connection at the end.
    bool held() const { return held_; }
    ~StalledConnections() {
        for (int fd : fds_) ::close(fd);
    }
    std::vector<int> const& fds() const { return fds_; }

private:
    std::vector<int> fds_;
    bool held_ = false;
};

testing::DaemonProcess start(testing::TempHome const& home) {
    return testing::DaemonProcess({.home = home.path()});
}

TEST(LoadStall, AThousandHalfRequestsDoNotDelayHealthForOthers) {
    ASSERT_GE(testing::raise_open_file_limit(4096), 1500u) << "cannot hold a thousand connections";
    testing::TempHome home{{.set_env = false, .create = false, .in_memory = true}};
    testing::DaemonProcess daemon = start(home);
    auto port = daemon.wait_listening();
    ASSERT_TRUE(port) << daemon.log();

    StalledConnections stalled(*port, daemon.pid(), 1000);
    ASSERT_EQ(stalled.fds().size(), 1000u);
    ASSERT_TRUE(stalled.held()) << "the daemon did not take every connection";

    // Others are served as usual meanwhile, from many threads at once.
    std::atomic<int> answered{0}, late{0}, wrong{0};
    Clock::duration slowest{};
    std::mutex slowest_mutex;
    std::vector<std::thread> others;
    for (int t = 0; t < 8; ++t)
        others.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                auto begin = Clock::now();
                auto res = testing::request(*port, "GET", "/health");
                auto took = Clock::now() - begin;
                if (res.status != 200) ++wrong;
                else ++answered;
                if (took > 2s) ++late;
                std::lock_guard lock(slowest_mutex);
                slowest = std::max(slowest, took);
            }
        });
    for (auto& t : others) t.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(late, 0) << "/health took longer than 2 s while others stalled";

    // Nothing timed the stalled requests out: completed now, each is answered.
    int served = 0;
    for (std::size_t i = 0; i < stalled.fds().size(); i += 10) {
        auto const& stall = stalls[i % stalls.size()];
        int fd = stalled.fds()[i];
        ASSERT_TRUE(testing::send_raw(fd, stall.second_half)) << i;
        auto answer = testing::read_raw_until(fd, "\r\n\r\n", 20s);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::to_string(stall.status)))
            << "stall " << i % stalls.size() << ": " << answer;
        ++served;
    }
    std::cout << "[ figures  ] " << answered << " /health answers beside 1000 stalled connections, "
              << "slowest " << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()
              << " ms; " << served << " stalled requests completed and served\n";
}

TEST(LoadStall, SigtermUnderLoadExitsZeroPromptly) {
    ASSERT_GE(testing::raise_open_file_limit(4096), 1500u) << "cannot hold a thousand connections";
    testing::TempHome home{{.set_env = false, .create = false, .in_memory = true}};
    testing::DaemonProcess daemon = start(home);
    auto port = daemon.wait_listening();
    ASSERT_TRUE(port) << daemon.log();

    StalledConnections stalled(*port, daemon.pid(), 1000);
    ASSERT_TRUE(stalled.held()) << "the daemon did not take every connection";
    // Open event streams on a running run.
    auto created =
        testing::request_json(*port, "POST", "/runs", R"({"skill_id":"s","run_id":"run-term"})");
    ASSERT_EQ(created.status, 200u);
    std::vector<int> streams;
    for (int i = 0; i < 100; ++i) {
        int fd = testing::open_raw(*port);
        ASSERT_GE(fd, 0);
        testing::send_raw(fd, "GET /runs/run-term/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        streams.push_back(fd);
    }
    for (int fd : streams)
        ASSERT_NE(testing::read_raw_until(fd, "\r\n\r\n", 20s).find("200 OK"), std::string::npos);

    // And requests of every weight in flight.
    std::atomic<bool> stop{false};
    std::atomic<int> busy_requests{0};
    std::vector<std::thread> busy;
    for (int t = 0; t < 4; ++t)
        busy.emplace_back([&, t] {
            while (!stop) {
                auto res = t % 2 == 0 ? testing::request(*port, "GET", "/health")
                                      : testing::request_json(*port, "PUT", "/ai-gateway/settings",
                                                              R"({"account_id":"a"})");
                if (res.status == 0) break; // the daemon is gone
                ++busy_requests;
            }
        });
    ASSERT_TRUE(testing::eventually([&] { return busy_requests > 50; }, 30s));

    auto const signalled = Clock::now();
    daemon.signal(SIGTERM);
    auto status = daemon.wait_exit(10s);
    auto const took = Clock::now() - signalled;
    stop = true;
    for (auto& t : busy) t.join();
    EXPECT_EQ(status, 0) << daemon.log().substr(0, 4000);
    EXPECT_NE(daemon.log().find("[helper] shutdown signal received"), std::string::npos);
    // The open streams were cut, not left hanging.
    for (int fd : streams) {
        EXPECT_TRUE(testing::closed_by_peer(fd, 10s));
        ::close(fd);
    }
    std::cout << "[ figures  ] exit " << status.value_or(-1) << " "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
              << " ms after SIGTERM, with 1000 stalled connections, 100 open streams and "
              << busy_requests << " requests served during the load\n";
}

} // namespace
} // namespace orvantel_helper

// The daemon survives what it inherits: a standard error whose reader has gone, and a soft limit
// on open files far below what a thousand keep-alive connections need.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/client.hpp"
#include "support/daemon_process.hpp"
#include "support/eventually.hpp"
#include "support/fake_nested_runtime.hpp"
#include "support/files.hpp"
#include "support/process_figures.hpp"
#include "support/temp_home.hpp"

#include "support/fake_cloud.hpp"

extern char** environ;

namespace orvantel_helper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The daemon with its standard error on a pipe the test holds, so the test can drop the read end
// once the listening line has come through.
class PipedDaemon {
public:
    explicit PipedDaemon(fs::path const& home) {
        std::vector<std::string> entries;
        for (char** e = environ; *e != nullptr; ++e)
            if (!std::string_view(*e).starts_with("ORVANTEL_")) entries.emplace_back(*e);
        entries.push_back("ORVANTEL_HOME=" + home.string());
        entries.push_back("ORVANTEL_BIND=127.0.0.1:0");
        entries.push_back("ORVANTEL_LOG=info");
        entries.push_back("NO_COLOR=1");
        std::vector<char*> envp;
        for (auto& entry : entries) envp.push_back(entry.data());
        envp.push_back(nullptr);

        int fds[2];
        // Set up before the fork, so only the child's exec closes its end.
        if (::pipe(fds) != 0) std::abort();
        ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
        ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
        std::string binary = ORVANTEL_HELPER_BINARY;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[1], STDERR_FILENO); // the copy does not close on exec
            char* argv[] = {binary.data(), nullptr};
            ::execve(binary.c_str(), argv, envp.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        reader_ = fds[0];
    }
    ~PipedDaemon() {
        close_reader();
        if (!status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    PipedDaemon(PipedDaemon const&) = delete;
    PipedDaemon& operator=(PipedDaemon const&) = delete;

    // Reads standard error up to the end of the listening line; its port.
    std::optional<std::uint16_t> wait_listening() {
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto at = output_.find("listening on ");
            auto end = output_.find('\n', at);
            if (at != std::string::npos && end != std::string::npos) {
                auto colon = output_.rfind(':', end);
                return static_cast<std::uint16_t>(
                    std::stoi(output_.substr(colon + 1, end - colon - 1)));
            }
            pollfd pfd{reader_, POLLIN, 0};
            if (::poll(&pfd, 1, 100) <= 0) continue;
            char buffer[4096];
            auto n = ::read(reader_, buffer, sizeof buffer);
            if (n <= 0) break;
            output_.append(buffer, static_cast<std::size_t>(n));
        }
        return std::nullopt;
    }

    void close_reader() {
        if (reader_ >= 0) ::close(reader_);
        reader_ = -1;
    }

    pid_t pid() const { return pid_; }
    std::string const& output() const { return output_; }

    // The exit status (128 + signal number after a signal), or nothing within the time.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
        testing::eventually(
            [this] {
                int status = 0;
                if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return true;
            },
            timeout);
        return status_;
    }

private:
    pid_t pid_ = -1;
    int reader_ = -1;
    std::string output_;
    std::optional<int> status_;
};

// Every later log line meets EPIPE (the pipe has no reader); each is dropped and the request that
// wrote it is answered all the same, as is the signal that ends the daemon.
TEST(FaultEnvironment, RequestsAreAnsweredAfterTheLogReaderHasGone) {
    testing::TempHome scratch{{.set_env = false}};
    PipedDaemon daemon(scratch.path() / "home");
    auto port = daemon.wait_listening();
    ASSERT_TRUE(port) << daemon.output();
    daemon.close_reader();

    struct Call {
        std::string method, target, body;
        unsigned status;
    };
    std::vector<Call> const calls = {
        {"GET", "/health", "", 200},
        {"GET", "/pair-status", "", 200},
        {"POST", "/runs", R"({"skill_id":"s"})", 200},
        {"GET", "/no-such-route", "", 404},
        {"PUT", "/ai-gateway/settings", R"({"account_id":"a"})", 200}, // a write, and its log lines
        {"GET", "/health", "", 200},
    };
    for (int round = 0; round < 3; ++round) {
        for (auto const& c : calls) {
            SCOPED_TRACE(c.method + " " + c.target);
            auto res = testing::request_json(*port, c.method, c.target, c.body);
            ASSERT_EQ(res.status, c.status) << res.body;
        }
    }

    ::kill(daemon.pid(), SIGTERM);
    EXPECT_EQ(daemon.wait_exit(20s), 0);
}

// Descriptors the test holds open; closed together at the end.
struct Sockets {
    std::vector<int> fds;
    ~Sockets() {
        for (int fd : fds) ::close(fd);
    }
};

// Soft and hard "Max open files" of a running process.
std::optional<std::pair<std::string, std::string>> open_file_limits(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("Max open files")) continue;
        std::istringstream fields(line.substr(std::string_view("Max open files").size()));
        std::string soft, hard;
        if (fields >> soft >> hard) return std::pair{soft, hard};
    }
    return std::nullopt;
}

bool health_ok(int fd) {
    static constexpr std::string_view request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (!testing::send_raw(fd, request)) return false;
    auto answer = testing::read_raw_until(fd, "}", 10s); // the body is one JSON object
    return answer.starts_with("HTTP/1.1 200 ") && answer.ends_with("}");
}

// Started with a soft limit of 256 (the limit of many login shells and service managers), the
// daemon raises it to the hard limit: a thousand keep-alive connections are all served at once,
// and beyond 1,024 descriptors the calls it makes itself through the HTTP client (the nested
// runtime, the cloud's pairing exchange) still work.
TEST(FaultEnvironment, AThousandConnectionsFromASoftLimitOf256) {
    constexpr std::size_t kept = 1000, more = 100;
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_max < 4096) {
        rlimit raised{4096, 4096}; // needs privilege
        if (::setrlimit(RLIMIT_NOFILE, &raised) != 0)
            GTEST_SKIP() << "the hard limit on open files is " << own.rlim_max << ", 4096 needed";
        own = raised;
    }
    ASSERT_GE(testing::raise_open_file_limit(4096), 2048u);

    testing::TempHome dir{{.set_env = false}}; // private to the user, as the manifest's must be
    testing::FakeNestedRuntime nested;
    nested.write_manifest(dir.root() / "manifest.json");
    testing::FakeCloud cloud;
    cloud.script({200, R"({"token":"pairing-token-from-the-cloud"})"});

    std::optional<testing::DaemonProcess> daemon;
    {
        // The child inherits the limit it is forked with.
        rlimit low{256, own.rlim_max};
        rlimit restore{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &restore), 0);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        daemon.emplace(testing::DaemonOptions{
            .home = dir.path(),
            .env = {{"ORVANTEL_API_URL", cloud.base_url()},
                    {"ORVANTEL_CU_DYLIB", ORVANTEL_FAKE_CU_FULL},
                    {"BACKGROUND_COMPUTER_USE_MANIFEST_PATH", (dir.root() / "manifest.json").string()}}});
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &restore), 0);
    }
    auto port = daemon->wait_listening();
    ASSERT_TRUE(port) << daemon->log();
    // Another process's limits are read from /proc, which only Linux has; the connections below
    // show the raised limit everywhere.
    auto limits = open_file_limits(daemon->pid());
    ASSERT_TRUE(limits || !std::filesystem::exists("/proc/self/limits"));
    if (limits) {
        EXPECT_EQ(limits->first, std::to_string(own.rlim_max)) << "soft limit";
        EXPECT_EQ(limits->second, std::to_string(own.rlim_max)) << "hard limit";
    }

    Sockets sockets;
    for (std::size_t i = 0; i < kept; ++i) {
        int fd = testing::open_raw(*port);
        ASSERT_GE(fd, 0) << "connection " << i;
        sockets.fds.push_back(fd);
        ASSERT_TRUE(health_ok(fd)) << "connection " << i << "\n" << daemon->log();
    }
    // Every one of them is still open and served, side by side.
    for (std::size_t i = 0; i < kept; ++i)
        ASSERT_TRUE(health_ok(sockets.fds[i])) << "connection " << i << ", second request";
    for (std::size_t i = 0; i < more; ++i) {
        int fd = testing::open_raw(*port);
        ASSERT_GE(fd, 0);
        sockets.fds.push_back(fd);
        ASSERT_TRUE(health_ok(fd)) << "connection " << kept + i;
    }
    EXPECT_GT(testing::open_descriptor_count(daemon->pid()), kept + more);

    // The client's sockets now lie above 1,024, beyond what select() can wait on.
    auto proxied = testing::request_json(*port, "POST", "/v1/echo", R"({"x":1})");
    EXPECT_EQ(proxied.status, 200u) << proxied.body << "\n" << daemon->log();
    EXPECT_NE(proxied.body.find(R"("target":"/v1/echo")"), std::string::npos) << proxied.body;
    EXPECT_EQ(nested.requests().size(), 1u);

    auto paired = testing::request_json(*port, "POST", "/pair", R"({"otc":"123456"})");
    EXPECT_EQ(paired.status, 200u) << paired.body << "\n" << daemon->log();
    EXPECT_NE(paired.body.find(R"("ok":true)"), std::string::npos) << paired.body;
    EXPECT_EQ(cloud.request_count(), 1u);

    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait_exit(20s), 0) << daemon->log();
}

} // namespace
} // namespace orvantel_helper

// The sender check from outside, through the real binary: forged origins from a real
// non-loopback peer are refused by every guarded endpoint and change nothing, and a run's stream
// token admits that run only. Every route against every kind of sender (cross-site pages, rebound
// Host names, non-loopback peers, tokens) is checked in memory by the route table's test.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "util/platform.hpp"
#if ORVANTEL_LINUX_EXTRAS
#include <sched.h>
#endif

#include <gtest/gtest.h>

#include "support/client.hpp"
#include "support/daemon_process.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

#include "util/random.hpp"

namespace orvantel_helper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Headers;
using testing::HttpResult;
using testing::RawRequest;

// Every endpoint that acts or tells something, with the body it reads.
struct Endpoint {
    std::string method;
    std::string path; // "{run}" is replaced by a registered run's id
    std::string json; // the JSON body of a route that reads one; empty otherwise
};

std::vector<Endpoint> const guarded = {
    {"POST", "/pair", R"({"otc":"123456"})"},
    {"POST", "/auth/start", ""},
    {"GET", "/state", ""},
    {"POST", "/bootstrap", ""},
    {"POST", "/runs", R"({"skill_id":"evil"})"},
    {"GET", "/runs/{run}", ""},
    {"DELETE", "/runs/{run}", ""},
    {"GET", "/runs/{run}/events", ""},
    {"GET", "/ai-gateway/settings", ""},
    {"PUT", "/ai-gateway/settings", R"({"account_id":"evil","cloudflare_api_token":"evil"})"},
    {"DELETE", "/ai-gateway/settings", ""},
    {"POST", "/ai-gateway/test", ""},
    {"GET", "/permissions/state", ""},
    {"POST", "/permissions/request", ""},
    {"POST", "/reveal-helper", ""},
    {"POST", "/show-drag-overlay", ""},
    {"GET", "/bcu/state", ""},
    {"POST", "/bcu/install", ""},
    {"POST", "/bcu/reveal", ""},
    {"POST", "/v1/go_to_url", R"({"url":"https://evil.example"})"},
    {"GET", "/v1/routes", ""},
    {"POST", "/v1/windows/focus", R"({"a":1})"},
};

// A paired helper with gateway settings, an API token and one running run with a log.
class Sender : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = scratch_.path();
        testing::write_file(home_ / "config.toml", "[ai_gateway]\naccount_id = \"acc-1\"\n");
        testing::write_file(home_ / "secrets" / "token", pairing_token_);
        testing::write_file(home_ / "secrets" / "ai-gateway-token", api_token_);
        testing::write_file(home_ / "logs" / "runs" / "run-victim.log", "secret log line\n");
    }

    void start(std::string const& bind = "127.0.0.1:0") {
        daemon_.emplace(testing::DaemonOptions{.home = home_, .bind = bind});
        auto port = daemon_->wait_listening();
        ASSERT_TRUE(port) << daemon_->log();
        port_ = *port;
    }

    HttpResult send(RawRequest request, std::string const& address = "127.0.0.1") {
        return testing::send_to(address, port_, request);
    }

    // A run registered by the helper's rightful user; its stream token.
    std::string create_run(std::string const& id) {
        auto res = send({"POST", "/runs",
                         {{"Host", "127.0.0.1"}, {"Content-Type", "application/json"}},
                         R"({"skill_id":"s","run_id":")" + id + R"("})"});
        EXPECT_EQ(res.status, 200u) << res.body;
        std::smatch m;
        EXPECT_TRUE(std::regex_search(res.body, m, std::regex(R"re("stream_token":"(st-[0-9a-f]{48})")re")));
        return m.size() > 1 ? m[1].str() : std::string();
    }

    // What an attack must not change: the files, the runs and the settings.
    std::string observable_state(std::string const& address = "127.0.0.1") {
        auto state = send({"GET", "/state", {{"Authorization", "Bearer " + pairing_token_}}},
                          address);
        std::string files;
        for (auto const& [path, content] : testing::snapshot_files(home_)) files += path + "=" + content + ";";
        return state.body + "|" + files;
    }

    RawRequest attack(Endpoint const& e, Headers headers, std::string const& content_type) {
        RawRequest r{e.method, std::regex_replace(e.path, std::regex("\\{run\\}"), "run-victim"),
                     std::move(headers), ""};
        bool const has_body = e.method == "POST" || e.method == "PUT";
        if (has_body) {
            r.body = e.json.empty() ? "x=1" : e.json;
            r.headers.emplace_back("Content-Type", content_type);
        }
        return r;
    }

    testing::TempHome scratch_{{.set_env = false}};
    fs::path home_;
    std::string const pairing_token_ = "pt-" + util::random_hex(24);
    std::string const api_token_ = "cf-" + util::random_hex(24);
    std::optional<testing::DaemonProcess> daemon_;
    std::uint16_t port_ = 0;
};

TEST_F(Sender, AStreamTokenAdmitsItsOwnRunOnly) {
    start();
    testing::write_file(home_ / "logs" / "runs" / "run-b.log", "b's log\n");
    auto const token_a = create_run("run-a");
    auto const token_b = create_run("run-b");
    ASSERT_NE(token_a, token_b);
    Headers const foreign = {{"Host", "127.0.0.1"}, {"Origin", "https://evil.example"}};

    std::string upper = token_b;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::vector<std::pair<std::string, std::string>> const wrong = {
        {"another run's token", token_a},
        {"truncated", token_b.substr(0, token_b.size() - 1)},
        {"extended", token_b + "0"},
        {"upper case", upper},
        {"padded", token_b + "%20"},
        {"the pairing token", pairing_token_},
        {"empty", ""},
    };
    for (auto const& [name, presented] : wrong) {
        SCOPED_TRACE(name);
        for (auto const* path : {"/runs/run-b/events", "/runs/run-b"}) {
            auto res = send({"GET", std::string(path) + "?token=" + presented, foreign});
            EXPECT_EQ(res.status, 401u) << path << " " << res.body;
        }
    }
    // The pairing token is no key to the event stream either.
    auto bearer = foreign;
    bearer.emplace_back("Authorization", "Bearer " + pairing_token_);
    EXPECT_EQ(send({"GET", "/runs/run-b/events", bearer}).status, 401u);

    // Its own token admits the run from anywhere.
    auto events = send({"GET", "/runs/run-b/events?token=" + token_b, foreign});
    EXPECT_EQ(events.status, 200u);
    auto log = send({"GET", "/runs/run-b?token=" + token_b, foreign});
    EXPECT_EQ(log.status, 200u);
    EXPECT_NE(log.body.find("b's log"), std::string::npos);
}

// A network namespace joined to this one by a veth pair, so requests can come from a peer that is
// not loopback. Set up with iproute2; unavailable (with the reason) where the kernel or the
// privileges forbid it.
class VethPeer {
public:
    VethPeer() {
        auto pid = static_cast<unsigned>(::getpid());
        name_ = "orvsec" + std::to_string(pid);
        host_if_ = "orvh" + std::to_string(pid);
        // A /30 of its own per process, so parallel runs do not meet.
        auto net = "10." + std::to_string(100 + (pid >> 14) % 100) + "." +
                   std::to_string((pid >> 6) % 256) + ".";
        auto base = (pid % 64) * 4;
        host_address_ = net + std::to_string(base + 1);
        peer_address_ = net + std::to_string(base + 2);
        std::string peer_if = "orvn" + std::to_string(pid);
        if (!ORVANTEL_LINUX_EXTRAS) {
            reason_ = "network namespaces are a Linux feature";
            return;
        }
        for (auto const& command :
             {"ip netns add " + name_,
              "ip link add " + host_if_ + " type veth peer name " + peer_if,
              "ip link set " + peer_if + " netns " + name_,
              "ip addr add " + host_address_ + "/30 dev " + host_if_,
              "ip link set " + host_if_ + " up",
              "ip netns exec " + name_ + " ip addr add " + peer_address_ + "/30 dev " + peer_if,
              "ip netns exec " + name_ + " ip link set " + peer_if + " up",
              "ip netns exec " + name_ + " ip link set lo up"}) {
            if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
                reason_ = "'" + command + "' failed (needs iproute2 and CAP_NET_ADMIN)";
                return;
            }
        }
        available_ = true;
    }
    ~VethPeer() {
        std::system(("ip link del " + host_if_ + " >/dev/null 2>&1").c_str());
        std::system(("ip netns del " + name_ + " >/dev/null 2>&1").c_str());
    }

    bool available() const { return available_; }
    std::string const& reason() const { return reason_; }
    std::string const& host_address() const { return host_address_; }
    std::string const& peer_address() const { return peer_address_; }

    // Runs `body` on a thread that has joined the namespace, so its sockets come from the peer
    // address.
    template <class F> void run_inside(F&& body) {
        std::thread thread([&] {
#if ORVANTEL_LINUX_EXTRAS
            int fd = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
            ::close(fd);
            body();
#else
            (void)body;
            FAIL() << "no network namespaces here";
#endif
        });
        thread.join();
    }

private:
    std::string name_, host_if_, host_address_, peer_address_, reason_;
    bool available_ = false;
};

TEST_F(Sender, AForgedOriginFromANonLoopbackPeerIsRefused) {
    VethPeer veth;
    if (!veth.available()) GTEST_SKIP() << "no network namespace here: " << veth.reason();
    start(veth.host_address() + ":0");
    auto const before = observable_state(veth.host_address());

    veth.run_inside([&] {
        std::vector<std::pair<std::string, Headers>> const forged = {
            {"trusted origin", {{"Host", "127.0.0.1"}, {"Origin", "http://localhost:5173"}}},
            {"web app origin", {{"Host", "localhost"}, {"Origin", "https://app.orvantel.com"}}},
            {"loopback Host, no Origin", {{"Host", "127.0.0.1:7842"}}},
            {"no Host, no Origin", {}},
        };
        for (auto const& [name, headers] : forged) {
            for (auto const& e : guarded) {
                SCOPED_TRACE(name + ": " + e.method + " " + e.path);
                auto request = attack(e, headers, "application/json");
                if (headers.empty()) request.version = "HTTP/1.0"; // may leave Host out
                auto res = send(request, veth.host_address());
                EXPECT_EQ(res.status, 401u) << res.body;
            }
        }
        // The pairing token is a credential wherever it comes from: the path is open.
        auto res = send({"GET", "/ai-gateway/settings",
                         {{"Host", "127.0.0.1"}, {"Authorization", "Bearer " + pairing_token_}}},
                        veth.host_address());
        EXPECT_EQ(res.status, 200u) << res.body;
    });
    EXPECT_EQ(observable_state(veth.host_address()), before);
    auto log = daemon_->log();
    EXPECT_NE(log.find("peer=" + veth.peer_address()), std::string::npos) << log;
}

} // namespace
} // namespace orvantel_helper

// Thousands of connections at once against the real daemon, mixing every endpoint, with event
// stream subscribers that connect, follow, or vanish while their runs are cancelled: no
// unexpected status, every subscriber that keeps up gets each event exactly once, and the
// daemon's private memory comes back to its level once the load is over.
#include <chrono>
#include <csignal>
#include <cstdint>
#include <deque>
#include <memory>
#include <algorithm>
#include <filesystem>
#include <iterator>
#include <map>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/client.hpp"
#include "support/daemon_process.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/process_figures.hpp"
#include "support/temp_home.hpp"

namespace orvantel_helper {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;
using testing::KeepAliveConnection;

constexpr auto use_tuple = net::as_tuple(net::use_awaitable);
constexpr std::string_view pairing_token = "load-pairing-token";
constexpr std::string_view cancelled_stream =
    "event: line\ndata: Run cancelled.\n\n"
    "event: done\ndata: "
    R"({"exit_code":null,"note":"Run cancelled by the user.","status":"cancelled","type":"done"})"
    "\n\n";

// One request of a load mix and the statuses it may get.
struct LoadCall {
    std::string name;
    std::string method;
    std::string target;
    testing::Headers headers;
    std::string body;
    std::vector<unsigned> expected;
};

// Sends the call on the connection.
net::awaitable<testing::KeepAliveReply> send(KeepAliveConnection& conn, LoadCall const& call) {
    return conn.call(call.method, call.target, call.headers, call.body);
}

// Every endpoint, each with the one status it has in this home (paired, runner shim present, one
// run log on disk, stub runtime).
std::vector<LoadCall> endpoint_mix() {
    testing::Headers const bearer = {{"Authorization", "Bearer " + std::string(pairing_token)}};
    testing::Headers const json = {{"Content-Type", "application/json"}};
    testing::Headers const foreign = {{"Origin", "https://evil.example"}};
    return {
        {"health", "GET", "/health", {}, "", {200}},
        {"health head", "HEAD", "/health", {}, "", {200}},
        {"pair-status", "GET", "/pair-status", {}, "", {200}},
        {"state", "GET", "/state", bearer, "", {200}},
        {"state refused", "GET", "/state", {}, "", {401}},
        {"bootstrap", "POST", "/bootstrap", bearer, "", {200}},
        {"preflight", "OPTIONS", "/runs", {{"Origin", "http://localhost:5173"}}, "", {200}},
        {"unknown path", "GET", "/nope", {}, "", {404}},
        {"wrong method", "POST", "/health", {}, "", {405}},
        {"settings", "GET", "/ai-gateway/settings", {}, "", {200}},
        {"settings put", "PUT", "/ai-gateway/settings", json,
         R"({"account_id":"acc","gateway_id":"gw","cloudflare_api_token":"cf-load"})", {200}},
        {"settings reset", "DELETE", "/ai-gateway/settings", {}, "", {200}},
        {"settings refused", "DELETE", "/ai-gateway/settings", foreign, "", {401}},
        {"gateway test", "POST", "/ai-gateway/test", {}, "", {200}},
        {"pair when paired", "POST", "/pair", json, R"({"otc":"1"})", {200}},
        {"auth start", "POST", "/auth/start", {}, "", {200}},
        {"auth callback", "GET", "/auth/callback?state=unknown&otc=1", {}, "", {403}},
        {"permissions", "GET", "/permissions/state", {}, "", {200}},
        {"permissions request", "POST", "/permissions/request", {}, "", {200}},
        {"reveal helper", "POST", "/reveal-helper", {}, "", {200}},
        {"drag overlay", "POST", "/show-drag-overlay", {}, "", {200}},
        {"bcu state", "GET", "/bcu/state", {}, "", {200}},
        {"bcu install", "POST", "/bcu/install", {}, "", {503}},
        {"bcu reveal", "POST", "/bcu/reveal", {}, "", {503}},
        {"v1 routes", "GET", "/v1/routes", {}, "", {200}},
        {"go to url", "POST", "/v1/go_to_url", json, R"({"url":"example.com"})", {503}},
        {"proxy", "POST", "/v1/windows/focus", json, R"({"a":1})", {503}},
        {"run create", "POST", "/runs", json, R"({"skill_id":"mix"})", {200}},
        {"run create bad", "POST", "/runs", {{"Content-Type", "text/plain"}}, "x", {415}},
        {"run taken", "POST", "/runs", json, R"({"skill_id":"s","run_id":"run-load-log"})", {409}},
        {"run log", "GET", "/runs/run-load-log?max_bytes=2000", bearer, "", {200}},
        {"run log missing", "GET", "/runs/run-nothing", bearer, "", {404}},
        {"run cancel unknown", "DELETE", "/runs/run-nothing", {}, "", {404}},
        {"events unknown", "GET", "/runs/run-nothing/events", foreign, "", {401}},
    };
}

// Lets at most `slots` connections be on their way in at once: a connection holds its slot until
// the daemon has answered on it, so the kernel's accept queue (backlog 128) never overflows. An
// overflowing queue leaves clients waiting on the kernel for minutes, whatever the daemon does.
// Single-threaded, like the rest of the round.
class ConnectGate {
public:
    ConnectGate(net::io_context& context, std::size_t slots) : context_(context), free_(slots) {}

    net::awaitable<void> enter() {
        if (free_ > 0) {
            --free_;
            co_return;
        }
        auto timer = std::make_shared<net::steady_timer>(context_, net::steady_timer::time_point::max());
        waiting_.push_back(timer);
        co_await timer->async_wait(use_tuple); // leave() hands its slot over by cancelling
    }
    void leave() {
        if (waiting_.empty()) {
            ++free_;
            return;
        }
        waiting_.front()->cancel();
        waiting_.pop_front();
    }

private:
    net::io_context& context_;
    std::size_t free_;
    std::deque<std::shared_ptr<net::steady_timer>> waiting_;
};

struct Tally {
    std::size_t requests = 0;
    std::size_t streams_followed = 0;
    std::size_t streams_abandoned = 0;
    std::size_t runs = 0;
    std::size_t failures = 0;
    std::vector<std::string> examples; // the first few failures

    void fail(std::string what) {
        ++failures;
        if (examples.size() < 15) examples.push_back(std::move(what));
    }
};

// One round of load: `clients` keep-alive connections all open at once, each making
// `calls_each` random calls of the mix, beside `runs` runs with `subscribers` event streams
// each. Everything runs as coroutines on one test thread.
class Round {
public:
    Round(std::uint16_t port, pid_t daemon, std::size_t clients, std::size_t runs)
        : port_(port), daemon_(daemon), clients_(clients), runs_(runs), go_(context_),
          gate_(context_, 64) {
        go_.expires_at(net::steady_timer::time_point::max());
        pending_connects_ = clients;
    }

    Tally run(std::chrono::seconds limit) {
        for (std::size_t i = 0; i < clients_; ++i)
            net::co_spawn(context_, client(i), net::detached);
        for (std::size_t i = 0; i < runs_; ++i)
            net::co_spawn(context_, run_flow(i), net::detached);
        // The whole round runs within the limit, or it is a hang.
        std::thread runner([this] { context_.run(); });
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!context_.stopped() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        if (!context_.stopped()) {
            context_.stop();
            runner.join();
            std::string stuck;
            for (auto const& [name, count] : in_flight_)
                if (count > 0) stuck += " " + name + " x" + std::to_string(count);
            tally_.fail("the round did not finish within " + std::to_string(limit.count()) +
                        " s; still waiting for:" + stuck);
            return tally_;
        }
        runner.join();
        return tally_;
    }

    std::size_t peak_rss_kib() const { return peak_rss_; }
    std::size_t open_at_peak() const { return open_at_peak_; }

private:
    static constexpr std::size_t calls_each = 5;
    static constexpr std::size_t followers = 8;   // read their stream to the end
    static constexpr std::size_t late = 2;        // subscribe after the cancel
    static constexpr std::size_t vanishing = 4;   // leave early, in various ways

    void sample() {
        if (auto rss = testing::proc_status_kib(daemon_, "RssAnon")) peak_rss_ = std::max(peak_rss_, *rss);
    }

    net::awaitable<void> wait(std::chrono::milliseconds d) {
        net::steady_timer timer(context_, d);
        co_await timer.async_wait(use_tuple);
    }

    net::awaitable<void> client(std::size_t index) {
        static auto const mix = endpoint_mix();
        static LoadCall const first = {"first health", "GET", "/health", {}, "", {200}};
        KeepAliveConnection conn(port_);
        co_await gate_.enter();
        bool connected = co_await conn.connect();
        if (!connected) tally_.fail("a client could not connect");
        // The daemon has taken the connection once it answers on it.
        if (connected && (co_await send(conn, first)).status != 200) {
            tally_.fail("a client's first call failed");
            connected = false;
        }
        gate_.leave();
        if (--pending_connects_ == 0) {
            // Every client holds its connection open now.
            open_at_peak_ = testing::open_descriptor_count(daemon_);
            sample();
            released_ = true;
            go_.cancel();
        }
        if (!released_) co_await go_.async_wait(use_tuple);
        std::mt19937 random(static_cast<unsigned>(index));
        for (std::size_t i = 0; connected && i < calls_each; ++i) {
            auto const& call = mix[random() % mix.size()];
            ++in_flight_[call.name];
            auto reply = co_await send(conn, call);
            --in_flight_[call.name];
            ++tally_.requests;
            if (std::find(call.expected.begin(), call.expected.end(), reply.status) ==
                call.expected.end())
                tally_.fail(call.name + " answered " + std::to_string(reply.status) + " " +
                            reply.body.substr(0, 100));
        }
        conn.close();
        finished();
    }

    enum class Leave { AfterRequest, AfterHead, HalfRequest };

    // A subscriber that follows the stream to its end and checks every byte of it.
    net::awaitable<void> follow(std::string target, std::size_t* heads) {
        KeepAliveConnection conn(port_);
        co_await gate_.enter();
        if (!co_await conn.connect()) {
            gate_.leave();
            tally_.fail("a subscriber could not connect");
            co_return;
        }
        auto request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        auto [wec, wn] = co_await net::async_write(conn.socket(), net::buffer(request), use_tuple);
        boost::beast::flat_buffer buffer;
        bhttp::response_parser<bhttp::string_body> parser;
        parser.body_limit(boost::none);
        auto [hec, hn] = co_await bhttp::async_read_header(conn.socket(), buffer, parser, use_tuple);
        gate_.leave();
        if (wec || hec || parser.get().result_int() != 200) {
            tally_.fail("a subscriber got no stream: " + (hec ? hec.message() : std::to_string(parser.get().result_int())));
            co_return;
        }
        if (heads) ++*heads;
        auto [rec, rn] = co_await bhttp::async_read(conn.socket(), buffer, parser, use_tuple);
        auto body = testing::without_keep_alives(parser.get().body());
        if (rec) tally_.fail("a stream broke off: " + rec.message());
        else if (body != cancelled_stream) tally_.fail("a subscriber got a wrong stream: " + body);
        else ++tally_.streams_followed;
    }

    net::awaitable<void> vanish(std::string target, Leave how) {
        KeepAliveConnection conn(port_);
        co_await gate_.enter();
        if (!co_await conn.connect()) {
            gate_.leave();
            co_return;
        }
        auto request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        if (how == Leave::HalfRequest) request.resize(request.size() / 2);
        co_await net::async_write(conn.socket(), net::buffer(request), use_tuple);
        if (how == Leave::AfterHead) {
            boost::beast::flat_buffer buffer;
            bhttp::response_parser<bhttp::string_body> parser;
            co_await bhttp::async_read_header(conn.socket(), buffer, parser, use_tuple);
        }
        conn.close();
        gate_.leave();
        ++tally_.streams_abandoned;
    }

    net::awaitable<void> run_flow(std::size_t index) {
        // Calls are built outside the co_await expressions: GCC 12 cannot keep an initializer
        // list's array alive across a suspension.
        auto const create = create_call(index);
        KeepAliveConnection control(port_);
        if (!released_) co_await go_.async_wait(use_tuple);
        co_await gate_.enter();
        auto created = co_await send(control, create);
        gate_.leave();
        if (created.status != 200) {
            tally_.fail("run creation answered " + std::to_string(created.status));
            finished();
            co_return;
        }
        ++tally_.runs;
        auto reply = nlohmann::json::parse(created.body);
        std::string const id = reply["run_id"], token = reply["stream_token"];
        std::string const target = "/runs/" + id + "/events?token=" + token;

        std::size_t heads = 0;
        std::size_t running = 0;
        auto spawn = [&](net::awaitable<void> task) {
            ++running;
            net::co_spawn(context_, std::move(task), [&running](std::exception_ptr) { --running; });
        };
        ++in_flight_["run flow"];
        for (std::size_t i = 0; i < followers; ++i) spawn(follow(target, &heads));
        for (std::size_t i = 0; i < vanishing; ++i)
            spawn(vanish(target, static_cast<Leave>(i % 3)));
        // Cancel once every follower is subscribed, so the events reach them live.
        auto const deadline = std::chrono::steady_clock::now() + 20s;
        while (heads < followers && std::chrono::steady_clock::now() < deadline)
            co_await wait(5ms);
        sample();
        auto const cancel_call = plain_call("DELETE", "/runs/" + id);
        auto cancel = co_await send(control, cancel_call);
        if (cancel.body != R"({"ok":true,"run_id":")" + id + R"(","status":"cancelled"})")
            tally_.fail("cancel answered " + std::to_string(cancel.status) + " " + cancel.body);
        // Late subscribers get the same events from the history.
        for (std::size_t i = 0; i < late; ++i) spawn(follow(target, nullptr));
        while (running > 0) co_await wait(5ms);
        --in_flight_["run flow"];
        control.close();
        finished();
    }

    static LoadCall create_call(std::size_t index) {
        return {"run", "POST", "/runs", {{"Content-Type", "application/json"}},
                R"({"skill_id":"load","slug":"s)" + std::to_string(index) + R"("})", {200}};
    }
    static LoadCall plain_call(std::string method, std::string target) {
        return {"call", std::move(method), std::move(target), {}, "", {200}};
    }

    void finished() {
        if (++finished_ == clients_ + runs_) context_.stop();
    }

    std::uint16_t port_;
    pid_t daemon_;
    std::size_t clients_, runs_;
    net::io_context context_;
    net::steady_timer go_;
    ConnectGate gate_;
    bool released_ = false;
    std::size_t pending_connects_ = 0, finished_ = 0, open_at_peak_ = 0;
    std::size_t peak_rss_ = 0;
    Tally tally_;
    std::map<std::string, int> in_flight_; // calls sent and not yet answered, by name
};

std::size_t rss_anon(pid_t pid) { return testing::proc_status_kib(pid, "RssAnon").value_or(0); }

void expect_clean(Tally const& tally, std::size_t runs, std::string const& round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(tally.failures, 0u);
    for (auto const& example : tally.examples) ADD_FAILURE() << example;
    EXPECT_EQ(tally.runs, runs);
    EXPECT_EQ(tally.streams_followed, runs * 10) << "8 live followers and 2 late ones per run";
}

TEST(LoadMixed, ThousandsOfConnectionsOnEveryEndpointKeepTheDaemonCorrect) {
    auto const limit = testing::raise_open_file_limit(16384);
    // Both sides hold every connection; leave room for everything else.
    std::size_t const runs = 40;
    std::size_t const streams = runs * 14;
    if (limit < 1500 + streams)
        GTEST_SKIP() << "the open-file limit (" << limit << ") is too low for thousands of connections";
    std::size_t const clients = std::min<std::size_t>(2500, limit - streams - 500);

    testing::TempHome scratch{{.set_env = false, .create = false, .in_memory = true}};
    auto const home = scratch.path();
    testing::write_file(home / "secrets" / "token", std::string(pairing_token));
    testing::write_file(home / "pi" / "bin" / "pi", "#!/bin/sh\n");
    testing::write_file(home / "logs" / "runs" / "run-load-log.log", std::string(5000, 'l'));
    testing::DaemonProcess daemon({.home = home});
    auto port = daemon.wait_listening();
    ASSERT_TRUE(port) << daemon.log();
    // run-load-log exists as a run, so creating it again is refused.
    testing::request_json(*port, "POST", "/runs",
                          R"({"skill_id":"s","run_id":"run-load-log"})");
    auto const idle = rss_anon(daemon.pid());

    // The first round sizes the allocator's pools and the blocking pool; the second must then
    // fit in what they hold, plus the records of the runs it adds (runs are kept for good).
    Round warm_up(*port, daemon.pid(), clients, runs);
    expect_clean(warm_up.run(90s), runs, "warm-up round");
    auto const baseline = rss_anon(daemon.pid());

    auto const started = std::chrono::steady_clock::now();
    Round load(*port, daemon.pid(), clients, runs);
    auto const tally = load.run(90s);
    auto const took = std::chrono::steady_clock::now() - started;
    expect_clean(tally, runs, "measured round");

    std::size_t const runs_added = tally.runs + tally.requests / endpoint_mix().size();
    // Runs are kept for good, about 8 KiB each with their event rings.
    std::size_t const allowance = 8 * 1024 + 12 * runs_added;
    std::size_t after = rss_anon(daemon.pid());
    testing::eventually([&] { return (after = rss_anon(daemon.pid())) <= baseline + allowance; },
                        15s);
    std::cout << "[ figures  ] " << clients << " clients + " << streams << " streams ("
              << load.open_at_peak() << " descriptors open in the daemon at once), " << tally.requests << " requests, "
              << tally.streams_followed << " streams followed, " << tally.streams_abandoned
              << " abandoned, in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n"
              << "[ figures  ] RssAnon KiB: idle " << idle << ", after warm-up " << baseline
              << ", peak " << load.peak_rss_kib() << ", after load " << after << " (allowed "
              << baseline + allowance << "); VmRSS after "
              << testing::proc_status_kib(daemon.pid(), "VmRSS").value_or(0) << "\n";
    if (testing::sanitizer_build())
        std::cout << "[ figures  ] memory not checked: the sanitizer keeps freed memory\n";
    else
        EXPECT_LE(after, baseline + allowance) << "private memory did not come back after the load";

    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait_exit(30s), 0) << daemon.log().substr(0, 2000);
}

} // namespace
} // namespace orvantel_helper

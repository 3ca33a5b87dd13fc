// The runs routes' parts that need no server: the event stream writer against a fake connection
// (replay, live events, lag, close, keep-alive), and the log tail reader, its limits and the run
// id rule.
#include "routes/runs.hpp"

#include <chrono>
#include <fstream>
#include <thread>

#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/temp_home.hpp"
#include "util/utf8.hpp"
#include "util/json.hpp"

namespace orvantel_helper::routes::runs {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Records what is written and when; `hang_up` plays a client that goes away.
class FakeWriter final : public http::StreamWriter {
public:
    explicit FakeWriter(net::io_context&) {}

    net::awaitable<bool> write(std::string_view bytes) override {
        if (fail_writes) co_return false;
        writes.push_back({std::string(bytes), Clock::now()});
        co_return true;
    }
    void watch_closed(std::function<void()> on_close) override { on_close_ = std::move(on_close); }
    void stop_watching() override { on_close_ = nullptr; }
    void hang_up() {
        if (auto on_close = std::exchange(on_close_, nullptr)) on_close();
    }
    bool watched() const { return static_cast<bool>(on_close_); }

    std::string text() const {
        std::string out;
        for (auto const& w : writes) out += w.bytes;
        return out;
    }

    struct Write {
        std::string bytes;
        Clock::time_point at;
    };
    std::vector<Write> writes;
    bool fail_writes = false;

private:
    std::function<void()> on_close_;
};

std::string lines(int from, int to) {
    std::string out;
    for (int i = from; i < to; ++i) out += "event: line\ndata: " + std::to_string(i) + "\n\n";
    return out;
}

// Runs the stream on `context` until it returns; true when it did.
bool run_stream(net::io_context& context, state::RunSubscription sub, FakeWriter& writer,
                std::chrono::milliseconds keep_alive, std::function<void()> meanwhile = {}) {
    bool done = false;
    context.restart();
    net::co_spawn(context, stream_events(sub, writer, keep_alive),
                  [&](std::exception_ptr e) {
                      EXPECT_FALSE(e);
                      done = true;
                  });
    if (meanwhile) {
        context.run_for(50ms);
        meanwhile();
    }
    auto deadline = Clock::now() + 10s;
    while (!done && Clock::now() < deadline) context.run_for(10ms);
    return done;
}

state::RunSubscription subscribe(state::RunStream const& stream) {
    return {stream.history(), stream.subscribe(),
            stream.finished()};
}

TEST(RunsStreamEvents, FinishedRunIsReplayedAndEndsAtOnce) {
    net::io_context context;
    state::RunStream stream("st");
    stream.push_line("a\nb");
    stream.push_done({{"status", "failed"}});
    FakeWriter writer(context);
    ASSERT_TRUE(run_stream(context, subscribe(stream), writer, 10s));
    EXPECT_EQ(writer.text(), "event: line\ndata: a\ndata: b\n\n"
                             "event: done\ndata: {\"status\":\"failed\"}\n\n");
    EXPECT_EQ(writer.writes.size(), 1u); // the replay goes out in one write
}

TEST(RunsStreamEvents, LaggedEventsAreSkippedSilentlyAndTheDoneEventEnds) {
    net::io_context context;
    state::RunStream stream("st");
    auto sub = subscribe(stream);
    for (int i = 0; i < 300; ++i) stream.push_line(std::to_string(i));
    FakeWriter writer(context);
    ASSERT_TRUE(run_stream(context, std::move(sub), writer, 10s, [&] {
        stream.push_done({{"status", "succeeded"}});
        stream.push_line("after the end");
    }));
    EXPECT_EQ(writer.text(), lines(44, 300) + "event: done\ndata: {\"status\":\"succeeded\"}\n\n");
    EXPECT_EQ(stream.subscriber_count(), 0u);
}

TEST(RunsStreamEvents, ClosedChannelEndsTheStreamAfterWhatWasSent) {
    net::io_context context;
    auto stream = std::make_unique<state::RunStream>("st");
    stream->push_line("0");
    auto sub = subscribe(*stream);
    FakeWriter writer(context);
    ASSERT_TRUE(run_stream(context, std::move(sub), writer, 10s, [&] {
        stream->push_line("1");
        stream.reset();
    }));
    EXPECT_EQ(writer.text(), lines(0, 2));
}

TEST(RunsStreamEvents, ClientGoingAwayOrAFailedWriteEndsTheStream) {
    net::io_context context;
    state::RunStream stream("st");
    FakeWriter gone(context);
    ASSERT_TRUE(run_stream(context, subscribe(stream), gone, 10s, [&] { gone.hang_up(); }));
    EXPECT_TRUE(gone.writes.empty());

    // Events that arrive once the client has left are not written, and the watch is over.
    FakeWriter left(context);
    ASSERT_TRUE(run_stream(context, subscribe(stream), left, 10s, [&] {
        left.hang_up();
        stream.push_line("late");
    }));
    EXPECT_TRUE(left.writes.empty());
    EXPECT_FALSE(left.watched());

    FakeWriter broken(context);
    broken.fail_writes = true;
    ASSERT_TRUE(run_stream(context, subscribe(stream), broken, 10s,
                           [&] { stream.push_line("x"); }));
    EXPECT_EQ(stream.subscriber_count(), 0u);
    EXPECT_FALSE(broken.watched());
}

// A keep-alive is written only after a full interval without any write: the timer starts again
// after every event and every keep-alive.
TEST(RunsStreamEvents, KeepAliveFollowsTheLastWriteByTheInterval) {
    net::io_context context;
    state::RunStream stream("st");
    FakeWriter writer(context);
    constexpr auto interval = 300ms;
    auto const start = Clock::now();
    net::steady_timer feed(context);
    bool done = false;
    auto sub = subscribe(stream);
    net::co_spawn(context, stream_events(sub, writer, interval),
                  [&](std::exception_ptr) { done = true; });
    net::co_spawn(
        context,
        [&]() -> net::awaitable<void> {
            for (auto at : {100ms, 500ms, 1300ms}) {
                feed.expires_at(start + at);
                co_await feed.async_wait(net::use_awaitable);
                stream.push_line("tick");
            }
            feed.expires_at(start + 2000ms);
            co_await feed.async_wait(net::use_awaitable);
            stream.push_done(nullptr);
        },
        [](std::exception_ptr) {});
    auto deadline = Clock::now() + 20s;
    while (!done && Clock::now() < deadline) context.run_for(10ms);
    ASSERT_TRUE(done);

    auto previous = start;
    std::size_t keep_alives = 0;
    for (auto const& w : writer.writes) {
        if (w.bytes == ":\n\n") {
            ++keep_alives;
            EXPECT_GE(w.at - previous, interval - 5ms);
        }
        previous = w.at;
    }
    // Between 500 ms and 1300 ms the stream is silent long enough for at least one.
    EXPECT_GE(keep_alives, 1u);
    auto text = writer.text();
    EXPECT_TRUE(text.ends_with("event: done\ndata: null\n\n")) << text;
}

// The reader against "read everything, keep the end", for sizes around the limit and for files
// whose size says nothing about their content.
TEST(RunsLogReader, MatchesReadingTheWholeFile) {
    testing::TempHome home{{.set_env = false}};
    for (std::size_t size : {0, 1, 1023, 1024, 1025, 65535, 65536, 65537, 200000, 600000}) {
        for (std::size_t limit : {1024, 65536, 262144}) {
            SCOPED_TRACE(std::to_string(size) + "/" + std::to_string(limit));
            auto content = testing::patterned(size);
            testing::write_file(home.path() / "f.log", content);
            auto tail = read_log_tail(home.path() / "f.log", limit);
            ASSERT_TRUE(tail);
            EXPECT_EQ(*tail, size > limit ? content.substr(size - limit) : content);
        }
    }
    // /proc files claim a size of 0 and still have content.
    auto status = read_log_tail("/proc/self/status", 1024);
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->empty());
    // A FIFO is read through to its end, keeping only the tail.
    auto fifo = home.path() / "fifo.log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto const streamed = testing::patterned(700000);
    std::thread writer([&] { std::ofstream(fifo, std::ios::binary) << streamed; });
    auto piped = read_log_tail(fifo, 1024);
    writer.join();
    ASSERT_TRUE(piped);
    EXPECT_EQ(*piped, streamed.substr(streamed.size() - 1024));

    auto missing = read_log_tail(home.path() / "nope.log", 1024);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, LogReadError::Kind::NotFound);
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
}

// The answer's body against the plain way of writing it (utf8_lossy, then nlohmann's dump), for
// tails that are hard to escape. Each is read back from a file through a limit that cuts it, as
// the route does, so a character split by the limit is among them.
TEST(RunsLogBody, MatchesThePlainWriterOnHardTails) {
    auto reference = [](std::string_view tail, std::string_view id) {
        return util::dump_compact(
            nlohmann::json{{"log", util::utf8_lossy(tail)}, {"ok", true}, {"run_id", id}});
    };
    std::string every_control;
    for (int c = 0; c < 0x20; ++c) every_control.push_back(static_cast<char>(c));
    every_control += "\x7F";
    std::string const plain = "2026-01-01T00:00:00.000Z step 1: working on the task\n";
    struct Case {
        char const* name;
        std::string text;
    };
    Case const cases[] = {
        {"empty", ""},
        {"plain lines", plain + plain + plain},
        {"every control character", every_control + plain + every_control},
        {"quotes and backslashes", R"("a\"b\\c" \\\\ \u0041 "")" + plain},
        {"only escapes", std::string(100, '"') + std::string(100, '\\') + std::string(100, '\n')},
        {"U+2028 and U+2029", "a\xE2\x80\xA8" "b\xE2\x80\xA9" + plain + "\xE2\x80\xA8\xE2\x80\xA9"},
        {"invalid UTF-8 inside",
         plain + "\xFF\xC0\xAF \xED\xA0\x80 \xF4\x90\x80\x80 \xE2\x82 x\xF0\x9F\x98 y\x80\xBF" +
             plain},
        {"valid multi-byte runs", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 caf\xC3\xA9 " + plain},
        {"invalid UTF-8 at the end", plain + "\xF0\x9F\x98"},
        {"invalid UTF-8 at the start", "\x9F\x98\x80" + plain},
        // The limit (1024) cuts the first of these four-byte characters after its first byte.
        {"multi-byte character split by the limit",
         std::string(3, 'x') + [] {
             std::string s;
             for (int i = 0; i < 300; ++i) s += "\xF0\x9F\x98\x80";
             return s;
         }()},
    };
    testing::TempHome home{{.set_env = false}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Around each 16-byte step, so every special byte also falls on the edge of a block.
        for (std::size_t shift = 0; shift < 17; ++shift) {
            auto const content = std::string(shift, 'p') + c.text;
            testing::write_file(home.path() / "f.log", content);
            auto tail = read_log_tail(home.path() / "f.log", 1024);
            ASSERT_TRUE(tail);
            ASSERT_EQ(log_body(*tail, "run-1"), reference(*tail, "run-1")) << "shift " << shift;
        }
    }
}

TEST(RunsLogReader, LimitsAndIds) {
    EXPECT_EQ(log_tail_limit(std::nullopt), 65536u);
    EXPECT_EQ(log_tail_limit(0), 1024u);
    EXPECT_EQ(log_tail_limit(1025), 1025u);
    EXPECT_EQ(log_tail_limit(UINT64_MAX), 262144u);
    EXPECT_TRUE(is_valid_run_id("Aa0-_"));
    for (auto id : {"", " ", "a.b", "a/b", "\xC3\xA9", "a+b"})
        EXPECT_FALSE(is_valid_run_id(id)) << id;
    EXPECT_FALSE(is_valid_run_id(std::string_view("a\0b", 3)));
}

} // namespace
} // namespace orvantel_helper::routes::runs

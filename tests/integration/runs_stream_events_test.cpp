// The event stream writer against a fake connection: replay, live events, lag, close, keep-alive.

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "routes/runs.hpp"

namespace orvantel_helper::routes::runs {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Records what is written and when; `hang_up` plays a client that goes away.
class FakeWriter final : public http::StreamWriter {
public:
    // The context is accepted only to match how the tests build writers; nothing is kept from it.
    explicit FakeWriter(net::io_context&) {}

    // A failed write is not recorded; the broken-writer test shows that a false return ends the
    // stream and drops its subscription.
    net::awaitable<bool> write(std::string_view bytes) override {
        if (fail_writes) co_return false;
        writes.push_back({std::string(bytes), Clock::now()});
        co_return true;
    }
    void watch_closed(std::function<void()> on_close) override { on_close_ = std::move(on_close); }
    void stop_watching() override { on_close_ = nullptr; }
    // std::exchange clears the callback before calling it, so a second hang_up, or one after
    // stop_watching, does nothing.
    void hang_up() {
        if (auto on_close = std::exchange(on_close_, nullptr)) on_close();
    }
    // Lets tests confirm that the stream called stop_watching before returning.
    bool watched() const { return static_cast<bool>(on_close_); }

    // Joins every write in order; write boundaries are visible only through writes.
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

// Expected wire form of line events for data from to to - 1; lines(0, 2) gives events with data 0
// and 1.
std::string lines(int from, int to) {
    std::string out;
    for (int i = from; i < to; ++i) out += "event: line\ndata: " + std::to_string(i) + "\n\n";
    return out;
}

// Runs the stream on `context` until it returns; true when it did.
bool run_stream(net::io_context& context, state::RunSubscription sub, FakeWriter& writer,
                std::chrono::milliseconds keep_alive, std::function<void()> meanwhile = {}) {
    bool done = false;
    // A context that ran out of work stays stopped until restarted; the client-leaving test reuses
    // one context for three streams.
    context.restart();
    net::co_spawn(context, stream_events(sub, writer, keep_alive),
                  [&](std::exception_ptr e) {
                      EXPECT_FALSE(e);
                      done = true;
                  });
    // After 50 ms the coroutine has written its replay and waits on live events, so the callback's
    // pushes, resets and hang-ups arrive during the live phase.
    if (meanwhile) {
        context.run_for(50ms);
        meanwhile();
    }
    // A stream that never ends makes the assertion fail after 10 s instead of hanging the test.
    auto deadline = Clock::now() + 10s;
    while (!done && Clock::now() < deadline) context.run_for(10ms);
    return done;
}

// The history range, a new live subscription and the finished flag are taken in that order from
// the same stream.
state::RunSubscription subscribe(state::RunStream const& stream) {
    return {{stream.history().begin(), stream.history().end()}, stream.subscribe(),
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
    // These 300 lines are pushed after subscribing but before the stream runs, so they queue on
    // the live channel; the expected lines(44, 300) means only the newest 256 are written and the
    // first 44 are dropped without any marker.
    for (int i = 0; i < 300; ++i) stream.push_line(std::to_string(i));
    FakeWriter writer(context);
    ASSERT_TRUE(run_stream(context, std::move(sub), writer, 10s, [&] {
        stream.push_done({{"status", "succeeded"}});
        // Pushed after done, so it must never appear: the done event ends the stream.
        stream.push_line("after the end");
    }));
    EXPECT_EQ(writer.text(), lines(44, 300) + "event: done\ndata: {\"status\":\"succeeded\"}\n\n");
    EXPECT_EQ(stream.subscriber_count(), 0u);
}

TEST(RunsStreamEvents, ClosedChannelEndsTheStreamAfterWhatWasSent) {
    net::io_context context;
    // Held by pointer so the stream can be destroyed while the subscription is still live.
    auto stream = std::make_unique<state::RunStream>("st");
    stream->push_line("0");
    auto sub = subscribe(*stream);
    FakeWriter writer(context);
    ASSERT_TRUE(run_stream(context, std::move(sub), writer, 10s, [&] {
        stream->push_line("1");
        // Destroying the stream closes the channel; "1", pushed just before, is still written
        // before the stream ends.
        stream.reset();
    }));
    EXPECT_EQ(writer.text(), lines(0, 2));
}

TEST(RunsStreamEvents, ClientGoingAwayOrAFailedWriteEndsTheStream) {
    net::io_context context;
    state::RunStream stream("st");
    FakeWriter gone(context);
    // Hanging up before any event ends the stream without a single write.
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
    // With every write failing, the first live event "x" is enough to end the stream.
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
    // Taken before spawning, so the feed times and the first keep-alive gap are measured from
    // here.
    auto const start = Clock::now();
    net::steady_timer feed(context);
    bool done = false;
    auto sub = subscribe(stream);
    net::co_spawn(context, stream_events(sub, writer, interval),
                  [&](std::exception_ptr) { done = true; });
    net::co_spawn(
        context,
        [&]() -> net::awaitable<void> {
            // With a 300 ms interval, keep-alives fall near 400 ms, then 800 and 1100 ms in the
            // gap before the 1300 ms tick, and near 1600 and 1900 ms before done at 2000 ms.
            for (auto at : {100ms, 500ms, 1300ms}) {
                feed.expires_at(start + at);
                co_await feed.async_wait(net::use_awaitable);
                stream.push_line("tick");
            }
            feed.expires_at(start + 2000ms);
            co_await feed.async_wait(net::use_awaitable);
            // A null done payload is written as "data: null".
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
            // Allows 5 ms of timer jitter below the interval.
            EXPECT_GE(w.at - previous, interval - 5ms);
        }
        previous = w.at;
    }
    // Between 500 ms and 1300 ms the stream is silent long enough for at least one.
    EXPECT_GE(keep_alives, 1u);
    auto text = writer.text();
    EXPECT_TRUE(text.ends_with("event: done\ndata: null\n\n")) << text;
}

} // namespace
} // namespace orvantel_helper::routes::runs

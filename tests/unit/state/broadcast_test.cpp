/*
 * Tests for the broadcast channel. A Sender holds a bounded buffer of shared_ptr<T const> items,
 * and each Receiver from subscribe() sees only what is sent after it was created. A receiver that
 * falls more than the capacity behind gets one Lagged report with the number missed, then resumes
 * at the oldest item still held. Destroying the Sender lets receivers drain what is held and then
 * report Closed every time. The tests read synchronously with try_recv and asynchronously with the
 * recv() and wait_until() awaitables on Asio io_contexts, some of them on Worker threads.
 */
#include "state/broadcast.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace orvantel_helper::state::broadcast {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Wraps a value in the shared, read-only pointer the channel carries.
std::shared_ptr<int const> item(int v) { return std::make_shared<int const>(v); }

// What a receiver's try_recv gives, as text: "3", "lagged 44", "closed" or "empty".
std::string next(Receiver<int>& rx) {
    // try_recv gives an empty optional when nothing is available right now. Otherwise it gives a
    // variant of item, Lagged or Closed.
    auto r = rx.try_recv();
    if (!r) return "empty";
    if (auto* v = std::get_if<std::shared_ptr<int const>>(&*r)) return std::to_string(**v);
    if (auto* lag = std::get_if<Lagged>(&*r)) return "lagged " + std::to_string(lag->missed);
    // Any remaining alternative is treated as Closed.
    return "closed";
}

// One io_context on its own thread, kept alive until destroyed.
struct Worker {
    // A concurrency hint of one, since a single thread runs the context.
    net::io_context context{1};
    // The work guard keeps run() from returning while no work is queued.
    net::executor_work_guard<net::io_context::executor_type> guard{context.get_executor()};
    // The thread is declared after the context and guard, so it starts only once both exist.
    std::thread thread{[this] { context.run(); }};
    // Releasing the guard and stopping the context makes run() return, so join cannot hang.
    ~Worker() {
        guard.reset();
        context.stop();
        thread.join();
    }
};

TEST(Broadcast, ReceiverGetsEverythingSentAfterItWasCreatedInOrder) {
    Sender<int> tx(256);
    // Item 1 is sent before any subscriber exists, so no receiver ever sees it.
    tx.send(item(1)); // nobody listens: not an error, and nobody ever sees it
    auto rx = tx.subscribe();
    tx.send(item(2));
    tx.send(item(3));
    // The late receiver joins after 2 and 3, so the only item it ever sees is 4.
    auto late = tx.subscribe();
    tx.send(item(4));
    EXPECT_EQ(next(rx), "2");
    EXPECT_EQ(next(rx), "3");
    EXPECT_EQ(next(rx), "4");
    EXPECT_EQ(next(rx), "empty");
    EXPECT_EQ(next(late), "4");
    EXPECT_EQ(next(late), "empty");
}

TEST(Broadcast, LaggingReceiverLearnsWhatItMissedAndGoesOnWithTheOldestRetained) {
    Sender<int> tx(256);
    auto rx = tx.subscribe();
    // 300 sends into capacity 256 overwrite the first 44 (300 - 256). The receiver learns it
    // lagged 44 items and then reads 44 to 299.
    for (int i = 0; i < 300; ++i) tx.send(item(i));
    EXPECT_EQ(next(rx), "lagged 44");
    for (int i = 44; i < 300; ++i) ASSERT_EQ(next(rx), std::to_string(i));
    EXPECT_EQ(next(rx), "empty");

    // Exactly the capacity behind is not a lag; one more is.
    for (int i = 300; i < 556; ++i) tx.send(item(i));
    EXPECT_EQ(next(rx), "300");
    // After reading 300, items 301 to 555 (255) plus 556 and 557 make 257 unread. That overwrites
    // 301, so the receiver lags by 1 and resumes at 302.
    for (int i = 556; i < 558; ++i) tx.send(item(i));
    EXPECT_EQ(next(rx), "lagged 1");
    EXPECT_EQ(next(rx), "302");
}

TEST(Broadcast, ClosingDeliversWhatIsRetainedThenClosed) {
    std::optional<Receiver<int>> rx, lagging;
    {
        // Capacity 4, with rx subscribed before item 1 and lagging subscribed just after it.
        Sender<int> tx(4);
        rx.emplace(tx.subscribe());
        tx.send(item(1));
        lagging.emplace(tx.subscribe());
        // After 7 is sent only 4 to 7 are held. rx missed 1 to 3, so it lags 3, and lagging missed
        // 2 and 3, so it lags 2.
        for (int i = 2; i <= 7; ++i) tx.send(item(i));
        EXPECT_EQ(next(*rx), "lagged 3");
        EXPECT_EQ(next(*rx), "4");
    }
    // The items still held are delivered after the close, and only then does Closed appear, on
    // every later call.
    EXPECT_EQ(next(*rx), "5");
    EXPECT_EQ(next(*rx), "6");
    EXPECT_EQ(next(*rx), "7");
    EXPECT_EQ(next(*rx), "closed");
    EXPECT_EQ(next(*rx), "closed");
    // A receiver that lagged before the close still gets its lag report first.
    EXPECT_EQ(next(*lagging), "lagged 2");
    EXPECT_EQ(next(*lagging), "4");
}

TEST(Broadcast, ReceiverCountFollowsReceiverLifetimes) {
    Sender<int> tx(8);
    EXPECT_EQ(tx.receiver_count(), 0u);
    auto a = tx.subscribe();
    {
        auto b = tx.subscribe();
        EXPECT_EQ(tx.receiver_count(), 2u);
        // Moving a receiver does not add to the count. Once the moved-to receiver and the
        // moved-from one are both destroyed, the count drops by one only.
        auto moved = std::move(b);
        EXPECT_EQ(tx.receiver_count(), 2u);
    }
    EXPECT_EQ(tx.receiver_count(), 1u);
}

TEST(Broadcast, WaitingReceiverIsWokenBySendsAndCloseFromAnotherThread) {
    Worker worker;
    auto tx = std::make_unique<Sender<int>>(256);
    auto rx = std::make_shared<Receiver<int>>(tx->subscribe());
    std::promise<std::vector<std::string>> got;
    auto started = std::make_shared<std::promise<void>>();
    // The receiving coroutine runs on the worker thread while this thread sends. The completion
    // handler passes the collected items, or the exception, to the promise.
    net::co_spawn(
        worker.context,
        [rx, started]() -> net::awaitable<std::vector<std::string>> {
            std::vector<std::string> seen;
            // Signalled before the first recv, so this thread does not send before the coroutine
            // is running.
            started->set_value();
            for (;;) {
                auto r = co_await rx->recv();
                // Closed, not an error, is what ends the loop.
                if (std::holds_alternative<Closed>(r)) break;
                seen.push_back(std::to_string(*std::get<std::shared_ptr<int const>>(r)));
            }
            co_return seen;
        },
        [&got](std::exception_ptr e, std::vector<std::string> seen) {
            if (e) got.set_exception(e);
            else got.set_value(std::move(seen));
        });
    started->get_future().wait();
    std::this_thread::sleep_for(20ms); // usually the receiver is asleep by now; either way works
    tx->send(item(1));
    std::this_thread::sleep_for(20ms);
    tx->send(item(2));
    // Destroying the sender closes the channel and wakes the waiting receiver.
    tx.reset();
    auto fut = got.get_future();
    // The wait is bounded, so a receiver that is never woken fails the test instead of hanging it.
    ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(fut.get(), (std::vector<std::string>{"1", "2"}));
}

// Many receivers on three threads follow one sender on a fourth. Each sees the items in order;
// where it fell behind, the lag report accounts for exactly the items it did not see.
TEST(Broadcast, ManyReceiversOnSeveralThreadsSeeEveryItemOrALagThatAccountsForIt) {
    // 600 receivers spread over three worker threads. With 200 items nothing can be overwritten
    // before it is read, and with 3000 lags may occur.
    constexpr int threads = 3, per_thread = 200;
    for (int total : {200, 3000}) {
        SCOPED_TRACE(total);
        std::vector<std::unique_ptr<Worker>> workers;
        for (int t = 0; t < threads; ++t) workers.push_back(std::make_unique<Worker>());
        auto tx = std::make_unique<Sender<int>>(256);
        std::atomic<int> failures{0}, finished{0}, lagged{0};
        for (int t = 0; t < threads; ++t) {
            for (int r = 0; r < per_thread; ++r) {
                // The coroutine holds the only shared_ptr to its receiver, so the receiver lives
                // exactly as long as the coroutine.
                auto rx = std::make_shared<Receiver<int>>(tx->subscribe());
                net::co_spawn(
                    workers[static_cast<std::size_t>(t)]->context,
                    [rx, &failures, &finished, &lagged, total]() -> net::awaitable<void> {
                        int expected = 0;
                        for (;;) {
                            auto got = co_await rx->recv();
                            if (auto* lag = std::get_if<Lagged>(&got)) {
                                // Skipping the missed count makes the next item received equal
                                // expected again, if the report is exact.
                                expected += static_cast<int>(lag->missed);
                                ++lagged;
                                continue;
                            }
                            if (std::holds_alternative<Closed>(got)) break;
                            if (*std::get<std::shared_ptr<int const>>(got) != expected) ++failures;
                            ++expected;
                        }
                        // Items received plus items reported missed must add up to the total sent.
                        if (expected != total) ++failures;
                        ++finished;
                    },
                    net::detached);
            }
        }
        std::thread sender([&] {
            for (int i = 0; i < total; ++i) {
                tx->send(item(i));
                // Yielding now and then gives the receiver threads a chance to run during the
                // sending.
                if (i % 50 == 0) std::this_thread::yield();
            }
            // Resetting the sender on its own thread closes the channel for all the receivers.
            tx.reset();
        });
        sender.join();
        auto deadline = Clock::now() + 30s;
        while (finished < threads * per_thread && Clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        EXPECT_EQ(finished.load(), threads * per_thread);
        EXPECT_EQ(failures.load(), 0);
        // Only when the total fits in the capacity of 256 is it certain that no receiver lags.
        if (total <= 256) {
            EXPECT_EQ(lagged.load(), 0);
        }
    }
}

TEST(Broadcast, WaitUntilTimesOutAndCanBeCancelledWithoutLosingAnItem) {
    using namespace net::experimental::awaitable_operators;
    // A single io_context on this thread, where run() returns once the spawned wait has finished.
    net::io_context context;
    Sender<int> tx(8);
    auto rx = tx.subscribe();

    std::optional<WaitStatus> timed_out;
    // No item arrives within 30 ms, so the wait ends with TimedOut.
    net::co_spawn(context, rx.wait_until(Clock::now() + 30ms),
                  [&](std::exception_ptr, WaitStatus s) { timed_out = s; });
    context.run();
    EXPECT_EQ(timed_out, WaitStatus::TimedOut);

    // Losing a race leaves the receiver where it was.
    context.restart();
    std::optional<std::size_t> winner;
    net::co_spawn(
        context,
        [&]() -> net::awaitable<void> {
            net::steady_timer timer(co_await net::this_coro::executor, 20ms);
            // The || operator cancels the wait when the 20 ms timer finishes first, so index 1
            // means the timer won.
            auto r = co_await (rx.wait_until(Clock::time_point::max()) ||
                               timer.async_wait(net::use_awaitable));
            winner = r.index();
        },
        net::detached);
    context.run();
    EXPECT_EQ(winner, 1u);
    // The cancelled wait consumed nothing, so an item sent now is read normally.
    tx.send(item(7));
    EXPECT_EQ(next(rx), "7");

    // A cancelled wait says so.
    context.restart();
    net::cancellation_signal signal;
    std::optional<WaitStatus> cancelled;
    net::co_spawn(context, rx.wait_until(Clock::time_point::max()),
                  net::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr, WaitStatus s) {
                      cancelled = s;
                  }));
    // After 20 ms with no item the wait is still pending.
    context.run_for(20ms);
    EXPECT_FALSE(cancelled);
    // A terminal cancellation through the bound slot ends the wait with Cancelled, not TimedOut.
    signal.emit(net::cancellation_type::terminal);
    context.run();
    EXPECT_EQ(cancelled, WaitStatus::Cancelled);

    // An item already there is ready at once.
    context.restart();
    tx.send(item(8));
    std::optional<WaitStatus> ready;
    net::co_spawn(context, rx.wait_until(Clock::time_point::max()),
                  [&](std::exception_ptr, WaitStatus s) { ready = s; });
    context.run();
    // With an item already held the wait is Ready at once, and it does not consume the item.
    EXPECT_EQ(ready, WaitStatus::Ready);
    EXPECT_EQ(next(rx), "8");
}

// Waiters that give up leave the list without disturbing the others, which a send still wakes.
TEST(Broadcast, WaitersThatTimeOutLeaveTheOthersWaiting) {
    net::io_context context;
    Sender<int> tx(8);
    std::vector<std::unique_ptr<Receiver<int>>> receivers;
    std::vector<std::optional<WaitStatus>> status(10);
    for (std::size_t i = 0; i < status.size(); ++i) {
        receivers.push_back(std::make_unique<Receiver<int>>(tx.subscribe()));
        // Even-numbered receivers give up after 30 ms, and odd-numbered ones wait forever.
        auto deadline = i % 2 == 0 ? Clock::now() + 30ms : Clock::time_point::max();
        net::co_spawn(context, receivers.back()->wait_until(deadline),
                      [&status, i](std::exception_ptr, WaitStatus s) { status[i] = s; });
    }
    context.run_for(300ms);
    for (std::size_t i = 0; i < status.size(); ++i) {
        SCOPED_TRACE(i);
        if (i % 2 == 0) EXPECT_EQ(status[i], WaitStatus::TimedOut);
        else EXPECT_FALSE(status[i]);
    }
    tx.send(item(5));
    context.run_for(300ms);
    for (std::size_t i = 0; i < status.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(status[i], i % 2 == 0 ? WaitStatus::TimedOut : WaitStatus::Ready);
        // Every receiver still holds the item, whether its own wait timed out or was woken.
        EXPECT_EQ(next(*receivers[i]), "5");
    }
}

// A context destroyed while its coroutines wait (the server stopping) frees their receivers, and
// later sends and the close neither touch the dead context nor fail.
TEST(Broadcast, ContextDestroyedWhileReceiversWaitLeavesTheSenderUsable) {
    auto tx = std::make_unique<Sender<int>>(8);
    {
        net::io_context context;
        for (int i = 0; i < 3; ++i) {
            auto rx = std::make_shared<Receiver<int>>(tx->subscribe());
            // The coroutine frames own the receivers, so destroying the context destroys them and
            // the count falls to zero.
            net::co_spawn(
                context, [rx]() -> net::awaitable<void> { co_await rx->recv(); }, net::detached);
        }
        // Run briefly so that each coroutine reaches its wait before the context is destroyed.
        context.run_for(20ms);
        EXPECT_EQ(tx->receiver_count(), 3u);
    }
    EXPECT_EQ(tx->receiver_count(), 0u);
    tx->send(item(1));
    tx.reset();
}

} // namespace
} // namespace orvantel_helper::state::broadcast

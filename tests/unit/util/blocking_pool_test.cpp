/*
 * Tests BlockingPool, which runs blocking callables on threads of its own. run() returns an
 * awaitable that hands its callable to a pool thread and resumes the awaiting coroutine back on
 * its io_context thread with the result. submit() starts a callable without waiting for it.
 * Blocking calls do not queue behind each other, idle threads retire, and copies of a callable's
 * captures are all released.
 */
#include "util/blocking_pool.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <future>
#include <thread>

#include <pthread.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace orvantel_helper::util {
namespace {

using namespace std::chrono;

// co_spawn with use_future gives the coroutine's result as a future, and context.run() returns
// once the coroutine has finished.
TEST(BlockingPool, RunsBlockingWorkOffTheCallerAndResumesOnIt) {
    boost::asio::io_context context;
    std::thread::id io_thread, work_thread, resumed_thread;
    auto task = [&]() -> boost::asio::awaitable<int> {
        io_thread = std::this_thread::get_id();
        int v = co_await BlockingPool::instance().run([&] {
            work_thread = std::this_thread::get_id();
            std::this_thread::sleep_for(milliseconds(20));
            return 42;
        });
        resumed_thread = std::this_thread::get_id();
        co_return v;
    };
    auto result = boost::asio::co_spawn(context, task(), boost::asio::use_future);
    context.run();
    EXPECT_EQ(result.get(), 42);
    EXPECT_NE(work_thread, io_thread);
    // The work ran on another thread, yet the coroutine continued on the thread that runs the
    // io_context.
    EXPECT_EQ(resumed_thread, io_thread);
}

// Framework code runs on pool threads; Darwin would give them 512 KiB of stack by default.
TEST(BlockingPool, ThreadsHaveAnEightMebibyteStack) {
    // The task reports its own stack size through a promise so that the test thread can wait for
    // it.
    BlockingPool pool(4, milliseconds(200));
    std::promise<std::size_t> size;
    pool.submit([&size] {
#if defined(__APPLE__)
        // On Darwin the size comes straight from the running thread.
        size.set_value(pthread_get_stacksize_np(pthread_self()));
#elif defined(__GLIBC__)
        // On glibc the size is read from the running thread's attributes, which must be destroyed
        // afterwards; if they cannot be read, the size stays 0.
        pthread_attr_t attr;
        std::size_t bytes = 0;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            pthread_attr_getstacksize(&attr, &bytes);
            pthread_attr_destroy(&attr);
        }
        size.set_value(bytes);
#else
        size.set_value(0);
#endif
    });
    auto bytes = size.get_future().get();
    // A size of 0 means the platform gave no way to read it, so the test is skipped instead of
    // failed.
    if (bytes == 0) GTEST_SKIP() << "no way to read a thread's stack size here";
    EXPECT_GE(bytes, 8u * 1024 * 1024);
}

// Sixteen calls of 300 ms each must all be running at the same time, and the pool must later drop
// to zero threads once they are idle.
TEST(BlockingPool, BlockingCallsDoNotQueueBehindEachOther) {
    BlockingPool pool(64, milliseconds(200));
    std::atomic<int> running{0}, peak{0};
    std::atomic<int> done{0};
    for (int i = 0; i < 16; ++i)
        pool.submit([&] {
            // The compare-exchange loop raises peak to now only while now is larger. On failure
            // compare_exchange_weak reloads prev, so a concurrent larger value ends the loop.
            int now = ++running;
            int prev = peak.load();
            while (now > prev && !peak.compare_exchange_weak(prev, now)) {
            }
            std::this_thread::sleep_for(milliseconds(300));
            --running;
            ++done;
        });
    // The 30-second deadline only bounds a broken run; a working pool finishes in about 300 ms.
    auto deadline = steady_clock::now() + seconds(30);
    while (done < 16 && steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(10));
    EXPECT_EQ(done, 16);
    EXPECT_EQ(peak, 16); // all sixteen ran at once
    // Idle threads retire.
    deadline = steady_clock::now() + seconds(30);
    // Waits until every idle thread has retired, polling with its own 30-second bound.
    while (pool.thread_count_for_test() > 0 && steady_clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(pool.thread_count_for_test(), 0u);
}

// Captures held by value in a named callable are destroyed exactly once.
TEST(BlockingPool, CallableCapturesAreReleasedOnce) {
    // Runs three calls and then checks that none of the pool's copies of the captured pointer are
    // still alive.
    boost::asio::io_context context;
    auto shared = std::make_shared<int>(7);
    auto task = [&]() -> boost::asio::awaitable<int> {
        // first and named are passed as lvalues, which are copied or referenced rather than moved
        // from. The third call captures by reference and adds no copy.
        auto first = [shared] { return *shared; };
        int a = co_await BlockingPool::instance().run(first);
        auto named = [shared] { return *shared + 1; };
        int b = co_await BlockingPool::instance().run(named);
        int c = co_await BlockingPool::instance().run([&shared] { return *shared; });
        co_return a + b + c;
    };
    auto result = boost::asio::co_spawn(context, task(), boost::asio::use_future);
    context.run();
    // The three results are 7, 8 and 7, which sum to 22.
    EXPECT_EQ(result.get(), 22);
    // A count of one means the coroutine frame and every copy the pool made have been destroyed,
    // each exactly once.
    EXPECT_EQ(shared.use_count(), 1);
}

} // namespace
} // namespace orvantel_helper::util

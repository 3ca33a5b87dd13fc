/*
 * Unit tests for the utility helpers: duration and timestamp text, JSON parsing limits and output,
 * UTF-8 checks, random hex tokens, and the blocking pool. The pool runs work on its own threads,
 * resumes the awaiting coroutine on its thread, runs many blocking calls at once and lets idle
 * threads retire.
 */
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "util/blocking_pool.hpp"
#include "util/env.hpp"
#include "util/json.hpp"
#include "util/random.hpp"
#include "util/time.hpp"

namespace orvantel_helper::util {
namespace {

using namespace std::chrono;

TEST(Time, ElapsedText) {
    struct Case {
        nanoseconds d;
        std::string_view text;
    };
    Case const cases[] = {{nanoseconds(120), "120ns"},
                          {nanoseconds(0), "0ns"},
                          {nanoseconds(850000), "850\xC2\xB5s"},
                          {nanoseconds(412500), "412.5\xC2\xB5s"},
                          {nanoseconds(1234567), "1.234567ms"},
                          {nanoseconds(1000000), "1ms"},
                          {nanoseconds(2500000000), "2.5s"},
                          {nanoseconds(1000000001), "1.000000001s"},
                          {nanoseconds(1001), "1.001\xC2\xB5s"}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(format_elapsed(c.d), c.text);
    }
}

TEST(Time, Rfc3339) {
    auto t = system_clock::time_point(seconds(1738314902)) + microseconds(123456);
    EXPECT_EQ(rfc3339_millis(t), "2025-01-31T09:15:02.123Z");
    EXPECT_EQ(rfc3339_micros(t), "2025-01-31T09:15:02.123456Z");
    EXPECT_EQ(rfc3339_millis(system_clock::time_point{}), "1970-01-01T00:00:00.000Z");
}

TEST(Json, DepthIsBounded) {
    auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    // Nesting of 128 arrays parses and 129 fails, so the limit sits exactly between them; depths
    // far past it and long runs of unclosed objects fail the same way.
    EXPECT_TRUE(parse_json(nested(128)).has_value());
    auto too_deep = parse_json(nested(129));
    ASSERT_FALSE(too_deep.has_value());
    EXPECT_FALSE(parse_json(nested(100000)).has_value());
    EXPECT_FALSE(parse_json(std::string(100000, '{')).has_value());
}

TEST(Json, RepeatedTopLevelKeysAndTrailingText) {
    // The key a appears twice at the top level; the later value 4 is kept and the name is reported
    // in repeated_keys.
    auto parsed = parse_json(R"({"a":1,"b":{"a":2,"a":3},"a":4})");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->repeated_keys, std::set<std::string>{"a"});
    EXPECT_EQ(parsed->value["a"], 4);
    // Text after the value makes parsing fail, as does empty input, but whitespace around the
    // value is accepted.
    EXPECT_FALSE(parse_json(R"({"a":1} x)").has_value());
    EXPECT_FALSE(parse_json("").has_value());
    EXPECT_TRUE(parse_json(" {} \n").has_value());
}

TEST(Json, DumpReplacesInvalidUtf8) {
    // The compact output puts a before b whatever the insertion order, and swaps the invalid byte
    // for the same three bytes utf8_lossy emits.
    EXPECT_EQ(dump_compact(nlohmann::json{{"b", 1}, {"a", "x\xFFy"}}),
              "{\"a\":\"x\xEF\xBF\xBDy\",\"b\":1}");
}

TEST(Utf8, LossyAndValidation) {
    EXPECT_TRUE(is_valid_utf8("h\xC3\xA9llo"));
    EXPECT_FALSE(is_valid_utf8("\xC3"));
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80")); // a surrogate
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));     // overlong
    EXPECT_EQ(utf8_lossy("a\xE2\x82"), "a\xEF\xBF\xBD");
    EXPECT_EQ(utf8_lossy("\x82z"), "\xEF\xBF\xBDz");
    EXPECT_EQ(utf8_lossy("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
}

TEST(Random, HexFormatAndUniqueness) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        // Sixteen random bytes yield 32 lowercase hex digits, two per byte; across 1000 draws the
        // set must end with 1000 distinct tokens.
        auto token = random_hex(16);
        ASSERT_EQ(token.size(), 32u);
        ASSERT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
        seen.insert(token);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(BlockingPool, RunsBlockingWorkOffTheCallerAndResumesOnIt) {
    boost::asio::io_context context;
    std::thread::id io_thread, work_thread, resumed_thread;
    auto task = [&]() -> boost::asio::awaitable<int> {
        io_thread = std::this_thread::get_id();
        // The work records its thread and sleeps, so the test can tell that it ran away from the
        // io_context thread and that the coroutine came back to that thread afterwards.
        int v = co_await BlockingPool::instance().run([&] {
            work_thread = std::this_thread::get_id();
            std::this_thread::sleep_for(milliseconds(20));
            return 42;
        });
        resumed_thread = std::this_thread::get_id();
        co_return v;
    };
    auto result = boost::asio::co_spawn(context, task(), boost::asio::use_future);
    // run returns once the spawned coroutine finishes and no work is left, so the future is ready
    // before get is called.
    context.run();
    EXPECT_EQ(result.get(), 42);
    EXPECT_NE(work_thread, io_thread);
    EXPECT_EQ(resumed_thread, io_thread);
}

TEST(BlockingPool, BlockingCallsDoNotQueueBehindEachOther) {
    BlockingPool pool(64, milliseconds(200));
    std::atomic<int> running{0}, peak{0};
    std::atomic<int> done{0};
    for (int i = 0; i < 16; ++i)
        pool.submit([&] {
            // Each job raises peak to the count running when it starts; compare_exchange_weak
            // reloads prev on failure, so the loop stops once peak is at least now.
            int now = ++running;
            int prev = peak.load();
            while (now > prev && !peak.compare_exchange_weak(prev, now)) {
            }
            std::this_thread::sleep_for(milliseconds(300));
            --running;
            ++done;
        });
    // The thirty-second deadlines bound the waits, so a pool that queues jobs or never retires
    // threads fails the checks rather than hanging.
    auto deadline = steady_clock::now() + seconds(30);
    while (done < 16 && steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(10));
    EXPECT_EQ(done, 16);
    EXPECT_EQ(peak, 16); // all sixteen ran at once
    // Idle threads retire.
    deadline = steady_clock::now() + seconds(30);
    while (pool.thread_count_for_test() > 0 && steady_clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(pool.thread_count_for_test(), 0u);
}

} // namespace
} // namespace orvantel_helper::util

namespace orvantel_helper::util {
namespace {

// Captures held by value in a named callable are destroyed exactly once.
TEST(BlockingPool, CallableCapturesAreReleasedOnce) {
    boost::asio::io_context context;
    auto shared = std::make_shared<int>(7);
    auto task = [&]() -> boost::asio::awaitable<int> {
        auto first = [shared] { return *shared; };
        int a = co_await BlockingPool::instance().run(first);
        auto named = [shared] { return *shared + 1; };
        int b = co_await BlockingPool::instance().run(named);
        int c = co_await BlockingPool::instance().run([&shared] { return *shared; });
        co_return a + b + c;
    };
    auto result = boost::asio::co_spawn(context, task(), boost::asio::use_future);
    context.run();
    // a is 7, b is 8 and c is 7, giving 22.
    EXPECT_EQ(result.get(), 22);
    // A use count of one means no copy of shared outlives the calls; the by-reference lambda never
    // added one, and first and named go with the coroutine frame.
    EXPECT_EQ(shared.use_count(), 1);
}

} // namespace
} // namespace orvantel_helper::util

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "util/json_relay.hpp"
#include "util/large_buffer.hpp"

namespace orvantel_helper::util {
namespace {

constexpr std::size_t mib = 1024 * 1024;

class LargeBuffers : public ::testing::Test {
protected:
    void SetUp() override { release_large_buffers(); }
    void TearDown() override {
        set_large_buffer_idle(large_buffer_idle);
        release_large_buffers();
    }
};

// A buffer given back serves the next take that fits, the smallest that fits first; it comes
// back empty; buffers outside the bounds are never kept, and at most a few are.
TEST_F(LargeBuffers, ReusesKeptBuffersWithinTheirBounds) {
    std::string big = take_large_buffer(4 * mib);
    ASSERT_GE(big.capacity(), 4 * mib);
    big.assign(4 * mib, 'x');
    auto const* big_data = big.data();
    std::string mid = take_large_buffer(2 * mib);
    auto const* mid_data = mid.data();
    give_back_large_buffer(std::move(big));
    give_back_large_buffer(std::move(mid));
    EXPECT_TRUE(big.empty());
    EXPECT_GE(kept_large_buffer_bytes(), 6 * mib);

    std::string again = take_large_buffer(mib);
    EXPECT_EQ(again.data(), mid_data);
    EXPECT_TRUE(again.empty());
    std::string again_big = take_large_buffer(3 * mib);
    EXPECT_EQ(again_big.data(), big_data);
    EXPECT_EQ(kept_large_buffer_bytes(), 0u);
    std::string fresh = take_large_buffer(mib);
    EXPECT_GE(fresh.capacity(), mib);

    std::string small(64 * 1024, 'y');
    std::string huge = take_large_buffer(large_buffer_max + mib);
    give_back_large_buffer(std::move(small));
    give_back_large_buffer(std::move(huge));
    EXPECT_EQ(kept_large_buffer_bytes(), 0u);

    std::string held[large_buffer_count + 2];
    for (auto& h : held) h = take_large_buffer(mib);
    for (auto& h : held) give_back_large_buffer(std::move(h));
    EXPECT_LE(kept_large_buffer_bytes(), large_buffer_count * (mib + 64 * 1024));
}

// Kept buffers are freed once unused for the idle time, so an idle helper holds none.
TEST_F(LargeBuffers, FreesKeptBuffersWhenIdle) {
    set_large_buffer_idle(std::chrono::milliseconds(20));
    give_back_large_buffer(take_large_buffer(2 * mib));
    EXPECT_GE(kept_large_buffer_bytes(), 2 * mib);
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (kept_large_buffer_bytes() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(kept_large_buffer_bytes(), 0u);
}

// The relay writes into kept buffers and gives the input's buffer back; the bytes do not change.
TEST_F(LargeBuffers, RelayUsesAndReturnsKeptBuffers) {
    std::string const image(3 * mib, 'Q');
    std::string const expected = R"({"image":")" + image + R"(","width":1920})";
    for (int round = 0; round < 3; ++round) {
        std::string text = take_large_buffer(4 * mib);
        text = R"({"width": 1920, "image": ")" + image + R"("})";
        ASSERT_TRUE(relay_json(text, InvalidUtf8::Replace));
        EXPECT_EQ(text, expected);
        EXPECT_GE(kept_large_buffer_bytes(), 3 * mib); // the input's buffer
        auto copy = relay_json_copy(text, InvalidUtf8::Refuse);
        ASSERT_TRUE(copy);
        EXPECT_EQ(*copy, expected);
        give_back_large_buffer(std::move(*copy));
        give_back_large_buffer(std::move(text));
    }
}

// An allocator that notes the thread each allocation is freed on.
struct FreeLog {
    std::mutex mutex;
    std::vector<std::thread::id> threads;
    std::size_t count() {
        std::lock_guard lock(mutex);
        return threads.size();
    }
};
FreeLog free_log;

template <class T> struct NotingAllocator {
    using value_type = T;
    NotingAllocator() = default;
    template <class U> NotingAllocator(NotingAllocator<U> const&) {}
    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) {
        {
            std::lock_guard lock(free_log.mutex);
            free_log.threads.push_back(std::this_thread::get_id());
        }
        std::allocator<T>().deallocate(p, n);
    }
    bool operator==(NotingAllocator const&) const = default;
};

using Words = std::vector<std::uint64_t, NotingAllocator<std::uint64_t>>;

// Vectors are kept by their bytes (elements times their size), as the relay's token lists are;
// a large one a server thread lets go of is freed on the blocking pool, never on that thread
// (munmap there stalled /health for milliseconds while relays faulted pages in).
TEST_F(LargeBuffers, KeepsVectorsAndFreesLargeOnesOnThePool) {
    // Never destroyed, as the helper's own: its sweeper may still run after the test.
    static auto* const kept_words = new KeptBuffers<Words>;
    auto& kept = *kept_words;
    Words first = kept.take(mib / sizeof(std::uint64_t));
    ASSERT_GE(first.capacity() * sizeof(std::uint64_t), mib);
    first.assign(1000, 7);
    auto const* data = first.data();
    kept.give_back(std::move(first));
    EXPECT_GE(kept.kept_bytes(), mib);
    Words again = kept.take(large_buffer_min / sizeof(std::uint64_t));
    EXPECT_TRUE(again.empty());
    EXPECT_EQ(again.data(), data) << "a kept vector serves a take that fits";

    // 64 KiB of elements: below the bounds, freed at once where it is given back.
    auto const before_small = free_log.count();
    kept.give_back(Words(8 * 1024, 1));
    ASSERT_EQ(free_log.count(), before_small + 1);
    EXPECT_EQ(free_log.threads.back(), std::this_thread::get_id());

    // Past the bounds: freed on a pool thread.
    auto const before_large = free_log.count();
    kept.give_back(kept.take(2 * large_buffer_max / sizeof(std::uint64_t)));
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (free_log.count() == before_large && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(free_log.count(), before_large + 1);
    EXPECT_NE(free_log.threads.back(), std::this_thread::get_id());
    kept.give_back(std::move(again));
    kept.release();
}

} // namespace
} // namespace orvantel_helper::util

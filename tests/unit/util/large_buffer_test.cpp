#include <chrono>
#include <string>
#include <thread>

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

} // namespace
} // namespace orvantel_helper::util

/*
 * Tests for AppState, each built by fresh() on a StubRuntime. They cover the API base URL taken
 * from the environment, pairing, the AI gateway settings and their last test result, and the
 * bounded, expiring, take-once set of auth states. They also check how reads behave while other
 * threads write. Copies of an AppState act on one shared state, as the pairing test shows. The
 * credentials tests check that a thread's cached copy follows every writer and is never handed to
 * a different state.
 */
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "native/stub_runtime.hpp"
#include "state/app_state.hpp"

namespace orvantel_helper::state {
namespace {

// Each call gives a separate state, so no test sees another's pairing, runs or auth states.
AppState fresh() { return AppState::with_runtime(std::make_shared<native::StubRuntime>()); }

TEST(AppState, ApiBaseUrlFromEnvironment) {
    ::unsetenv("ORVANTEL_API_URL");
    // Each check builds a new state after changing the variable. An unset or empty value gives the
    // default.
    EXPECT_EQ(fresh().api_base_url(), "https://api.orvantel.com");
    ::setenv("ORVANTEL_API_URL", "", 1);
    EXPECT_EQ(fresh().api_base_url(), "https://api.orvantel.com");
    ::setenv("ORVANTEL_API_URL", " http://x/ ", 1);
    // A set value is returned as it stands, with its spaces and trailing slash kept.
    EXPECT_EQ(fresh().api_base_url(), " http://x/ ");
    ::setenv("ORVANTEL_API_URL", "http://\xFF", 1);
    // A value holding the byte 0xFF falls back to the default like an empty one.
    EXPECT_EQ(fresh().api_base_url(), "https://api.orvantel.com");
    ::unsetenv("ORVANTEL_API_URL");
}

TEST(AppState, FreshStateAndPairing) {
    auto s = fresh();
    EXPECT_FALSE(s.is_paired());
    EXPECT_EQ(s.ai_gateway(), AiGatewaySettings{});
    EXPECT_EQ(s.ai_gateway().gateway_id, "default");
    // An empty token is stored as a present but empty optional, yet it does not count as paired.
    s.set_pairing("");
    EXPECT_FALSE(s.is_paired());
    EXPECT_EQ(s.pairing_token(), std::optional<std::string>(""));
    // The copy shares its state with s, so pairing through the copy makes s paired too.
    auto copy = s;
    copy.set_pairing("tok");
    EXPECT_TRUE(s.is_paired());
    EXPECT_EQ(s.snapshot().pairing_token, std::optional<std::string>("tok"));
}

TEST(AppState, TestResultReplacesTheEarlierOne) {
    auto s = fresh();
    s.update_ai_gateway(false, "boom");
    auto first = s.ai_gateway();
    EXPECT_EQ(first.last_test_ok, false);
    EXPECT_EQ(first.last_test_error, std::optional<std::string>("boom"));
    ASSERT_TRUE(first.last_tested_at.has_value());
    // The test expects a timestamp of exactly 24 characters.
    EXPECT_EQ(first.last_tested_at->size(), 24u);
    s.update_ai_gateway(true, std::nullopt);
    auto second = s.ai_gateway();
    EXPECT_EQ(second.last_test_ok, true);
    EXPECT_FALSE(second.last_test_error.has_value());
    // Timestamps compare as strings here, which orders them correctly only because every one has
    // the same fixed width.
    EXPECT_GE(*second.last_tested_at, *first.last_tested_at);
}

// Auth states are taken with an explicit time, so the test can move the clock forward without
// waiting.
TEST(AppState, AuthStatesAreBoundedExpireAndAreTakenOnce) {
    auto s = fresh();
    auto t0 = AppState::Clock::now();
    EXPECT_FALSE(s.take_auth_state("x", t0));
    s.add_auth_state("a", t0);
    // Adding the same state twice stores it twice, so it can be taken twice and then no more.
    s.add_auth_state("a", t0);
    EXPECT_TRUE(s.take_auth_state("a", t0));
    EXPECT_TRUE(s.take_auth_state("a", t0));
    EXPECT_FALSE(s.take_auth_state("a", t0));

    // Seventeen distinct states go into an emptied set. Only s1 through s16 remain afterwards.
    for (int i = 0; i < 17; ++i) s.add_auth_state("s" + std::to_string(i), t0);
    EXPECT_FALSE(s.take_auth_state("s0", t0)); // the oldest was dropped
    EXPECT_TRUE(s.take_auth_state("s16", t0));
    // At nine minutes a state can still be taken, but at exactly ten minutes it has expired.
    EXPECT_TRUE(s.take_auth_state("s1", t0 + std::chrono::minutes(9)));
    EXPECT_FALSE(s.take_auth_state("s2", t0 + std::chrono::minutes(10)));
}

TEST(AppState, SnapshotIsConsistentUnderConcurrentWrites) {
    auto s = fresh();
    s.set_pairing("old");
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        // The writer swaps between a short token and a 64-character one as fast as it can. Each
        // snapshot must hold one whole value, never a mix of the two.
        for (int i = 0; !stop; ++i) s.set_pairing(i % 2 ? std::string(64, 'n') : std::string("old"));
    });
    for (int i = 0; i < 20000; ++i) {
        auto token = s.snapshot().pairing_token;
        ASSERT_TRUE(token == std::string("old") || token == std::string(64, 'n'));
    }
    // Stop the writer before joining it, otherwise join would never return.
    stop = true;
    writer.join();
}

// Each thread keeps its own copy of the credentials: every writer must make the next read on
// every thread see the change, and two states read by one thread must never lend each other
// their copy.
TEST(AppState, CredentialsCopyFollowsEveryWriterOnEveryThread) {
    auto a = fresh();
    auto b = fresh();
    a.set_pairing("token-a");
    b.set_pairing("token-b");
    // Read on another thread first, so that thread holds a copy when the writers run here.
    auto read_elsewhere = [](AppState const& s) {
        Credentials copy;
        std::thread([&] { copy = s.credentials(); }).join();
        return copy;
    };
    auto on_this_thread = [](AppState const& s) { return s.credentials(); };
    // The unary plus turns each captureless lambda into a function pointer, so both share one type
    // and fit in one initializer list.
    for (auto read : {+read_elsewhere, +on_this_thread}) {
        EXPECT_EQ(read(a).pairing_token, "token-a");
        EXPECT_EQ(read(b).pairing_token, "token-b");
        EXPECT_EQ(read(a).pairing_token, "token-a");
    }
    Credentials seen;
    // The thread reads once so that it holds a cached copy, then signals step 1 and waits. This
    // thread writes and signals step 2, and the second read on the same thread must already show
    // the write.
    auto read_on_one_thread = [&](auto&& write) {
        std::mutex m;
        std::condition_variable cv;
        int step = 0;
        std::thread t([&] {
            (void)a.credentials();
            std::unique_lock lock(m);
            step = 1;
            cv.notify_all();
            cv.wait(lock, [&] { return step == 2; });
            seen = a.credentials();
        });
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return step == 1; });
        write();
        step = 2;
        cv.notify_all();
        lock.unlock();
        t.join();
    };
    read_on_one_thread([&] { a.set_pairing("token-a2"); });
    EXPECT_EQ(seen.pairing_token, "token-a2");
    AiGatewaySettings gateway;
    gateway.account_id = "acct";
    read_on_one_thread([&] { a.set_ai_gateway(gateway); });
    EXPECT_EQ(seen.ai_gateway.account_id, "acct");
    read_on_one_thread([&] { a.update_ai_gateway(false, "pi_not_installed"); });
    EXPECT_EQ(seen.ai_gateway.last_test_error, "pi_not_installed");
    EXPECT_EQ(seen.ai_gateway.last_test_ok, false);
    EXPECT_EQ(b.credentials().pairing_token, "token-b");
    auto const generation_a = a.credentials().generation; // the copy is reused by the next call
    // The two states carry different generations, so a thread's copy for a cannot pass as b's.
    EXPECT_NE(generation_a, b.credentials().generation);
}

} // namespace
} // namespace orvantel_helper::state

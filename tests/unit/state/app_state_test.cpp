#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "native/stub_runtime.hpp"
#include "state/app_state.hpp"

namespace orvantel_helper::state {
namespace {

AppState fresh() { return AppState::with_runtime(std::make_shared<native::StubRuntime>()); }

TEST(AppState, ApiBaseUrlFromEnvironment) {
    ::unsetenv("ORVANTEL_API_URL");
    EXPECT_EQ(fresh().api_base_url(), "https://api.orvantel.com");
    ::setenv("ORVANTEL_API_URL", "", 1);
    EXPECT_EQ(fresh().api_base_url(), "https://api.orvantel.com");
    ::setenv("ORVANTEL_API_URL", " http://x/ ", 1);
    EXPECT_EQ(fresh().api_base_url(), " http://x/ ");
    ::setenv("ORVANTEL_API_URL", "http://\xFF", 1);
    EXPECT_EQ(fresh().api_base_url(), "https://api.orvantel.com");
    ::unsetenv("ORVANTEL_API_URL");
}

TEST(AppState, FreshStateAndPairing) {
    auto s = fresh();
    EXPECT_FALSE(s.is_paired());
    EXPECT_EQ(s.ai_gateway(), AiGatewaySettings{});
    EXPECT_EQ(s.ai_gateway().gateway_id, "default");
    s.set_pairing("");
    EXPECT_FALSE(s.is_paired());
    EXPECT_EQ(s.pairing_token(), std::optional<std::string>(""));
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
    EXPECT_EQ(first.last_tested_at->size(), 24u);
    s.update_ai_gateway(true, std::nullopt);
    auto second = s.ai_gateway();
    EXPECT_EQ(second.last_test_ok, true);
    EXPECT_FALSE(second.last_test_error.has_value());
    EXPECT_GE(*second.last_tested_at, *first.last_tested_at);
}

TEST(AppState, AuthStatesAreBoundedExpireAndAreTakenOnce) {
    auto s = fresh();
    auto t0 = AppState::Clock::now();
    EXPECT_FALSE(s.take_auth_state("x", t0));
    s.add_auth_state("a", t0);
    s.add_auth_state("a", t0);
    EXPECT_TRUE(s.take_auth_state("a", t0));
    EXPECT_TRUE(s.take_auth_state("a", t0));
    EXPECT_FALSE(s.take_auth_state("a", t0));

    for (int i = 0; i < 17; ++i) s.add_auth_state("s" + std::to_string(i), t0);
    EXPECT_FALSE(s.take_auth_state("s0", t0)); // the oldest was dropped
    EXPECT_TRUE(s.take_auth_state("s16", t0));
    EXPECT_TRUE(s.take_auth_state("s1", t0 + std::chrono::minutes(9)));
    EXPECT_FALSE(s.take_auth_state("s2", t0 + std::chrono::minutes(10)));
}

TEST(AppState, SnapshotIsConsistentUnderConcurrentWrites) {
    auto s = fresh();
    s.set_pairing("old");
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop; ++i) s.set_pairing(i % 2 ? std::string(64, 'n') : std::string("old"));
    });
    for (int i = 0; i < 20000; ++i) {
        auto token = s.snapshot().pairing_token;
        ASSERT_TRUE(token == std::string("old") || token == std::string(64, 'n'));
    }
    stop = true;
    writer.join();
}

} // namespace
} // namespace orvantel_helper::state

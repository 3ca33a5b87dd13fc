// The stored-state transactions: the files and the live state end from the same writer, and a
// failed step is named by its error.
#include "settings/store.hpp"

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "settings/auth.hpp"
#include "settings/config.hpp"
#include "settings/paths.hpp"
#include "support/temp_home.hpp"
#include "support/test_server.hpp"

namespace orvantel_helper::settings {
namespace {

namespace fs = std::filesystem;

// Runs one awaitable to its end on a context of its own.
template <class T> T await(boost::asio::awaitable<T> work) {
    boost::asio::io_context io;
    // use_future makes co_spawn return a future. run returns once the coroutine ends, and get
    // either yields its value or rethrows its exception.
    auto result = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
    io.run();
    return result.get();
}

// A missing gateway id is filled with default. The returned settings, the state's live copy and
// what load reads back from disk must all be equal.
TEST(Store, ReplaceThenResetKeepTheFilesAndTheLiveSettingsTogether) {
    testing::TempHome home;
    auto state = testing::stub_state();
    auto replaced = await(replace_gateway(state, {"acc", std::nullopt, "tok", "alias"}));
    ASSERT_TRUE(replaced) << replaced.error().message;
    EXPECT_EQ(replaced->account_id, "acc");
    EXPECT_EQ(replaced->gateway_id, "default");
    EXPECT_EQ(state.ai_gateway(), *replaced);
    EXPECT_EQ(load(), *replaced);

    // A replace without a token keeps the stored one.
    replaced = await(replace_gateway(state, {"acc2", "gw", std::nullopt, std::nullopt}));
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->cloudflare_api_token, "tok");
    EXPECT_EQ(load(), *replaced);

    // Reset returns default settings and removes the gateway token file.
    auto reset = await(reset_gateway(state));
    ASSERT_TRUE(reset);
    EXPECT_EQ(*reset, state::AiGatewaySettings{});
    EXPECT_EQ(state.ai_gateway(), *reset);
    EXPECT_EQ(load(), *reset);
    EXPECT_FALSE(fs::exists(ai_gateway_token()));

    // record_gateway_test reports whether it saved, plus the settings it wrote, and the error name
    // reaches the config file.
    auto recorded = await(record_gateway_test(state, false, std::string("pi_not_installed")));
    EXPECT_TRUE(recorded.saved);
    EXPECT_EQ(recorded.settings.last_test_error, "pi_not_installed");
    EXPECT_EQ(load().last_test_error, "pi_not_installed");
}

// Sixteen gateway replacements and sixteen pairings are interleaved on one context run by two
// threads. Whichever writer ends last, the files must match the live state rather than a mix of
// two writers.
TEST(Store, ConcurrentTransactionsEndWithTheFilesAndStateOfOneWriter) {
    testing::TempHome home;
    auto state = testing::stub_state();
    boost::asio::io_context io;
    for (int i = 0; i < 16; ++i) {
        auto const n = std::to_string(i);
        boost::asio::co_spawn(io, replace_gateway(state, {"acc-" + n, "gw-" + n, "tok-" + n, {}}),
                              boost::asio::detached);
        boost::asio::co_spawn(io, store_pairing(state, "pair-" + n), boost::asio::detached);
    }
    std::thread other([&io] { io.run(); });
    io.run();
    other.join();
    EXPECT_EQ(load(), state.ai_gateway());
    EXPECT_EQ(read_token(), state.credentials().pairing_token);
}

// A secrets folder others may write is not the user's own: no token is written into it.
TEST(Store, AFailedStepIsNamedAndLeavesTheLiveStateAsItWas) {
    testing::TempHome home;
    auto state = testing::stub_state();
    fs::create_directories(secrets_dir());
    // perms::all grants write to group and others, so the secrets directory is no longer the
    // user's own and every token write into it is refused.
    fs::permissions(secrets_dir(), fs::perms::all);
    auto paired = await(store_pairing(state, "pair"));
    ASSERT_FALSE(paired);
    EXPECT_EQ(paired.error().error, StoreError::TokenWriteFailed);
    // The failed pairing leaves the state unpaired.
    EXPECT_FALSE(state.is_paired());

    auto replaced = await(replace_gateway(state, {"acc", std::nullopt, "tok", std::nullopt}));
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().error, StoreError::TokenWriteFailed);
    EXPECT_FALSE(replaced.error().message.empty());
    // The live gateway settings stay at their defaults after the failed replace.
    EXPECT_EQ(state.ai_gateway(), state::AiGatewaySettings{});

    auto reset = await(reset_gateway(state));
    ASSERT_FALSE(reset);
    // With the directory refused, reset fails at its token-clearing step even though no token file
    // was ever written.
    EXPECT_EQ(reset.error().error, StoreError::TokenClearFailed);
}

} // namespace
} // namespace orvantel_helper::settings

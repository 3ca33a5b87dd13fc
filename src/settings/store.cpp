/*
 * Runs each transaction as a lambda on the blocking pool while holding one process-wide mutex from
 * lock_writes. Inside, the files are written first and the live AppState is updated only after the
 * writes succeed, except for a test record, which updates the live state first. Every failure
 * becomes a StoreFailure carrying the step and the cause's message. The lambdas capture the
 * coroutine's parameters by reference; those parameters live in the coroutine frame until the
 * awaited result returns.
 */
#include "settings/store.hpp"

#include <mutex>

#include "settings/auth.hpp"
#include "settings/config.hpp"
#include "util/blocking_pool.hpp"

namespace orvantel_helper::settings {

namespace {

// The one lock of every transaction below. Not recursive: the file functions never take it.
std::unique_lock<std::mutex> lock_writes() {
    // A function-local static, initialised once; the returned unique_lock keeps it locked until
    // the lambda returns.
    static std::mutex writes;
    return std::unique_lock<std::mutex>(writes);
}

tl::unexpected<StoreFailure> failed(StoreError error, Error const& cause) {
    return tl::unexpected(StoreFailure{error, cause.message});
}

} // namespace

boost::asio::awaitable<StoreResult<void>> store_pairing(state::AppState state, std::string token) {
    co_return co_await util::BlockingPool::instance().run([&]() -> StoreResult<void> {
        auto lock = lock_writes();
        // The file is written before the live state; a failed write returns early, so set_pairing
        // never runs.
        if (auto stored = store_token(token); !stored)
            return failed(StoreError::TokenWriteFailed, stored.error());
        state.set_pairing(token);
        return {};
    });
}

boost::asio::awaitable<StoreResult<state::AiGatewaySettings>>
replace_gateway(state::AppState state, GatewayUpdate update) {
    co_return co_await util::BlockingPool::instance().run(
        [&]() -> StoreResult<state::AiGatewaySettings> {
            auto lock = lock_writes();
            state::AiGatewaySettings next;
            next.account_id = update.account_id;
            if (update.gateway_id) next.gateway_id = *update.gateway_id;
            next.byok_alias = update.byok_alias;
            // Without a new token, the live settings take the token currently in the file, read
            // under the write lock so no concurrent transaction rewrites it in between.
            next.cloudflare_api_token =
                update.api_token ? update.api_token : read_ai_gateway_token();
            // config.toml goes first: if the token write then fails, config.toml already holds the
            // new account fields while the live settings keep the old ones.
            if (auto saved = save_config(next); !saved)
                return failed(StoreError::SettingsWriteFailed, saved.error());
            if (update.api_token) {
                if (auto stored = store_ai_gateway_token(*update.api_token); !stored)
                    return failed(StoreError::TokenWriteFailed, stored.error());
            }
            state.set_ai_gateway(next);
            return next;
        });
}

boost::asio::awaitable<StoreResult<state::AiGatewaySettings>> reset_gateway(state::AppState state) {
    co_return co_await util::BlockingPool::instance().run(
        [&]() -> StoreResult<state::AiGatewaySettings> {
            auto lock = lock_writes();
            state::AiGatewaySettings defaults;
            // If the deletion then fails, config.toml already holds the defaults while the live
            // settings are unchanged.
            if (auto saved = save_config(defaults); !saved)
                return failed(StoreError::SettingsWriteFailed, saved.error());
            if (auto deleted = delete_ai_gateway_token(); !deleted)
                return failed(StoreError::TokenClearFailed, deleted.error());
            state.set_ai_gateway(defaults);
            return defaults;
        });
}

boost::asio::awaitable<RecordedTest> record_gateway_test(state::AppState state, bool ok,
                                                         std::optional<std::string> error) {
    co_return co_await util::BlockingPool::instance().run([&]() -> RecordedTest {
        auto lock = lock_writes();
        // The live settings take the outcome and a new credentials generation before the save, so
        // a failed save still leaves them recorded.
        state.update_ai_gateway(ok, std::move(error));
        auto recorded = state.ai_gateway();
        // Left as constructed when the write succeeds; only a failed write replaces it.
        StoreResult<void> saved;
        if (auto written = save_config(recorded); !written)
            saved = failed(StoreError::SettingsWriteFailed, written.error());
        return RecordedTest{std::move(recorded), std::move(saved)};
    });
}

} // namespace orvantel_helper::settings

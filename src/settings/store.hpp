#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "state/ai_gateway_settings.hpp"
#include "state/app_state.hpp"
#include "util/result.hpp"

// The stored-state transactions: each writes the files it owns (the pairing token, config.toml,
// the AI gateway token) and then updates the live state, whole, under one process-wide write lock
// and on the blocking pool. Two concurrent transactions so never leave the files from one and the
// live state from the other, and no caller has a lock to remember. The lock is never held across
// network I/O, and the state lock is taken inside it, briefly, by the live update. A transaction
// that fails part-way keeps its order of steps and does not roll back. Awaitable from a server
// thread; safe from any.
namespace orvantel_helper::settings {

// The step of a transaction that failed.
enum class StoreError {
    TokenWriteFailed,    // a token file could not be written
    SettingsWriteFailed, // config.toml could not be written
    TokenClearFailed,    // the AI gateway token file could not be removed
};

struct StoreFailure {
    StoreError error;
    std::string message; // the cause, for the log
};

template <class T> using StoreResult = Result<T, StoreFailure>;

// Writes the pairing token file, then marks the state paired with the token. On a failed write
// the state is left as it was.
boost::asio::awaitable<StoreResult<void>> store_pairing(state::AppState state, std::string token);

// The AI gateway settings a replace writes. Absent values are absent afterwards; an absent API
// token keeps the stored one.
struct GatewayUpdate {
    std::optional<std::string> account_id;
    std::optional<std::string> gateway_id; // absent: the default
    std::optional<std::string> api_token;
    std::optional<std::string> byok_alias;
};

// Writes config.toml, then the API token file when a token is given, then the live settings.
// Returns the settings as now stored.
boost::asio::awaitable<StoreResult<state::AiGatewaySettings>>
replace_gateway(state::AppState state, GatewayUpdate update);

// Writes the default settings to config.toml, removes the API token file, then resets the live
// settings. Returns the defaults.
boost::asio::awaitable<StoreResult<state::AiGatewaySettings>> reset_gateway(state::AppState state);

// A gateway test's outcome as recorded: the live settings with it, and whether config.toml took
// it (the live settings keep it either way).
struct RecordedTest {
    state::AiGatewaySettings settings;
    StoreResult<void> saved;
};

// Records a gateway test's outcome in the live settings, then saves them to config.toml.
boost::asio::awaitable<RecordedTest> record_gateway_test(state::AppState state, bool ok,
                                                         std::optional<std::string> error);

} // namespace orvantel_helper::settings

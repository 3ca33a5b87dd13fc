#pragma once

// The interior of AppState, seen only by the state's own sources.

#include <atomic>
#include <deque>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "state/app_state.hpp"
#include "state/run_stream.hpp"

namespace orvantel_helper::state {

struct PendingAuthState {
    std::string value;
    AppState::Clock::time_point expires_at;
};

struct Inner {
    mutable std::shared_mutex mutex;
    std::optional<std::string> pairing_token;
    AiGatewaySettings ai_gateway;
    std::unordered_map<std::string, ActiveRun> runs;
    std::unordered_map<std::string, RunStream> streams;
    std::deque<PendingAuthState> pending_auth_states;
    // runner_configured(pairing_token, ai_gateway), refreshed by every writer of either.
    std::atomic<bool> runner_ready{false};
};

} // namespace orvantel_helper::state

#pragma once

// The interior of AppState, seen only by the state's own sources.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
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

// One registered run: its record, its stream and its place in registration order.
struct RegisteredRun {
    ActiveRun run; // run.run_id is its key in RunRegistry::runs
    RunStream stream;
    std::uint64_t order = 0;
    // Its neighbours in registration order (RunRegistry::oldest): map nodes never move, so the
    // order costs two pointers a run where an ordered map cost a node and a rebalance.
    RegisteredRun* older = nullptr;
    RegisteredRun* newer = nullptr;
};

// The runs, keyed by id, with the two orders the cap forgets them in.
struct RunRegistry {
    std::unordered_map<std::string, RegisteredRun> runs;
    RegisteredRun* oldest = nullptr; // every run, oldest first, through `newer`
    RegisteredRun* newest = nullptr;
    std::map<std::uint64_t, std::string const*> cancelled; // the cancelled ones, oldest first
    std::uint64_t next_order = 0;
    std::size_t bytes = 0; // the sum of run_bytes over the runs
    std::size_t max_runs = AppState::max_runs;
    std::size_t max_bytes = AppState::max_run_bytes;
};

struct Inner {
    mutable std::shared_mutex mutex;
    std::optional<std::string> pairing_token;
    AiGatewaySettings ai_gateway;
    RunRegistry registry;
    std::deque<PendingAuthState> pending_auth_states;
    // Read on every request without the lock, so on a cache line of their own, away from the
    // lock and the registry that every registration writes.
    // runner_configured(pairing_token, ai_gateway), refreshed by every writer of either.
    alignas(64) std::atomic<bool> runner_ready{false};
    // Credentials::generation of the pairing token and gateway settings; a new one from every
    // writer of either, under the write lock.
    std::atomic<std::uint64_t> credentials_generation{0};
};

} // namespace orvantel_helper::state

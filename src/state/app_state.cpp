/*
 * Implements the shared AppState handle over one Inner, guarded by a reader-writer mutex. Writers
 * take the unique lock, change the pairing token or gateway settings, then store a fresh
 * credentials generation and, for token or settings replacements, recompute runner_ready. Readers
 * take the shared lock and copy values out. credentials() avoids even that by caching a per-thread
 * copy and reloading it only when the atomic generation differs. Pending sign-in states form a
 * bounded queue: expired entries are pruned when a new one is added, and a matching entry is
 * removed on first use.
 */
#include "state/app_state.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "state/inner.hpp"
#include "state/runner_auth.hpp"
#include "util/build_settings.hpp"
#include "util/env.hpp"
#include "util/http_client.hpp"
#include "util/time.hpp"

namespace orvantel_helper::state {

namespace {

// Generations are drawn from one counter, so that no two contents, of any state, share one.
std::uint64_t new_generation() {
    // One counter for every AppState in the process, starting at 1, so a fresh thread cache
    // (generation 0) never matches and always loads on first use.
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

// Gives the credentials a new generation; called under the write lock after they changed.
void credentials_changed(Inner& inner) {
    // The release store pairs with the acquire load in credentials(), so a reader that sees the
    // new number also sees the contents written before it.
    inner.credentials_generation.store(new_generation(), std::memory_order_release);
}

// Called under the write lock after the pairing token or the gateway settings changed.
void refresh_runner_ready(Inner& inner) {
    inner.runner_ready.store(runner_configured(inner.pairing_token, inner.ai_gateway),
                             std::memory_order_release);
    credentials_changed(inner);
}

} // namespace

AppState AppState::with_runtime(std::shared_ptr<native::NativeRuntime> runtime) {
    AppState state;
    state.inner_ = std::make_shared<Inner>();
    // A new state gets its own generation, so a thread cache filled from another AppState cannot
    // match it.
    credentials_changed(*state.inner_);
    auto url = util::env_text("ORVANTEL_API_URL");
    state.api_base_url_ = std::make_shared<std::string const>(
        url && !url->empty() ? std::move(*url) : std::string(util::default_api_base_url));
    state.runtime_ = std::move(runtime);
    state.cloud_client_ = std::make_shared<util::HttpClient>();
    return state;
}

void AppState::set_pairing(std::string token) {
    std::unique_lock lock(inner_->mutex);
    inner_->pairing_token = std::move(token);
    refresh_runner_ready(*inner_);
}

std::optional<std::string> AppState::pairing_token() const {
    std::shared_lock lock(inner_->mutex);
    return inner_->pairing_token;
}

bool AppState::is_paired() const {
    std::shared_lock lock(inner_->mutex);
    // A present but empty token counts as unpaired.
    return inner_->pairing_token && !inner_->pairing_token->empty();
}

void AppState::add_auth_state(std::string state, Clock::time_point now) {
    std::unique_lock lock(inner_->mutex);
    auto& pending = inner_->pending_auth_states;
    // Expired entries go first so they do not count toward the cap; then, with 16 live entries,
    // adding one drops the oldest.
    std::erase_if(pending, [now](PendingAuthState const& p) { return p.expires_at <= now; });
    while (pending.size() >= max_pending_auth_states) pending.pop_front();
    pending.push_back({std::move(state), now + auth_state_lifetime});
}

bool AppState::take_auth_state(std::string_view state, Clock::time_point now) {
    std::unique_lock lock(inner_->mutex);
    auto& pending = inner_->pending_auth_states;
    auto it = std::find_if(pending.begin(), pending.end(), [&](PendingAuthState const& p) {
        // Expired entries that are not yet pruned never match; they stay until the next
        // add_auth_state.
        return p.value == state && p.expires_at > now;
    });
    if (it == pending.end()) return false;
    pending.erase(it);
    return true;
}

AiGatewaySettings AppState::ai_gateway() const {
    std::shared_lock lock(inner_->mutex);
    return inner_->ai_gateway;
}

void AppState::set_ai_gateway(AiGatewaySettings settings) {
    std::unique_lock lock(inner_->mutex);
    inner_->ai_gateway = std::move(settings);
    refresh_runner_ready(*inner_);
}

void AppState::update_ai_gateway(bool ok, std::optional<std::string> error) {
    // The timestamp is formatted before the lock is taken, keeping the write section short.
    auto tested_at = util::rfc3339_millis(std::chrono::system_clock::now());
    std::unique_lock lock(inner_->mutex);
    inner_->ai_gateway.last_test_ok = ok;
    inner_->ai_gateway.last_test_error = std::move(error);
    inner_->ai_gateway.last_tested_at = std::move(tested_at);
    // Only the generation moves here; runner_ready is not recomputed for a test outcome.
    credentials_changed(*inner_);
}

Credentials const& AppState::credentials() const {
    // One cache per thread, shared by every AppState used on that thread; the generation tells
    // them apart.
    thread_local Credentials copy;
    // The generation's cache line is written only by writers, so while nothing changes this
    // load leaves it shared between the cores.
    if (copy.generation != inner_->credentials_generation.load(std::memory_order_acquire)) {
        std::shared_lock lock(inner_->mutex);
        // Re-read under the lock: writers change contents and generation together under the write
        // lock, so the stored number matches exactly the copied contents.
        copy.generation = inner_->credentials_generation.load(std::memory_order_relaxed);
        copy.pairing_token = inner_->pairing_token;
        copy.ai_gateway = inner_->ai_gateway;
    }
    return copy;
}

// The acquire load pairs with the release store in refresh_runner_ready; no lock is taken.
bool AppState::runner_ready() const { return inner_->runner_ready.load(std::memory_order_acquire); }

AppStateSnapshot AppState::snapshot() const {
    std::shared_lock lock(inner_->mutex);
    // api_base_url_ is fixed at construction; only the Inner fields need the read lock.
    return {inner_->pairing_token, *api_base_url_, inner_->ai_gateway};
}

} // namespace orvantel_helper::state

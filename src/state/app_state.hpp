#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "state/ai_gateway_settings.hpp"
#include "state/run_stream.hpp"

namespace orvantel_helper::native {
class NativeRuntime;
}
namespace orvantel_helper::util {
class HttpClient;
}

namespace orvantel_helper::state {

struct Inner; // state/inner.hpp; only the state's own sources see it

// A plain copy of what the status endpoints need, taken under one read section.
struct AppStateSnapshot {
    std::optional<std::string> pairing_token;
    std::string api_base_url;
    AiGatewaySettings ai_gateway;
};

// The pairing token and the gateway settings as one thread last read them, with the generation
// they belong to: a number that changes whenever either changes, and never names two different
// contents (across every AppState of the process).
struct Credentials {
    std::uint64_t generation = 0;
    std::optional<std::string> pairing_token;
    AiGatewaySettings ai_gateway;
};

// The one shared state of the helper, as a cheap-to-copy handle: every copy shares one interior
// behind a single reader-writer lock. Each operation takes that lock at most once and never holds
// it across I/O or a suspension point, so any thread may call any operation at any time.
class AppState {
public:
    using Clock = std::chrono::steady_clock;

    // Builds the state; the cloud API base URL comes from ORVANTEL_API_URL or the default.
    static AppState with_runtime(std::shared_ptr<native::NativeRuntime> runtime);

    void set_pairing(std::string token);
    std::optional<std::string> pairing_token() const;
    bool is_paired() const;

    // Registers a pending sign-in state: at most max_pending_auth_states are kept (the oldest is
    // dropped) and each expires after auth_state_lifetime.
    void add_auth_state(std::string state, Clock::time_point now = Clock::now());
    // Consumes a pending, unexpired sign-in state equal to the argument; each is accepted once.
    bool take_auth_state(std::string_view state, Clock::time_point now = Clock::now());

    AiGatewaySettings ai_gateway() const;
    void set_ai_gateway(AiGatewaySettings settings);
    void update_ai_gateway(bool ok, std::optional<std::string> error);

    AppStateSnapshot snapshot() const;

    // The pairing token and gateway settings from the calling thread's own copy, refreshed (under
    // the read lock) only when a writer has changed them since. The request guard and the
    // settings and status endpoints read them on every request: the read lock's counter and the
    // copies cost each one more than the rest of the request. The reference holds until the
    // thread's next call: copy what is needed before a suspension point.
    Credentials const& credentials() const;

    // Whether the runner has credentials (a pairing token, or a complete gateway account), as
    // /health reports it. Kept up to date by the writers under the write lock and read without
    // any lock: /health runs on every thread and would otherwise contend for the lock's memory.
    bool runner_ready() const;

    // The run registry. Runs and streams are keyed by the exact bytes of the id. Events are
    // pushed only under the write lock and subscriptions are taken under the read lock, so a
    // subscriber's history and its live events join with no gap or duplicate.
    //
    // It is bounded: at most max_runs runs and max_run_bytes of run data (each run's parameters
    // text plus its stream history bytes). Registering one more first forgets the oldest
    // cancelled run, then the oldest run (registration order), until the new one fits under both
    // caps. A forgotten run is an unknown run: lookups find nothing, its id is free again, and
    // its open streams receive the unknown-run event and end. The one just registered is never
    // forgotten for its own sake, so a run larger than the byte cap is kept, alone.

    // Registers the run and its stream, replacing (and closing) any stream under the same id.
    void insert_run(ActiveRun run, RunStream stream);
    // Checks that the id is free and registers in one write section; false when it was taken.
    bool insert_run_if_absent(ActiveRun run, RunStream stream);
    std::optional<ActiveRun> get_run(std::string const& run_id) const;
    std::optional<std::string> run_stream_token(std::string const& run_id) const;
    // The run's history, a receiver of every later event and whether it had finished.
    std::optional<RunSubscription> subscribe_run(std::string const& run_id) const;
    // Cancels a running run: its stream gets the line "Run cancelled." and the done event.
    CancelOutcome cancel_run(std::string const& run_id);
    // The number of runs whose status is Running.
    std::size_t active_run_count() const;
    // How many receivers of the run's stream are alive; nothing for an unregistered id.
    std::optional<std::size_t> run_subscriber_count(std::string const& run_id) const;

    std::string const& api_base_url() const { return *api_base_url_; }
    std::shared_ptr<native::NativeRuntime> const& runtime() const { return runtime_; }
    std::shared_ptr<util::HttpClient> const& cloud_client() const { return cloud_client_; }

    // Lowers (or restores) this state's registry caps, so tests can reach them with few runs.
    // Takes effect at the next registration.
    void set_run_caps_for_test(std::size_t runs, std::size_t bytes);

    static constexpr std::size_t max_runs = 1000;
    static constexpr std::size_t max_run_bytes = std::size_t{16} * 1024 * 1024;
    static constexpr std::size_t max_pending_auth_states = 16;
    static constexpr auto auth_state_lifetime = std::chrono::minutes(10);

private:
    AppState() = default;

    std::shared_ptr<Inner> inner_;
    std::shared_ptr<std::string const> api_base_url_;
    std::shared_ptr<native::NativeRuntime> runtime_;
    std::shared_ptr<util::HttpClient> cloud_client_;
};

} // namespace orvantel_helper::state

#include <mutex>
#include <shared_mutex>
#include <vector>

#include "state/app_state.hpp"
#include "state/inner.hpp"

// The run registry of AppState: one map of runs in the interior, under the interior's lock, kept
// under a cap on the number of runs and on their bytes.
namespace orvantel_helper::state {

namespace {

using Node = std::unordered_map<std::string, RegisteredRun>::node_type;

nlohmann::json cancelled_done_value() {
    return nlohmann::json{{"type", "done"},
                          {"status", "cancelled"},
                          {"exit_code", nullptr},
                          {"note", "Run cancelled by the user."}};
}

// What a run counts against the byte cap.
std::size_t run_bytes(ActiveRun const& run, RunStream const& stream) {
    return run.parameters.size() + stream.history_bytes();
}

// Takes a run out of the registry and its orders. Its node is handed back so that the caller
// destroys it (closing its channel, freeing its history) after the lock is released.
Node take(RunRegistry& registry, std::unordered_map<std::string, RegisteredRun>::iterator it) {
    auto& entry = it->second;
    registry.bytes -= run_bytes(entry.run, entry.stream);
    (entry.older ? entry.older->newer : registry.oldest) = entry.newer;
    (entry.newer ? entry.newer->older : registry.newest) = entry.older;
    registry.cancelled.erase(entry.order);
    return registry.runs.extract(it);
}

// Forgets runs, oldest cancelled first, then oldest, until one more run of `bytes` fits under
// both caps (or nothing is left to forget). Their live subscribers get the Forgotten event.
void make_room(RunRegistry& registry, std::size_t bytes, std::vector<Node>& forgotten) {
    while (!registry.runs.empty() && (registry.runs.size() + 1 > registry.max_runs ||
                                       registry.bytes + bytes > registry.max_bytes)) {
        auto const& oldest_id = registry.cancelled.empty() ? registry.oldest->run.run_id
                                                           : *registry.cancelled.begin()->second;
        auto it = registry.runs.find(oldest_id);
        it->second.stream.forget();
        forgotten.push_back(take(registry, it));
    }
}

void add(RunRegistry& registry, ActiveRun run, RunStream stream) {
    // Text written by a JSON serialiser grows geometrically and may hold up to twice its size;
    // kept exactly, the bytes counted are the bytes held.
    run.parameters.shrink_to_fit();
    // The map never holds more than the cap: sized for it once, it never rehashes.
    if (registry.runs.bucket_count() < registry.max_runs) registry.runs.reserve(registry.max_runs);
    auto bytes = run_bytes(run, stream);
    auto order = registry.next_order++;
    bool const cancelled = run.status == RunStatus::Cancelled;
    auto id = run.run_id;
    auto it = registry.runs
                  .emplace(std::move(id), RegisteredRun{std::move(run), std::move(stream), order})
                  .first;
    registry.bytes += bytes;
    auto& entry = it->second;
    entry.older = registry.newest;
    (registry.newest ? registry.newest->newer : registry.oldest) = &entry;
    registry.newest = &entry;
    if (cancelled) registry.cancelled.emplace(order, &it->first);
}

} // namespace

void AppState::insert_run(ActiveRun run, RunStream stream) {
    std::vector<Node> dropped; // destroyed after the lock is released
    std::unique_lock lock(inner_->mutex);
    auto& registry = inner_->registry;
    // A replaced stream is closed (not forgotten) for its subscribers when its node is destroyed.
    if (auto it = registry.runs.find(run.run_id); it != registry.runs.end())
        dropped.push_back(take(registry, it));
    make_room(registry, run_bytes(run, stream), dropped);
    add(registry, std::move(run), std::move(stream));
}

bool AppState::insert_run_if_absent(ActiveRun run, RunStream stream) {
    std::vector<Node> forgotten; // destroyed after the lock is released
    std::unique_lock lock(inner_->mutex);
    auto& registry = inner_->registry;
    if (registry.runs.contains(run.run_id)) return false;
    make_room(registry, run_bytes(run, stream), forgotten);
    add(registry, std::move(run), std::move(stream));
    return true;
}

void AppState::set_run_caps_for_test(std::size_t runs, std::size_t bytes) {
    std::unique_lock lock(inner_->mutex);
    inner_->registry.max_runs = runs;
    inner_->registry.max_bytes = bytes;
}

std::optional<ActiveRun> AppState::get_run(std::string const& run_id) const {
    std::shared_lock lock(inner_->mutex);
    auto const& runs = inner_->registry.runs;
    auto it = runs.find(run_id);
    if (it == runs.end()) return std::nullopt;
    return it->second.run;
}

std::optional<std::string> AppState::run_stream_token(std::string const& run_id) const {
    std::shared_lock lock(inner_->mutex);
    auto const& runs = inner_->registry.runs;
    auto it = runs.find(run_id);
    if (it == runs.end()) return std::nullopt;
    return it->second.stream.stream_token();
}

std::optional<RunSubscription> AppState::subscribe_run(std::string const& run_id) const {
    std::shared_lock lock(inner_->mutex);
    auto const& runs = inner_->registry.runs;
    auto it = runs.find(run_id);
    if (it == runs.end()) return std::nullopt;
    auto const& stream = it->second.stream;
    return RunSubscription{stream.history(),
                           stream.subscribe(),
                           stream.finished()};
}

CancelOutcome AppState::cancel_run(std::string const& run_id) {
    std::unique_lock lock(inner_->mutex);
    auto& registry = inner_->registry;
    auto it = registry.runs.find(run_id);
    if (it == registry.runs.end()) return {CancelOutcome::Kind::NotFound, RunStatus::Running};
    auto& run = it->second.run;
    auto& stream = it->second.stream;
    if (run.status != RunStatus::Running) return {CancelOutcome::Kind::AlreadyTerminal, run.status};
    run.status = RunStatus::Cancelled;
    registry.cancelled.emplace(it->second.order, &it->first);
    // The two events count against the byte cap from now on; the next registration restores it.
    registry.bytes -= stream.history_bytes();
    stream.push_line("Run cancelled.");
    stream.push_done(cancelled_done_value());
    registry.bytes += stream.history_bytes();
    return {CancelOutcome::Kind::Cancelled, RunStatus::Cancelled};
}

std::size_t AppState::active_run_count() const {
    std::shared_lock lock(inner_->mutex);
    std::size_t count = 0;
    for (auto const& [id, entry] : inner_->registry.runs)
        count += entry.run.status == RunStatus::Running;
    return count;
}

std::optional<std::size_t> AppState::run_subscriber_count(std::string const& run_id) const {
    std::shared_lock lock(inner_->mutex);
    auto const& runs = inner_->registry.runs;
    auto it = runs.find(run_id);
    if (it == runs.end()) return std::nullopt;
    return it->second.stream.subscriber_count();
}

} // namespace orvantel_helper::state

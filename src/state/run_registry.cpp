#include <mutex>
#include <shared_mutex>

#include "state/app_state.hpp"
#include "state/inner.hpp"

// The run registry of AppState: two maps in the interior, under the interior's lock.
namespace orvantel_helper::state {

namespace {

nlohmann::json cancelled_done_value() {
    return nlohmann::json{{"type", "done"},
                          {"status", "cancelled"},
                          {"exit_code", nullptr},
                          {"note", "Run cancelled by the user."}};
}

} // namespace

void AppState::insert_run(ActiveRun run, RunStream stream) {
    auto id = run.run_id;
    std::unique_lock lock(inner_->mutex);
    // A replaced stream is destroyed here, which closes its channel for its subscribers.
    inner_->streams.insert_or_assign(id, std::move(stream));
    inner_->runs.insert_or_assign(std::move(id), std::move(run));
}

bool AppState::insert_run_if_absent(ActiveRun run, RunStream stream) {
    auto id = run.run_id;
    std::unique_lock lock(inner_->mutex);
    if (inner_->runs.contains(id)) return false;
    inner_->streams.insert_or_assign(id, std::move(stream));
    inner_->runs.emplace(std::move(id), std::move(run));
    return true;
}

std::optional<ActiveRun> AppState::get_run(std::string const& run_id) const {
    std::shared_lock lock(inner_->mutex);
    auto it = inner_->runs.find(run_id);
    if (it == inner_->runs.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> AppState::run_stream_token(std::string const& run_id) const {
    std::shared_lock lock(inner_->mutex);
    auto it = inner_->streams.find(run_id);
    if (it == inner_->streams.end()) return std::nullopt;
    return it->second.stream_token();
}

std::optional<RunSubscription> AppState::subscribe_run(std::string const& run_id) const {
    std::shared_lock lock(inner_->mutex);
    auto it = inner_->streams.find(run_id);
    if (it == inner_->streams.end()) return std::nullopt;
    auto const& stream = it->second;
    return RunSubscription{{stream.history().begin(), stream.history().end()},
                           stream.subscribe(),
                           stream.finished()};
}

CancelOutcome AppState::cancel_run(std::string const& run_id) {
    std::unique_lock lock(inner_->mutex);
    auto it = inner_->runs.find(run_id);
    if (it == inner_->runs.end()) return {CancelOutcome::Kind::NotFound, RunStatus::Running};
    auto& run = it->second;
    if (run.status != RunStatus::Running) return {CancelOutcome::Kind::AlreadyTerminal, run.status};
    run.status = RunStatus::Cancelled;
    if (auto stream = inner_->streams.find(run_id); stream != inner_->streams.end()) {
        stream->second.push_line("Run cancelled.");
        stream->second.push_done(cancelled_done_value());
    }
    return {CancelOutcome::Kind::Cancelled, RunStatus::Cancelled};
}

std::size_t AppState::active_run_count() const {
    std::shared_lock lock(inner_->mutex);
    std::size_t count = 0;
    for (auto const& [id, run] : inner_->runs) count += run.status == RunStatus::Running;
    return count;
}

std::optional<std::size_t> AppState::run_subscriber_count(std::string const& run_id) const {
    std::shared_lock lock(inner_->mutex);
    auto it = inner_->streams.find(run_id);
    if (it == inner_->streams.end()) return std::nullopt;
    return it->second.subscriber_count();
}

} // namespace orvantel_helper::state

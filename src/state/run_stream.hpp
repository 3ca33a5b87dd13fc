#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvantel_helper::state {

enum class RunStatus { Running, Succeeded, Failed, Cancelled };

// "running", "succeeded", "failed" or "cancelled".
std::string_view wire_name(RunStatus status);

// The record of one registered run. Only run_id and status are read back by the helper.
struct ActiveRun {
    std::string run_id;
    std::string skill_id;
    std::optional<std::string> slug;
    std::string version;
    nlohmann::json parameters = nlohmann::json::object();
    std::string started_at;
    RunStatus status = RunStatus::Running;
};

struct CancelOutcome {
    enum class Kind { Cancelled, AlreadyTerminal, NotFound };
    Kind kind = Kind::NotFound;
    RunStatus status = RunStatus::Running; // meaningful for AlreadyTerminal
};

// Placeholder shapes until the event history and broadcast channel land.
class RunStream {
public:
    explicit RunStream(std::string stream_token) : stream_token_(std::move(stream_token)) {}
    std::string const& stream_token() const { return stream_token_; }

private:
    std::string stream_token_;
};

struct RunSubscription {};

} // namespace orvantel_helper::state

#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "state/broadcast.hpp"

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
    // The parameters as compact JSON text (util::dump_compact's bytes, keys in ascending order):
    // kept as text rather than as a JSON tree, they cost their length and nothing more.
    std::string parameters = "{}";
    std::string started_at;
    RunStatus status = RunStatus::Running;
};

struct CancelOutcome {
    enum class Kind { Cancelled, AlreadyTerminal, NotFound };
    Kind kind = Kind::NotFound;
    RunStatus status = RunStatus::Running; // meaningful for AlreadyTerminal
};

// One server-sent event: "event: <name>", one "data: " line per line of the data, an empty line.
// CR, LF and CRLF all break data lines, so no data can start a field of its own.
std::string sse_event(std::string_view name, std::string_view data);

// One event of a run: a line of output, the done event with a JSON description of the end, or
// the notice that the registry forgot the run. Immutable; its server-sent-event form is formatted
// once, when the event is made, and shared by every subscriber.
class RunEvent {
public:
    struct Line {
        std::string text;
    };
    struct Done {
        nlohmann::json value;
    };
    // The run is no longer registered: its stream ends as a stream of an unknown run does.
    struct Forgotten {};

    explicit RunEvent(Line line);
    explicit RunEvent(Done done);
    explicit RunEvent(Forgotten forgotten);

    std::variant<Line, Done, Forgotten> const& payload() const { return payload_; }
    bool is_done() const { return std::holds_alternative<Done>(payload_); }
    // The stream ends after this event: the done event, or the run was forgotten.
    bool ends_stream() const { return !std::holds_alternative<Line>(payload_); }
    // "event: line" with the text, "event: done" with the compact JSON of the value, or the
    // unknown-run "event: error".
    std::string const& sse() const { return sse_; }

private:
    std::variant<Line, Done, Forgotten> payload_;
    std::string sse_;
};

using SharedRunEvent = std::shared_ptr<RunEvent const>;

// The one Forgotten event, shared by every stream: "event: error" with {"error":"unknown_run"},
// the same bytes a trusted sender gets for a run that was never registered.
SharedRunEvent const& unknown_run_event();

// The server-sent-event form of an event (its cached text).
inline std::string const& to_sse_event(RunEvent const& event) { return event.sse(); }

// One run's events: a bounded history, the done event once there is one, and a broadcast channel
// to live subscribers. push_line and push_done change history, done event and channel together;
// the registry calls them (and forget) only under the state's write lock and subscribes under its
// read lock, which is what lets a subscriber join history and live events with no gap and no
// duplicate.
class RunStream {
public:
    static constexpr std::size_t history_limit = 500;
    static constexpr std::size_t channel_capacity = 256;

    explicit RunStream(std::string stream_token);

    std::string const& stream_token() const { return stream_token_; }
    // The recorded events, oldest first (a copy: what a new subscriber starts from).
    std::vector<SharedRunEvent> history() const;
    // The bytes of the history's server-sent-event texts: what the registry counts against its
    // cap for the stream.
    std::size_t history_bytes() const { return history_bytes_; }
    SharedRunEvent const& done_event() const { return done_event_; }
    bool finished() const { return done_event_ != nullptr; }

    // Appends to the history, dropping the oldest event when it already holds history_limit.
    void record(SharedRunEvent event);
    // Records and broadcasts a line.
    void push_line(std::string text);
    // Sets the done event, then records and broadcasts it.
    void push_done(nlohmann::json value);
    // Broadcasts the Forgotten event, not recorded: the registry is about to drop the stream, and
    // its live subscribers end with the unknown-run event instead of a silent close.
    void forget();

    broadcast::Receiver<RunEvent> subscribe() const { return sender_.subscribe(); }
    std::size_t subscriber_count() const { return sender_.receiver_count(); }

private:
    broadcast::Sender<RunEvent> sender_{channel_capacity};
    // A ring once full: the oldest event is at history_first_. Unlike a deque, which allocates
    // ~600 bytes when it is made, an empty vector costs nothing, and most runs record nothing.
    std::vector<SharedRunEvent> history_;
    std::size_t history_first_ = 0;
    std::size_t history_bytes_ = 0;
    SharedRunEvent done_event_;
    std::string stream_token_;
};

// What a subscriber starts from: the history at the moment of subscribing, a receiver of every
// event pushed after it, and whether the run had already finished.
struct RunSubscription {
    std::vector<SharedRunEvent> history;
    broadcast::Receiver<RunEvent> receiver;
    bool finished = false;
};

} // namespace orvantel_helper::state

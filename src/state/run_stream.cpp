/*
 * Turns run output into events whose server-sent-event text is rendered once, keeps a bounded ring
 * of the recent ones as the run's history, and broadcasts each new event to live subscribers.
 * push_line and push_done record an event, adding its text size to history_bytes_, before sending
 * it. forget only sends the shared unknown-run event and records nothing. history rotates the ring
 * so that it reads oldest first.
 */
#include "state/run_stream.hpp"

#include "util/json.hpp"

namespace orvantel_helper::state {

std::string_view wire_name(RunStatus status) {
    switch (status) {
    case RunStatus::Running: return "running";
    case RunStatus::Succeeded: return "succeeded";
    case RunStatus::Failed: return "failed";
    case RunStatus::Cancelled: return "cancelled";
    }
    // A value outside the four cases falls back to "running".
    return "running";
}

std::string sse_event(std::string_view name, std::string_view data) {
    std::string out;
    out.reserve(name.size() + data.size() + 16);
    out.append("event: ").append(name).push_back('\n');
    // Each line of data gets its own "data: " line. For example, "a\r\nb" gives "data: a" and then
    // "data: b". Empty data still gives one "data: " line.
    for (;;) {
        auto end = data.find_first_of("\r\n");
        out.append("data: ").append(data.substr(0, end)).push_back('\n');
        if (end == std::string_view::npos) break;
        // CRLF is one break, like a lone CR or LF.
        auto skip = data[end] == '\r' && end + 1 < data.size() && data[end + 1] == '\n' ? 2 : 1;
        data.remove_prefix(end + static_cast<std::size_t>(skip));
    }
    out.push_back('\n');
    return out;
}

RunEvent::RunEvent(Line line) : payload_(std::move(line)) {
    sse_ = sse_event("line", std::get<Line>(payload_).text);
}

RunEvent::RunEvent(Done done) : payload_(std::move(done)) {
    sse_ = sse_event("done", util::dump_compact(std::get<Done>(payload_).value));
}

RunEvent::RunEvent(Forgotten forgotten) : payload_(forgotten) {
    sse_ = sse_event("error", util::dump_compact(nlohmann::json{{"error", "unknown_run"}}));
}

SharedRunEvent const& unknown_run_event() {
    static SharedRunEvent const event = std::make_shared<RunEvent const>(RunEvent::Forgotten{});
    return event;
}

RunStream::RunStream(std::string stream_token) : stream_token_(std::move(stream_token)) {}

std::vector<SharedRunEvent> RunStream::history() const {
    std::vector<SharedRunEvent> out;
    out.reserve(history_.size());
    // history_first_ is the oldest slot once the ring is full. For example, a ring of [d, b, c]
    // with history_first_ 1 reads b, c, d.
    auto const first = history_.begin() + static_cast<std::ptrdiff_t>(history_first_);
    out.insert(out.end(), first, history_.end());
    out.insert(out.end(), history_.begin(), first);
    return out;
}

void RunStream::record(SharedRunEvent event) {
    history_bytes_ += event->sse().size();
    if (history_.size() < history_limit) {
        history_.push_back(std::move(event));
        return;
    }
    // When the ring is full, the oldest event is overwritten and its bytes are subtracted, so
    // history_bytes_ counts only the retained events.
    auto& oldest = history_[history_first_];
    history_bytes_ -= oldest->sse().size();
    oldest = std::move(event);
    history_first_ = (history_first_ + 1) % history_limit;
}

void RunStream::push_line(std::string text) {
    auto event = std::make_shared<RunEvent const>(RunEvent::Line{std::move(text)});
    record(event);
    sender_.send(std::move(event));
}

void RunStream::push_done(nlohmann::json value) {
    auto event = std::make_shared<RunEvent const>(RunEvent::Done{std::move(value)});
    // Kept apart from the ring, so the done event stays held even after later events overwrite its
    // slot.
    done_event_ = event;
    record(event);
    sender_.send(std::move(event));
}

void RunStream::forget() { sender_.send(unknown_run_event()); }

} // namespace orvantel_helper::state

/*
 * Tests how runs become server-sent events: the wire bytes of single events, the bounded history a
 * RunStream keeps with its running byte count, and what reaches subscribers. push_line and
 * push_done both record an event into the history and broadcast it to current subscribers. A
 * subscriber gets only what is pushed after it subscribed, while the history also holds earlier
 * events. forget broadcasts the shared unknown-run event without recording it or finishing the
 * stream.
 */
#include "state/run_stream.hpp"

#include <gtest/gtest.h>

namespace orvantel_helper::state {
namespace {

// Each line break in the data starts a new data field, and "\r\n", a lone "\r" and "\n" all count
// as one break. A break at the very end still yields an empty trailing field: "a\n" gives "data:
// a" and then "data: ".
TEST(RunStream, ServerSentEventWireFormat) {
    struct Case {
        std::string_view data;
        std::string_view wire;
    };
    Case const cases[] = {
        {"Run cancelled.", "event: line\ndata: Run cancelled.\n\n"},
        {"", "event: line\ndata: \n\n"},
        {"a\nb", "event: line\ndata: a\ndata: b\n\n"},
        {"a\n", "event: line\ndata: a\ndata: \n\n"},
        {"\n", "event: line\ndata: \ndata: \n\n"},
        // A carriage return must not let the rest of the text become a field of its own.
        {"a\r\nb", "event: line\ndata: a\ndata: b\n\n"},
        {"a\revent: x", "event: line\ndata: a\ndata: event: x\n\n"},
        {"a\r", "event: line\ndata: a\ndata: \n\n"},
        {"a\n\r\nb", "event: line\ndata: a\ndata: \ndata: b\n\n"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.data)));
        EXPECT_EQ(sse_event("line", c.data), c.wire);
        // The free function and a Line event must produce the same bytes, so both paths share one
        // framing rule.
        EXPECT_EQ(to_sse_event(RunEvent(RunEvent::Line{std::string(c.data)})), c.wire);
    }
    // The payload is written with its keys in sorted order, as nlohmann::json's default object
    // keeps them, so "exit_code" comes before "type".
    RunEvent done(RunEvent::Done{nlohmann::json{{"type", "done"}, {"exit_code", nullptr}}});
    EXPECT_EQ(done.sse(), "event: done\ndata: {\"exit_code\":null,\"type\":\"done\"}\n\n");
    EXPECT_TRUE(done.is_done());
    EXPECT_TRUE(done.ends_stream());
    // A forgotten run ends its streams with the bytes an unregistered id is answered with.
    EXPECT_EQ(unknown_run_event()->sse(), "event: error\ndata: {\"error\":\"unknown_run\"}\n\n");
    // Both the done event and the unknown-run event end a stream, while an ordinary line event
    // does not.
    EXPECT_TRUE(unknown_run_event()->ends_stream());
    EXPECT_FALSE(RunEvent(RunEvent::Line{"x"}).ends_stream());
}

// The history's byte count is what the registry's cap sees, so it must follow the window exactly.
std::size_t history_text_bytes(RunStream const& stream) {
    // Recomputes the byte count from scratch by summing the sse() size of every event still held,
    // as the reference for history_bytes().
    std::size_t bytes = 0;
    for (auto const& e : stream.history()) bytes += e->sse().size();
    return bytes;
}

// The window holds 500 events. The 501st record drops the oldest, and the running count must
// subtract the dropped event's bytes as well as add the new one's.
TEST(RunStream, HistoryKeepsTheLatestFiveHundredEventsAndCountsTheirBytes) {
    RunStream stream("st-x");
    EXPECT_EQ(stream.history_bytes(), 0u);
    for (int i = 0; i < 500; ++i)
        stream.record(std::make_shared<RunEvent const>(RunEvent::Line{std::to_string(i)}));
    ASSERT_EQ(stream.history().size(), 500u);
    EXPECT_EQ(stream.history_bytes(), history_text_bytes(stream));
    stream.record(std::make_shared<RunEvent const>(RunEvent::Line{"500"}));
    ASSERT_EQ(stream.history().size(), 500u);
    EXPECT_EQ(std::get<RunEvent::Line>(stream.history().front()->payload()).text, "1");
    EXPECT_EQ(std::get<RunEvent::Line>(stream.history().back()->payload()).text, "500");
    // "0" (one digit) left, "500" (three) came: the count follows both.
    EXPECT_EQ(stream.history_bytes(), history_text_bytes(stream));
    // Past the first turn of the ring: still the latest five hundred, oldest first.
    for (int i = 501; i < 1234; ++i)
        stream.record(std::make_shared<RunEvent const>(RunEvent::Line{std::to_string(i)}));
    // After recording "0" through "1233" (1234 events), the window should hold the last 500, which
    // are 1234 − 500 = 734 up to 1233, in order.
    auto const history = stream.history();
    ASSERT_EQ(history.size(), 500u);
    for (std::size_t i = 0; i < history.size(); ++i)
        ASSERT_EQ(std::get<RunEvent::Line>(history[i]->payload()).text, std::to_string(734 + i));
    EXPECT_EQ(stream.history_bytes(), history_text_bytes(stream));
}

// The line pushed before forget stays as the only history entry. The subscriber receives the very
// shared object returned by unknown_run_event(), compared here by pointer.
TEST(RunStream, ForgetBroadcastsTheUnknownRunEventWithoutRecordingIt) {
    RunStream stream("st-x");
    stream.push_line("one");
    auto rx = stream.subscribe();
    stream.forget();
    EXPECT_EQ(stream.history().size(), 1u);
    EXPECT_FALSE(stream.finished());
    auto r = rx.try_recv();
    ASSERT_TRUE(r);
    EXPECT_EQ(std::get<SharedRunEvent>(*r), unknown_run_event());
}

TEST(RunStream, PushesRecordAndBroadcastAndTheDoneEventFinishesTheStream) {
    RunStream stream("st-x");
    stream.push_line("before anyone listens");
    // Subscribing after the first push means that event reaches the history but not this receiver.
    auto rx = stream.subscribe();
    EXPECT_EQ(stream.subscriber_count(), 1u);
    stream.push_line("one");
    EXPECT_FALSE(stream.finished());
    stream.push_done({{"status", "failed"}});
    EXPECT_TRUE(stream.finished());
    ASSERT_NE(stream.done_event(), nullptr);
    EXPECT_EQ(stream.done_event()->sse(), "event: done\ndata: {\"status\":\"failed\"}\n\n");
    // The history holds all three events, even though the receiver below sees only the two pushed
    // after it subscribed.
    EXPECT_EQ(stream.history().size(), 3u);

    // Drains the receiver without blocking until it is empty, joining the wire bytes in the order
    // they arrived.
    std::string live;
    while (auto r = rx.try_recv()) live += std::get<SharedRunEvent>(*r)->sse();
    EXPECT_EQ(live, "event: line\ndata: one\n\nevent: done\ndata: {\"status\":\"failed\"}\n\n");
}

// Each status has a lower-case wire name.
TEST(RunStream, WireNames) {
    EXPECT_EQ(wire_name(RunStatus::Running), "running");
    EXPECT_EQ(wire_name(RunStatus::Succeeded), "succeeded");
    EXPECT_EQ(wire_name(RunStatus::Failed), "failed");
    EXPECT_EQ(wire_name(RunStatus::Cancelled), "cancelled");
}

} // namespace
} // namespace orvantel_helper::state

#include "state/run_stream.hpp"

#include <gtest/gtest.h>

namespace orvantel_helper::state {
namespace {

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
        EXPECT_EQ(to_sse_event(RunEvent(RunEvent::Line{std::string(c.data)})), c.wire);
    }
    RunEvent done(RunEvent::Done{nlohmann::json{{"type", "done"}, {"exit_code", nullptr}}});
    EXPECT_EQ(done.sse(), "event: done\ndata: {\"exit_code\":null,\"type\":\"done\"}\n\n");
    EXPECT_TRUE(done.is_done());
}

TEST(RunStream, HistoryKeepsTheLatestFiveHundredEvents) {
    RunStream stream("st-x");
    for (int i = 0; i < 500; ++i)
        stream.record(std::make_shared<RunEvent const>(RunEvent::Line{std::to_string(i)}));
    ASSERT_EQ(stream.history().size(), 500u);
    stream.record(std::make_shared<RunEvent const>(RunEvent::Line{"500"}));
    ASSERT_EQ(stream.history().size(), 500u);
    EXPECT_EQ(std::get<RunEvent::Line>(stream.history().front()->payload()).text, "1");
    EXPECT_EQ(std::get<RunEvent::Line>(stream.history().back()->payload()).text, "500");
}

TEST(RunStream, PushesRecordAndBroadcastAndTheDoneEventFinishesTheStream) {
    RunStream stream("st-x");
    stream.push_line("before anyone listens");
    auto rx = stream.subscribe();
    EXPECT_EQ(stream.subscriber_count(), 1u);
    stream.push_line("one");
    EXPECT_FALSE(stream.finished());
    stream.push_done({{"status", "failed"}});
    EXPECT_TRUE(stream.finished());
    ASSERT_NE(stream.done_event(), nullptr);
    EXPECT_EQ(stream.done_event()->sse(), "event: done\ndata: {\"status\":\"failed\"}\n\n");
    EXPECT_EQ(stream.history().size(), 3u);

    std::string live;
    while (auto r = rx.try_recv()) live += std::get<SharedRunEvent>(*r)->sse();
    EXPECT_EQ(live, "event: line\ndata: one\n\nevent: done\ndata: {\"status\":\"failed\"}\n\n");
}

TEST(RunStream, WireNames) {
    EXPECT_EQ(wire_name(RunStatus::Running), "running");
    EXPECT_EQ(wire_name(RunStatus::Succeeded), "succeeded");
    EXPECT_EQ(wire_name(RunStatus::Failed), "failed");
    EXPECT_EQ(wire_name(RunStatus::Cancelled), "cancelled");
}

} // namespace
} // namespace orvantel_helper::state

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "native/stub_runtime.hpp"
#include "state/app_state.hpp"

namespace orvantel_helper::state {
namespace {

constexpr std::string_view cancelled_wire =
    "event: line\ndata: Run cancelled.\n\n"
    "event: done\ndata: "
    "{\"exit_code\":null,\"note\":\"Run cancelled by the user.\",\"status\":\"cancelled\","
    "\"type\":\"done\"}\n\n";

AppState fresh_state() { return AppState::with_runtime(std::make_shared<native::StubRuntime>()); }

ActiveRun run_record(std::string id, RunStatus status = RunStatus::Running) {
    ActiveRun run;
    run.run_id = std::move(id);
    run.skill_id = "skill";
    run.status = status;
    return run;
}

void register_run(AppState& state, std::string const& id, RunStatus status = RunStatus::Running) {
    state.insert_run(run_record(id, status), RunStream("st-" + id));
}

// The history and then whatever the receiver holds right now, as wire text; "|closed" marks the
// end of the channel.
std::string drain(RunSubscription& sub) {
    std::string out;
    for (auto const& e : sub.history) out += e->sse();
    while (auto r = sub.receiver.try_recv()) {
        if (auto* e = std::get_if<SharedRunEvent>(&*r)) out += (*e)->sse();
        else if (std::holds_alternative<broadcast::Closed>(*r)) return out + "|closed";
        else out += "|lagged";
    }
    return out;
}

TEST(RunRegistry, LookupsOfUnregisteredIds) {
    auto state = fresh_state();
    register_run(state, "a");
    EXPECT_EQ(state.cancel_run("b").kind, CancelOutcome::Kind::NotFound);
    EXPECT_FALSE(state.run_stream_token("b"));
    EXPECT_FALSE(state.subscribe_run("b"));
    EXPECT_FALSE(state.get_run("b"));
    EXPECT_FALSE(state.get_run("A")); // ids compare byte for byte
    EXPECT_EQ(state.run_stream_token("a"), "st-a");
    EXPECT_EQ(state.get_run("a")->skill_id, "skill");
}

TEST(RunRegistry, CancellingTwiceCancelsOnceAndEndsTheStreamOnce) {
    auto state = fresh_state();
    register_run(state, "a");
    register_run(state, "b");
    EXPECT_EQ(state.active_run_count(), 2u);
    auto before = state.subscribe_run("a");
    ASSERT_TRUE(before);
    EXPECT_TRUE(before->history.empty());
    EXPECT_FALSE(before->finished);

    auto first = state.cancel_run("a");
    EXPECT_EQ(first.kind, CancelOutcome::Kind::Cancelled);
    EXPECT_EQ(state.active_run_count(), 1u);
    auto second = state.cancel_run("a");
    EXPECT_EQ(second.kind, CancelOutcome::Kind::AlreadyTerminal);
    EXPECT_EQ(second.status, RunStatus::Cancelled);
    EXPECT_EQ(state.active_run_count(), 1u);
    EXPECT_EQ(state.get_run("a")->status, RunStatus::Cancelled);

    EXPECT_EQ(drain(*before), cancelled_wire); // live: the line, then the done event
    auto after = state.subscribe_run("a");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->history.size(), 2u);
    EXPECT_TRUE(after->finished);
    EXPECT_EQ(drain(*after), cancelled_wire); // replayed, with nothing live after it
}

TEST(RunRegistry, TerminalRunsAreNotCancelled) {
    auto state = fresh_state();
    register_run(state, "done", RunStatus::Succeeded);
    register_run(state, "failed", RunStatus::Failed);
    auto sub = state.subscribe_run("done");
    EXPECT_EQ(state.cancel_run("done").status, RunStatus::Succeeded);
    EXPECT_EQ(state.cancel_run("failed").kind, CancelOutcome::Kind::AlreadyTerminal);
    EXPECT_EQ(state.cancel_run("failed").status, RunStatus::Failed);
    EXPECT_EQ(drain(*sub), "");
    EXPECT_EQ(state.active_run_count(), 0u);
}

TEST(RunRegistry, ReplacingARunClosesTheOldStreamForItsSubscribers) {
    auto state = fresh_state();
    register_run(state, "a");
    auto old = state.subscribe_run("a");
    state.insert_run(run_record("a"), RunStream("st-new"));
    EXPECT_EQ(drain(*old), "|closed");
    EXPECT_EQ(state.run_stream_token("a"), "st-new");
    EXPECT_EQ(state.run_subscriber_count("a"), 0u);
}

TEST(RunRegistry, InsertIfAbsentHasExactlyOneWinnerPerId) {
    auto state = fresh_state();
    for (int round = 0; round < 20; ++round) {
        auto id = "run-" + std::to_string(round);
        std::atomic<int> winners{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&, t] {
                auto token = "st-" + std::to_string(t);
                if (state.insert_run_if_absent(run_record(id), RunStream(token))) ++winners;
            });
        for (auto& th : threads) th.join();
        EXPECT_EQ(winners.load(), 1);
    }
    EXPECT_EQ(state.active_run_count(), 20u);
}

// Subscriptions taken on several threads while the runs are cancelled on another always see the
// two events exactly once: in the history, or live, never split wrongly, lost or doubled.
TEST(RunRegistry, SubscribersJoinHistoryAndLiveEventsWithoutGapOrDuplicate) {
    auto state = fresh_state();
    constexpr int runs = 300;
    for (int i = 0; i < runs; ++i) register_run(state, std::to_string(i));
    std::vector<std::vector<RunSubscription>> taken(3);
    std::atomic<bool> go{false};
    std::vector<std::thread> subscribers;
    for (std::size_t t = 0; t < taken.size(); ++t)
        subscribers.emplace_back([&, t] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < runs; ++i)
                taken[t].push_back(*state.subscribe_run(std::to_string(i)));
        });
    std::thread canceller([&] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < runs; ++i) state.cancel_run(std::to_string(i));
    });
    go = true;
    for (auto& th : subscribers) th.join();
    canceller.join();
    int live = 0, replayed = 0;
    for (auto& list : taken)
        for (auto& sub : list) {
            (sub.finished ? replayed : live)++;
            ASSERT_EQ(drain(sub), cancelled_wire);
        }
    EXPECT_EQ(live + replayed, 3 * runs);
}

} // namespace
} // namespace orvantel_helper::state

/*
 * Tests for the run registry held by AppState. Runs are registered with insert_run, which replaces
 * an existing id, or insert_run_if_absent, which refuses one. Each run carries a RunStream.
 * subscribe_run returns the events so far as history, plus a live receiver and a finished flag,
 * and cancel_run reports NotFound, Cancelled or AlreadyTerminal. The registry is bounded by a run
 * count and by a byte total of parameters and stream history. When a cap is hit it forgets the
 * oldest cancelled run first, then the oldest run. The helpers build run records and turn a
 * subscription into the server-sent-event text it would deliver.
 */
#include <algorithm>
#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "native/stub_runtime.hpp"
#include "state/app_state.hpp"

namespace orvantel_helper::state {
namespace {

// The two events a cancellation emits, as server-sent-event text: a line, then the done event with
// a null exit code.
constexpr std::string_view cancelled_wire =
    "event: line\ndata: Run cancelled.\n\n"
    "event: done\ndata: "
    "{\"exit_code\":null,\"note\":\"Run cancelled by the user.\",\"status\":\"cancelled\","
    "\"type\":\"done\"}\n\n";

// The error event a subscriber receives when its run is forgotten because of a cap.
constexpr std::string_view unknown_run_wire = "event: error\ndata: {\"error\":\"unknown_run\"}\n\n";

AppState fresh_state() { return AppState::with_runtime(std::make_shared<native::StubRuntime>()); }

// Records default to Running, which is the only status cancel_run changes.
ActiveRun run_record(std::string id, RunStatus status = RunStatus::Running) {
    ActiveRun run;
    run.run_id = std::move(id);
    run.skill_id = "skill";
    run.status = status;
    return run;
}

// A run whose parameters text is `bytes` long (a JSON string of x's).
ActiveRun sized_record(std::string id, std::size_t bytes) {
    auto run = run_record(std::move(id));
    // The x's plus two quotes make exactly bytes characters, so callers pass at least 2 to keep
    // the unsigned subtraction from wrapping.
    run.parameters = "\"" + std::string(bytes - 2, 'x') + "\"";
    return run;
}

// The stream token is derived from the id. The result tells whether the run was registered or the
// id was already taken.
bool add(AppState& state, ActiveRun run) {
    auto token = "st-" + run.run_id;
    return state.insert_run_if_absent(std::move(run), RunStream(token));
}

// The ids among `ids` that are still registered, concatenated.
std::string kept(AppState const& state, std::string_view ids) {
    std::string out;
    for (char id : ids)
        if (state.get_run(std::string(1, id))) out += id;
    return out;
}

void register_run(AppState& state, std::string const& id, RunStatus status = RunStatus::Running) {
    state.insert_run(run_record(id, status), RunStream("st-" + id));
}

// The history and then whatever the receiver holds right now, as wire text; "|closed" marks the
// end of the channel.
std::string drain(RunSubscription& sub) {
    std::string out;
    // History comes first, then whatever is live, mirroring the order a subscriber gets events.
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
    // A subscriber that joins before the cancel has no history and is not finished.
    auto before = state.subscribe_run("a");
    ASSERT_TRUE(before);
    EXPECT_TRUE(before->history.empty());
    EXPECT_FALSE(before->finished);

    // Cancelling a running run drops the active count from 2 to 1. Cancelled runs stay registered
    // but are no longer active.
    auto first = state.cancel_run("a");
    EXPECT_EQ(first.kind, CancelOutcome::Kind::Cancelled);
    EXPECT_EQ(state.active_run_count(), 1u);
    // The second cancel changes nothing and reports the status already reached.
    auto second = state.cancel_run("a");
    EXPECT_EQ(second.kind, CancelOutcome::Kind::AlreadyTerminal);
    EXPECT_EQ(second.status, RunStatus::Cancelled);
    EXPECT_EQ(state.active_run_count(), 1u);
    EXPECT_EQ(state.get_run("a")->status, RunStatus::Cancelled);

    EXPECT_EQ(drain(*before), cancelled_wire); // live: the line, then the done event
    // A subscriber that joins after the cancel gets both events as history, and its receiver adds
    // nothing live.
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
    // A terminal run keeps its status and emits no events. Neither terminal run counts as active.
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
    // Replacing the run closes the old stream with no events, and the new stream starts with no
    // subscribers.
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
                // Eight threads race to register each id, and exactly one of them may win.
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

TEST(RunRegistryCap, ForgetsTheOldestCancelledRunFirstThenTheOldestRun) {
    struct Case {
        std::string_view cancelled; // cancelled in this order before "d" and "e" register
        std::string_view kept;
    };
    Case const cases[] = {
        {"", "cde"},   // nothing cancelled: registration order
        {"c", "bde"},  // d forgets the cancelled c, e the oldest, a
        {"cb", "ade"}, // b was registered first, so it goes first, though cancelled later
        {"a", "cde"},  // the oldest is also the cancelled one
        {"abc", "cde"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.cancelled);
        auto state = fresh_state();
        // The byte cap is left at its normal size, so only the cap of three runs applies.
        state.set_run_caps_for_test(3, AppState::max_run_bytes);
        for (auto id : {"a", "b", "c"}) ASSERT_TRUE(add(state, run_record(id)));
        for (char id : c.cancelled) state.cancel_run(std::string(1, id));
        ASSERT_TRUE(add(state, run_record("d")));
        ASSERT_TRUE(add(state, run_record("e")));
        EXPECT_EQ(kept(state, "abcde"), c.kept);
    }
}

TEST(RunRegistryCap, KeepsAThousandRuns) {
    auto state = fresh_state();
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(add(state, run_record("r" + std::to_string(i))));
    EXPECT_EQ(state.active_run_count(), 1000u);
    EXPECT_TRUE(state.get_run("r0"));
    // The thousand-and-first run pushes out r0, the oldest, since none is cancelled.
    ASSERT_TRUE(add(state, run_record("r1000")));
    EXPECT_EQ(state.active_run_count(), 1000u);
    EXPECT_FALSE(state.get_run("r0"));
    EXPECT_TRUE(state.get_run("r1"));
}

TEST(RunRegistryCap, KeepsSixteenMebibytesOfParameters) {
    constexpr std::size_t quarter = AppState::max_run_bytes / 4;
    auto state = fresh_state();
    // Four quarters fill the byte cap exactly, and nothing is forgotten.
    for (auto id : {"a", "b", "c", "d"}) ASSERT_TRUE(add(state, sized_record(id, quarter)));
    EXPECT_EQ(kept(state, "abcd"), "abcd"); // exactly the cap
    // Even two more bytes exceed the cap, so a, the oldest, is forgotten.
    ASSERT_TRUE(add(state, sized_record("e", 2)));
    EXPECT_EQ(kept(state, "abcde"), "bcde");
    // Cancelled first under the byte cap too: c goes, though b is older.
    state.cancel_run("c");
    // f needs a quarter. Dropping the cancelled c, with its parameters and its cancellation
    // events, makes room, so b stays.
    ASSERT_TRUE(add(state, sized_record("f", quarter)));
    EXPECT_EQ(kept(state, "abcdef"), "bdef");
}

// The cancellation's two events count, so a run can be forgotten for its history alone.
TEST(RunRegistryCap, AStreamsHistoryCountsAgainstTheByteCap) {
    constexpr std::size_t cap = 1000;
    std::size_t const fits = cap - 2 - cancelled_wire.size(); // beside "{}" and its two events
    struct Case {
        std::size_t bytes;
        std::string_view kept;
    };
    // With fits bytes the two runs total exactly the cap and both stay. One byte more and the
    // cancelled a is forgotten.
    for (auto const& c : {Case{fits, "ab"}, Case{fits + 1, "b"}}) {
        SCOPED_TRACE(c.bytes);
        auto state = fresh_state();
        state.set_run_caps_for_test(10, cap);
        ASSERT_TRUE(add(state, run_record("a")));
        state.cancel_run("a");
        ASSERT_TRUE(add(state, sized_record("b", c.bytes)));
        EXPECT_EQ(kept(state, "ab"), c.kept);
    }
}

TEST(RunRegistryCap, AForgottenRunIsUnknownAndItsOpenStreamsEnd) {
    auto state = fresh_state();
    state.set_run_caps_for_test(1, AppState::max_run_bytes);
    register_run(state, "a");
    auto first = state.subscribe_run("a");
    auto second = state.subscribe_run("a");
    // With a cap of one run, registering b forgets a, and each of a's subscribers gets the error
    // event and then the close.
    ASSERT_TRUE(add(state, run_record("b")));

    EXPECT_EQ(drain(*first), std::string(unknown_run_wire) + "|closed");
    EXPECT_EQ(drain(*second), std::string(unknown_run_wire) + "|closed");
    EXPECT_FALSE(state.get_run("a"));
    EXPECT_FALSE(state.run_stream_token("a"));
    EXPECT_FALSE(state.subscribe_run("a"));
    EXPECT_FALSE(state.run_subscriber_count("a"));
    EXPECT_EQ(state.cancel_run("a").kind, CancelOutcome::Kind::NotFound);
    // Only b remains active.
    EXPECT_EQ(state.active_run_count(), 1u);

    // The id is free again, with a new stream the old subscribers never see.
    ASSERT_TRUE(state.insert_run_if_absent(run_record("a"), RunStream("st-again")));
    EXPECT_EQ(state.run_stream_token("a"), "st-again");
    EXPECT_FALSE(state.get_run("b"));
    state.cancel_run("a");
    // The old receiver stays closed and never sees the new stream's cancellation events.
    EXPECT_EQ(drain(*first), "|closed");
}

TEST(RunRegistryCap, ReplacingARunDoesNotForgetAnother) {
    auto state = fresh_state();
    state.set_run_caps_for_test(2, AppState::max_run_bytes);
    register_run(state, "a");
    register_run(state, "b");
    // Replacing an existing id does not add to the count, so nothing is forgotten here.
    register_run(state, "a"); // replaces a: still two runs
    EXPECT_EQ(kept(state, "ab"), "ab");
    register_run(state, "c"); // the replacement counts as newest
    // After the replacement b is the oldest, so c forgets it.
    EXPECT_EQ(kept(state, "abc"), "ac");
}

// A reference registry in a plain list, compared with the real one after every step of a long
// random mix of registrations (sizes around the caps, ids reused after they are forgotten) and
// cancellations: the counts and the order of forgetting must never drift apart.
TEST(RunRegistryCap, FollowsAReferenceModelThroughRandomRegistrationsAndCancellations) {
    // The caps are kept small, so both the six-run cap and the 700-byte cap are hit often during
    // the random steps.
    constexpr std::size_t cap_runs = 6, cap_bytes = 700, ids = 12;
    auto state = fresh_state();
    state.set_run_caps_for_test(cap_runs, cap_bytes);
    struct Entry {
        std::string id;
        bool cancelled;
        std::size_t bytes;
    };
    std::vector<Entry> model; // registration order
    auto total = [&] {
        std::size_t sum = 0;
        for (auto const& e : model) sum += e.bytes;
        return sum;
    };
    std::mt19937 random(20261215);
    for (int step = 0; step < 4000; ++step) {
        SCOPED_TRACE(step);
        auto id = "r" + std::to_string(random() % ids);
        auto it = std::find_if(model.begin(), model.end(), [&](Entry const& e) { return e.id == id; });
        if (random() % 3 == 0) {
            auto outcome = state.cancel_run(id);
            if (it == model.end()) {
                ASSERT_EQ(outcome.kind, CancelOutcome::Kind::NotFound);
            } else if (it->cancelled) {
                ASSERT_EQ(outcome.kind, CancelOutcome::Kind::AlreadyTerminal);
            } else {
                ASSERT_EQ(outcome.kind, CancelOutcome::Kind::Cancelled);
                it->cancelled = true;
                // A cancellation adds its two events to the run's byte total, as the registry
                // counts its history.
                it->bytes += cancelled_wire.size();
            }
        } else {
            // Sizes from 2 to 251 bytes, so a few runs reach the byte cap before six reach the
            // count cap.
            std::size_t bytes = 2 + random() % 250;
            // An id still in the model must be refused. Then nothing changes, and the checks for
            // this step are skipped.
            ASSERT_EQ(add(state, sized_record(id, bytes)), it == model.end());
            if (it != model.end()) continue;
            // Forget runs until the new one fits both caps: the first cancelled run in
            // registration order, otherwise the oldest.
            while (!model.empty() && (model.size() + 1 > cap_runs || total() + bytes > cap_bytes)) {
                auto victim = std::find_if(model.begin(), model.end(),
                                           [](Entry const& e) { return e.cancelled; });
                model.erase(victim != model.end() ? victim : model.begin());
            }
            model.push_back({id, false, bytes});
        }
        std::size_t running = 0;
        for (std::size_t i = 0; i < ids; ++i) {
            auto name = "r" + std::to_string(i);
            auto in_model = std::find_if(model.begin(), model.end(),
                                         [&](Entry const& e) { return e.id == name; });
            ASSERT_EQ(state.get_run(name).has_value(), in_model != model.end()) << name;
            // Only registered, uncancelled runs count toward the active count.
            running += in_model != model.end() && !in_model->cancelled;
        }
        ASSERT_EQ(state.active_run_count(), running);
    }
}

} // namespace
} // namespace orvantel_helper::state

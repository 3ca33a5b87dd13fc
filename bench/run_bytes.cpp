// Bytes the run registry keeps per registered run, counted by the allocator: 1,000 runs
// registered as POST /runs registers them with empty parameters (a generated id, a stream token,
// the start time), and the heap in use (mallinfo2) before and after, divided by the runs. Each
// round uses a fresh state; the median of the rounds is printed with the target.
//
//   run_bytes [ROUNDS] [RUNS]       built by bench/run_bytes.sh with the helper's own sources
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "state/app_state.hpp"
#include "util/random.hpp"
#include "util/time.hpp"

namespace {

using namespace orvantel_helper;

std::size_t heap_in_use() { return mallinfo2().uordblks; }

// What create_run registers for {"skill_id":"bench-skill"}.
void register_one(state::AppState& app) {
    state::ActiveRun run;
    run.run_id = "run-" + util::random_hex(16);
    run.skill_id = "bench-skill";
    run.started_at = util::rfc3339_millis(std::chrono::system_clock::now());
    run.status = state::RunStatus::Running;
    app.insert_run_if_absent(std::move(run), state::RunStream("st-" + util::random_hex(24)));
}

} // namespace

int main(int argc, char** argv) {
    int const rounds = argc > 1 ? std::atoi(argv[1]) : 6;
    int const runs = argc > 2 ? std::atoi(argv[2]) : 1000;
    // Thread-local and one-time allocations (random batch, time prefix) happen before counting.
    {
        auto warm = state::AppState::with_runtime(nullptr);
        register_one(warm);
    }
    std::vector<double> per_run;
    for (int r = 0; r < rounds; ++r) {
        auto app = state::AppState::with_runtime(nullptr);
        auto const before = heap_in_use();
        for (int i = 0; i < runs; ++i) register_one(app);
        auto const after = heap_in_use();
        per_run.push_back(static_cast<double>(after - before) / runs);
    }
    std::sort(per_run.begin(), per_run.end());
    double const median = per_run[per_run.size() / 2];
    std::printf("Bytes kept per registered run (empty parameters), heap in use (mallinfo2) over "
                "%d registrations, %d rounds\n",
                runs, rounds);
    std::printf("    %-44s%10.0f   <= 1536 B      %s\n", "median (B)", median,
                median <= 1536 ? "ok" : "MISS");
    std::printf("    %-44s%10.0f / %.0f\n", "min / max (B)", per_run.front(), per_run.back());
    return 0;
}

#include <csignal>
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "app/app.hpp"

int main() {
    // First of all: a write to a pipe or socket whose reader has gone (standard error piped to a
    // log collector that died, say) must fail with EPIPE, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
#if defined(__GLIBC__)
    // One malloc arena for every thread (unless MALLOC_ARENA_MAX says otherwise). glibc gives each
    // new thread an arena of its own, and an arena keeps the pages of its busiest moment: each
    // blocking-pool thread that joined during a 30-minute soak left RssAnon a few MiB higher for
    // good (8.3 → 13.1 MiB), where one arena stayed flat (7.9 → 7.9 MiB). Small blocks come from
    // the per-thread cache either way, so the two server threads rarely meet on the arena's lock.
    if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, 1);
#endif
    return orvantel_helper::app::exit_status(orvantel_helper::app::run());
}

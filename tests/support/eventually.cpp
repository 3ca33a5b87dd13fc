/*
 * Evaluates the condition, then sleeps 5 ms and tries again until it holds or a steady-clock
 * deadline passes.
 */
#include "support/eventually.hpp"

#include <thread>

namespace orvantel_helper::testing {

bool eventually(std::function<bool()> const& condition, std::chrono::milliseconds timeout) {
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The condition is tested before the deadline, so even a zero timeout evaluates it once.
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace orvantel_helper::testing

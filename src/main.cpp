#include <csignal>

#include "app/app.hpp"

int main() {
    // First of all: a write to a pipe or socket whose reader has gone (standard error piped to a
    // log collector that died, say) must fail with EPIPE, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    return orvantel_helper::app::exit_status(orvantel_helper::app::run());
}

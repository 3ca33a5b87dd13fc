#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/ip/tcp.hpp>

#include "native/framework_loader.hpp"
#include "util/result.hpp"

namespace orvantel_helper::http {
struct ServeOptions;
}
namespace orvantel_helper::state {
class AppState;
}

namespace orvantel_helper::app {

struct RunOptions {
    // Finds the native framework; the real loader when empty. Tests pass a fake.
    std::function<std::optional<native::LoadedFramework>()> load_framework;
    // Told the bound address once the server listens.
    std::function<void(boost::asio::ip::tcp::endpoint)> on_listening;
    // After a signal, how long the framework's event loop may keep the main thread before the
    // process exits without it (launchd kills an agent that outlives its exit timeout).
    std::chrono::milliseconds event_loop_exit_grace{1500};
};

// The whole life of the process: start-up, the server on its worker threads raced against
// SIGINT/SIGTERM, the framework's event loop on the calling (main) thread when one loaded, then
// the main run loop until the server ends, and shutdown. Success after a signal (which ends the
// process with status 0 even when the framework's loop does not return); the server's error when
// it cannot listen.
Result<void> run(RunOptions options = {});

// Test hook: serves `options` (its session_executor is replaced) on `threads` worker threads laid
// out as run() lays them out, without signals, settings or log set-up, so in-process tests run the
// server the way the daemon does. Returns at once; destroying the handle stops and joins them.
std::shared_ptr<void> serve_for_test(state::AppState state, http::ServeOptions options,
                                     std::size_t threads);

// 0 for success; otherwise writes "Error: …" (and the "Caused by:" chain) to stderr and gives 1.
int exit_status(Result<void> const& result);

} // namespace orvantel_helper::app

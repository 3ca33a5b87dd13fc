#pragma once

#include <functional>
#include <optional>

#include <boost/asio/ip/tcp.hpp>

#include "native/framework_loader.hpp"
#include "util/result.hpp"

namespace orvantel_helper::app {

struct RunOptions {
    // Finds the native framework; the real loader when empty. Tests pass a fake.
    std::function<std::optional<native::LoadedFramework>()> load_framework;
    // Told the bound address once the server listens.
    std::function<void(boost::asio::ip::tcp::endpoint)> on_listening;
};

// The whole life of the process: start-up, the server on its worker threads raced against
// SIGINT/SIGTERM, the framework's event loop on the calling (main) thread when one loaded, and
// shutdown. Success after a signal; the server's error when it cannot listen.
Result<void> run(RunOptions options = {});

// 0 for success; otherwise writes "Error: …" (and the "Caused by:" chain) to stderr and gives 1.
int exit_status(Result<void> const& result);

} // namespace orvantel_helper::app

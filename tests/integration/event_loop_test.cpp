/*
 * Runs the whole app with a stub framework whose event loop queries /health while it runs. A
 * second thread waits until the loop has returned, pauses, queries /health again, and then sends
 * SIGTERM so that run() can return.
 */
#include <atomic>
#include <csignal>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "native/stub_runtime.hpp"
#include "support/client.hpp"
#include "support/scoped_env.hpp"

namespace orvantel_helper::testing {
namespace {

// The framework's event loop runs on the thread that called run() while the server answers on its
// workers, and its end does not stop the server: only the signal does.
TEST(EventLoop, RunsOnTheMainThreadBesideTheServer) {
    // Binding port 0 lets the system choose a free port, and on_listening passes the chosen one
    // back through the promise.
    ScopedEnv bind_address("ORVANTEL_BIND", "127.0.0.1:0");
    std::promise<std::uint16_t> listening;
    // The future is shared because the loop and the stopper thread each call get(), and a plain
    // future allows only one get().
    auto port_future = listening.get_future().share();
    std::thread::id loop_thread;
    unsigned status_during_loop = 0;
    std::atomic<bool> loop_returned{false};
    std::atomic<unsigned> status_after_loop{0};

    app::RunOptions options;
    options.on_listening = [&](boost::asio::ip::tcp::endpoint ep) { listening.set_value(ep.port()); };
    options.load_framework = [&]() -> std::optional<native::LoadedFramework> {
        native::LoadedFramework framework;
        framework.runtime = std::make_shared<native::StubRuntime>();
        framework.run_event_loop = [&]() -> Result<int, std::string> {
            loop_thread = std::this_thread::get_id();
            status_during_loop = request(port_future.get(), "GET", "/health").status;
            loop_returned = true;
            return 3;
        };
        return framework;
    };

    std::thread stopper([&] {
        while (!loop_returned) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Pausing after the loop's return leaves time for the server to shut down, if the loop's
        // end were to stop it, before the second request is made.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        status_after_loop = request(port_future.get(), "GET", "/health").status;
        ::kill(::getpid(), SIGTERM);
    });
    auto result = app::run(std::move(options));
    stopper.join();

    EXPECT_TRUE(result.has_value());
    EXPECT_EQ(loop_thread, std::this_thread::get_id());
    EXPECT_EQ(status_during_loop, 200u);
    EXPECT_EQ(status_after_loop, 200u);
}

} // namespace
} // namespace orvantel_helper::testing

/*
 * Builds a state around the stub runtime and starts the real server through app::serve_for_test,
 * then waits up to 30 seconds for the listening callback to report the port. The handle returned
 * into running_ keeps the server alive until the TestServer is destroyed.
 */
#include "support/test_server.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "app/app.hpp"
#include "http/listener.hpp"
#include "native/stub_runtime.hpp"

namespace orvantel_helper::testing {

state::AppState stub_state() {
    return state::AppState::with_runtime(std::make_shared<native::StubRuntime>());
}

TestServer::TestServer() : TestServer(stub_state()) {}

TestServer::TestServer(state::AppState state, TestServerOptions options) : state_(std::move(state)) {
    auto threads = options.threads != 0
                       ? options.threads
                       : std::max<std::size_t>(2, std::thread::hardware_concurrency());
    // The promise is shared with the callback, so it stays valid even if the callback runs after
    // this constructor has thrown on its timeout.
    auto listening = std::make_shared<std::promise<std::uint16_t>>();
    auto bound = listening->get_future();
    http::ServeOptions serve{"127.0.0.1:0", options.routes, {},
                             [listening](boost::asio::ip::tcp::endpoint ep) {
                                 listening->set_value(ep.port());
                             }};
    serve.limits = options.limits;
    running_ = app::serve_for_test(state_, std::move(serve), threads);
    // Binding 127.0.0.1:0 does not fail; a server that never listens is a broken build.
    if (bound.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
        throw std::runtime_error("the test server did not start listening");
    // get() also rethrows if set_value failed, though the callback sets the value only once per
    // listen.
    port_ = bound.get();
}

TestServer::~TestServer() = default;

} // namespace orvantel_helper::testing

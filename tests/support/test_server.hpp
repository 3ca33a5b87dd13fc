#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "http/connection_limits.hpp"
#include "http/router.hpp"
#include "routes/table.hpp"
#include "state/app_state.hpp"

namespace orvantel_helper::testing {

struct TestServerOptions {
    // The real route table unless a test serves routes of its own.
    http::RouteTable routes = routes::table();
    // Worker threads; 0: as the daemon, one per logical processor, but at least two, so the
    // connections of one test land on different threads.
    std::size_t threads = 0;
    // The server's time limits, connection cap and body budget; the daemon's by default.
    http::ConnectionLimits limits{};
};

// The real server in this process, run as the daemon runs it (its worker threads, connections
// dealt out round-robin), on 127.0.0.1:0. The constructor returns once it accepts; the destructor
// stops it and joins its threads.
class TestServer {
public:
    TestServer(); // a fresh state around the stub runtime
    explicit TestServer(state::AppState state, TestServerOptions options = {});
    ~TestServer();
    TestServer(TestServer const&) = delete;
    TestServer& operator=(TestServer const&) = delete;

    std::uint16_t port() const { return port_; }
    state::AppState& state() { return state_; }

private:
    state::AppState state_;
    std::shared_ptr<void> running_;
    std::uint16_t port_ = 0;
};

// A fresh state around a new stub runtime.
state::AppState stub_state();

} // namespace orvantel_helper::testing

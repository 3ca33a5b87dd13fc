#pragma once

#include <cstdint>
#include <memory>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "state/app_state.hpp"

namespace orvantel_helper::testing {

// The real server with the real route table on 127.0.0.1:0, on its own thread. The constructor
// returns once it accepts; the destructor stops and joins it.
class TestServer {
public:
    explicit TestServer(state::AppState state);
    TestServer(); // a fresh state around the stub runtime
    ~TestServer();

    std::uint16_t port() const { return port_; }
    state::AppState& state() { return state_; }

private:
    state::AppState state_;
    boost::asio::io_context context_;
    std::thread thread_;
    std::uint16_t port_ = 0;
};

// A fresh state around a new stub runtime.
state::AppState stub_state();

} // namespace orvantel_helper::testing

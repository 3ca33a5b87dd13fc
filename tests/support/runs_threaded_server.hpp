#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "state/app_state.hpp"

namespace orvantel_helper::testing {

// The real server and route table on 127.0.0.1:0, laid out as the daemon runs it: one
// single-threaded io_context per thread, connections dealt out round-robin, so the subscribers of
// one run live on different threads from the request that feeds them.
class ThreadedServer {
public:
    explicit ThreadedServer(state::AppState state, std::size_t threads = 3);
    ~ThreadedServer();

    std::uint16_t port() const { return port_; }
    state::AppState& state() { return state_; }

private:
    state::AppState state_;
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> next_{0};
    std::uint16_t port_ = 0;
};

} // namespace orvantel_helper::testing

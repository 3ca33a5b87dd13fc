#pragma once

#include <functional>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/connection_limits.hpp"
#include "http/router.hpp"
#include "state/app_state.hpp"
#include "util/result.hpp"

namespace orvantel_helper::http {

// The listen address: ORVANTEL_BIND when set to non-empty text, else "127.0.0.1:7842".
std::string bind_addr();

struct ServeOptions {
    std::string address;
    RouteTable routes;
    // Where each accepted connection runs; the acceptor's own executor when empty.
    std::function<boost::asio::any_io_executor()> session_executor;
    // Told the bound address once the server listens (after the listening line is logged).
    std::function<void(boost::asio::ip::tcp::endpoint)> on_listening;
    // Time limits, the connection cap and the body budget; tests shorten and shrink them.
    ConnectionLimits limits{};
};

// The listener: resolves and binds the address, logs "[helper] listening on …" and serves connections until the
// coroutine is cancelled. It returns only with an error: resolution, bind or local-address failure.
// Cancelling it closes the listener; connections already accepted keep running on their executors.
boost::asio::awaitable<Error> serve(state::AppState state, ServeOptions options);

} // namespace orvantel_helper::http

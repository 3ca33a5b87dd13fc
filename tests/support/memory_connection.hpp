#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "http/router.hpp"
#include "state/app_state.hpp"

namespace orvantel_helper::testing {

struct MemoryExchangeOptions {
    // The peer the connection believes it serves; loopback unless a test says otherwise.
    boost::asio::ip::tcp::endpoint peer{boost::asio::ip::make_address("127.0.0.1"), 50000};
    // The address the listener is bound to: loopback, as the daemon's default, so only local Host
    // names are served.
    boost::asio::ip::tcp::endpoint listening{boost::asio::ip::make_address("127.0.0.1"), 7842};
    // The connection's own local end; the listening address when not given.
    std::optional<boost::asio::ip::tcp::endpoint> local = std::nullopt;
    // Whether the client runs as the daemon's own OS user, as the connection learns it; by default
    // it does (an in-memory client lives in the test's own process).
    http::OwnUserCheck own_user = [](boost::asio::ip::tcp::endpoint const&,
                                     boost::asio::ip::tcp::endpoint const&) { return true; };
    // Whether a loopback port is served by the daemon's own OS user alone, as the connection
    // learns it; by default every port is (the test's own front end).
    http::PortOwnerCheck pages_own = [](std::uint16_t) { return true; };
    // Makes the n-th read or write of the server's stream fail (beast::test::fail_count); no
    // failure when empty.
    std::optional<std::size_t> fail_after = std::nullopt;
    // Set to whether the connection ended by itself (false: it was still waiting when given up).
    bool* ended = nullptr;
};

// Serves `bytes` (one or more raw requests) on the daemon's own connection code over an in-memory
// stream, the client's side closed after them, and returns everything the server wrote until it
// closed. Runs on the calling thread; handlers that use the blocking pool complete through it.
std::string exchange_in_memory(state::AppState state, http::RouteTable table,
                               std::string_view bytes, MemoryExchangeOptions options = {});

// The status code of the first answer in `answer`, 0 when there is none.
unsigned status_of(std::string_view answer);
// The body of the first answer (after the blank line), as far as its Content-Length says.
std::string body_of(std::string_view answer);

} // namespace orvantel_helper::testing

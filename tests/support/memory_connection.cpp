/*
 * Runs the daemon's connection code against an in-memory stream pair on the calling thread.
 * exchange_in_memory feeds the request bytes to the server end and returns what the client end
 * received; status_of and body_of pick the status and body of the first answer out of that text.
 */
#include "support/memory_connection.hpp"

#include <chrono>
#include <exception>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/fail_count.hpp>
#include <boost/beast/_experimental/test/stream.hpp>

#include "http/connection_impl.hpp"

namespace orvantel_helper::http {
// Explicit instantiation, so the connection template is compiled for beast's test stream.
template class Connection<boost::beast::test::stream>;
} // namespace orvantel_helper::http

namespace orvantel_helper::testing {

std::string exchange_in_memory(state::AppState state, http::RouteTable table,
                               std::string_view bytes, MemoryExchangeOptions options) {
    namespace test = boost::beast::test;
    boost::asio::io_context context;
    // With no limit, the count is the largest size_t, which no read or write reaches in practice.
    test::fail_count fails(options.fail_after.value_or(static_cast<std::size_t>(-1)));
    test::stream server(context, fails, bytes);
    test::stream client(context);
    server.connect(client);
    // Closing the remote side lets the server read the request bytes and then end of file.
    server.close_remote(); // the request bytes are all the client sends
    auto router = std::make_shared<http::Router const>(table);
    http::ConnectionEnds ends{options.peer, options.local.value_or(options.listening),
                              options.listening, options.own_user, options.pages_own};
    auto connection = std::make_shared<http::Connection<test::stream>>(
        std::move(server), router, std::move(state), ends);
    bool done = false;
    boost::asio::co_spawn(context, [connection] { return connection->run(); },
                          [&done](std::exception_ptr) { done = true; });
    // Handlers finish on the blocking pool's threads; while nothing comes for a while, the client
    // is taken to have gone away, which ends an event stream that waits for events.
    for (int idle = 0; !done && idle < 50;) {
        // A round that runs no handler within 200 ms counts as idle and reports the peer gone.
        // After 50 such rounds, about 10 seconds with nothing to do, the exchange gives up with
        // done still false.
        if (context.run_one_for(std::chrono::milliseconds(200)) == 0) {
            connection->peer_closed();
            ++idle;
        }
    }
    if (options.ended != nullptr) *options.ended = done;
    return std::string(client.str());
}

unsigned status_of(std::string_view answer) {
    // Needs "HTTP/1.x " plus three digits. For "HTTP/1.1 404 Not Found", indices 9 to 11 give 404;
    // any non-digit there gives 0.
    if (answer.size() < 12 || !answer.starts_with("HTTP/1.")) return 0;
    unsigned status = 0;
    for (std::size_t i = 9; i < 12; ++i) {
        char c = answer[i];
        if (c < '0' || c > '9') return 0;
        status = status * 10 + static_cast<unsigned>(c - '0');
    }
    return status;
}

std::string body_of(std::string_view answer) {
    auto end = answer.find("\r\n\r\n");
    if (end == std::string_view::npos) return {};
    auto head = answer.substr(0, end);
    std::size_t length = 0;
    for (std::string_view name : {"Content-Length: ", "content-length: "}) {
        auto at = head.find(name);
        if (at == std::string_view::npos) continue;
        for (std::size_t i = at + name.size(); i < head.size() && head[i] >= '0' && head[i] <= '9';
             ++i)
            length = length * 10 + static_cast<std::size_t>(head[i] - '0');
    }
    // Without a Content-Length, length stays 0 and the body is empty; substr clamps when fewer
    // bytes follow the blank line.
    return std::string(answer.substr(end + 4, length));
}

} // namespace orvantel_helper::testing

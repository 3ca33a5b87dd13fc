#pragma once

#include <chrono>
#include <memory>
#include <array>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>

#include <boost/asio/steady_timer.hpp>

#include "http/connection_limits.hpp"
#include "http/pipeline.hpp"
#include "http/router.hpp"
#include "state/app_state.hpp"

namespace orvantel_helper::http {

// The connection's two ends as the listener learned them (the peer is unknown when the socket
// could not tell it), the address the listener is bound to, how to learn the client's OS user
// (none: never the daemon's own) and who serves a loopback port (none: never the user alone).
struct ConnectionEnds {
    std::optional<boost::asio::ip::tcp::endpoint> peer;
    boost::asio::ip::tcp::endpoint local;
    boost::asio::ip::tcp::endpoint listening;
    OwnUserCheck own_user = nullptr;
    PortOwnerCheck pages_own = nullptr;
};

// What bounds one connection (rule of the flood): its head and body time limits, its slot in the
// server's connection registry (none: not counted) and the server's body budget (none: bodies
// are not metered).
struct ConnectionGuards {
    std::chrono::milliseconds head_time = ConnectionLimits{}.head_time;
    std::chrono::milliseconds body_time = ConnectionLimits{}.body_time;
    std::size_t body_allowance = ConnectionLimits{}.body_allowance;
    std::shared_ptr<ConnectionSlot> slot;
    std::shared_ptr<BodyBudget> budget;
};

// One client connection: reads requests one after another, routes each, applies the body policy,
// the route's checks and its admission, calls its handler and writes the answer (or streams it),
// until the client closes or an answer ends the connection. Generic over its stream: the daemon
// runs it on a TCP socket (instantiated in connection.cpp), tests and fuzz targets on an
// in-memory stream (include connection_impl.hpp to instantiate it). Runs on one coroutine; not
// shared between threads.
template <class Stream>
class Connection {
public:
    Connection(Stream stream, std::shared_ptr<Router const> router, state::AppState state,
               ConnectionEnds ends, ConnectionGuards guards = {});

    // Serves the connection to its end, then closes the stream.
    boost::asio::awaitable<void> run();

    // Tells an event stream in progress that the client has gone away. A socket's stream learns
    // it by itself; the driver of an in-memory stream calls this when the client would close.
    void peer_closed();

    // Closes the connection at once (the registry closing it for a newer one). Call on the
    // connection's own thread.
    void stop();

private:
    using HeadParser = beast_http::request_parser<beast_http::string_body>;

    boost::asio::awaitable<bool> serve_one();
    void route(Request const& request, bool preflight, RouteMatch& match);
    HeadVerdict judge(HeadParser const& parser, RouteMatch const& match, bool preflight,
                      Reply& reply) const;
    boost::asio::awaitable<boost::system::error_code> read_head_slowly(HeadParser& parser);
    boost::asio::awaitable<bool> read_rest(HeadParser& parser, bool read_body, Reply& reply,
                                           bool& close_after);
    template <class Parser>
    boost::asio::awaitable<boost::system::error_code> read_body_timed(Parser& parser,
                                                                      bool metered);
    void release_body_budget();
    boost::asio::awaitable<void> call_handler(Route const& route, Request const& request,
                                              RouteParams const& params, Reply& reply);
    boost::asio::awaitable<bool> stream_reply(Request const& request, EventStream& stream,
                                              std::chrono::steady_clock::time_point start,
                                              bool keep_alive, bool head_only);
    struct Sent {
        boost::system::error_code ec;
        std::size_t bytes = 0; // written so far
        std::size_t total = 0; // head and body
    };
    Sent send_response(Request const& request, Response const& res, bool keep_alive,
                       bool head_only, std::chrono::steady_clock::time_point start);
    std::array<boost::asio::const_buffer, 2> response_buffers(Response const& res,
                                                              bool head_only) const;
    boost::asio::awaitable<void> drain_before_close();
    boost::asio::awaitable<void> write_raw_error(boost::system::error_code const& ec);
    bool client_is_own_user();
    bool serves_own_pages(std::uint16_t port);
    static SenderLookups::Ops const sender_ops;

    Stream stream_;
    std::shared_ptr<Router const> router_;
    state::AppState state_;
    boost::beast::flat_buffer buffer_;
    std::optional<boost::asio::ip::tcp::endpoint> peer_;
    std::string peer_text_;
    boost::asio::ip::tcp::endpoint local_;
    boost::asio::ip::tcp::endpoint listening_;
    bool check_host_ = false; // listening on loopback: only local Host names are served
    OwnUserCheck own_user_check_ = nullptr;
    std::optional<bool> own_user_; // the client's OS user is ours; looked up once, when first asked
    PortOwnerCheck pages_own_check_ = nullptr;
    // The last origin ports asked about and whether the user alone serves them: a connection's
    // pages come from one origin, rarely two.
    struct PortVerdict {
        std::uint16_t port = 0;
        bool own = false;
    };
    std::array<PortVerdict, 2> port_verdicts_{};
    Target target_;    // the current request's target, split once
    std::string head_; // the response head being written, reused across requests
    bool linger_ = false;
    boost::system::error_code raw_error_; // malformed HTTP, answered bare before closing
    StreamWriter* stream_writer_ = nullptr; // the event stream being written, if any
    ConnectionGuards guards_;
    std::size_t body_held_ = 0; // taken from the body budget for the current request
};

extern template class Connection<boost::asio::ip::tcp::socket>;

} // namespace orvantel_helper::http

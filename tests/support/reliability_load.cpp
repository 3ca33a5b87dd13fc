/*
 * Drives keep-alive HTTP/1.1 requests as coroutines on one connection each, so many connections
 * share one thread. call connects lazily, writes the request and reads a whole reply. It closes
 * the socket on any error or when the server will not keep the connection, so the next call opens
 * a new one. without_keep_alives normalises event-stream bodies for comparison.
 */
#include "support/reliability_load.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>

namespace orvantel_helper::testing {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using net::ip::tcp;

namespace {
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);
}

LoadConnection::LoadConnection(std::uint16_t port) : port_(port) {}

net::awaitable<bool> LoadConnection::connect() {
    socket_.emplace(co_await net::this_coro::executor);
    // Bytes left from an earlier connection would otherwise be parsed as the start of the next
    // reply.
    buffer_.clear();
    auto [ec] = co_await socket_->async_connect(
        tcp::endpoint(net::ip::make_address("127.0.0.1"), port_), use_tuple);
    if (ec) {
        socket_.reset();
        co_return false;
    }
    boost::system::error_code ignored;
    // Disabling Nagle sends small requests at once; a failure to set it is ignored.
    socket_->set_option(tcp::no_delay(true), ignored);
    co_return true;
}

void LoadConnection::close() {
    boost::system::error_code ignored;
    if (socket_) socket_->close(ignored);
    socket_.reset();
}

net::awaitable<LoadReply> LoadConnection::call(LoadCall const& call) {
    // A failed reconnect gives a reply with status 0.
    if (!socket_ && !co_await connect()) co_return LoadReply{};
    bhttp::request<bhttp::string_body> req;
    req.method_string(call.method);
    req.target(call.target);
    req.version(11);
    req.set(bhttp::field::host, "127.0.0.1");
    for (auto const& [name, value] : call.headers) req.insert(name, value);
    // POST and PUT get a Content-Length even with an empty body, so the server does not wait for
    // one.
    if (!call.body.empty() || call.method == "POST" || call.method == "PUT") {
        req.body() = call.body;
        req.prepare_payload();
    }
    auto [wec, wn] = co_await bhttp::async_write(*socket_, req, use_tuple);
    if (wec) {
        close();
        co_return LoadReply{};
    }
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(boost::none);
    parser.skip(call.method == "HEAD");
    auto [rec, rn] = co_await bhttp::async_read(*socket_, buffer_, parser, use_tuple);
    if (rec) {
        close();
        co_return LoadReply{};
    }
    LoadReply reply{parser.get().result_int(), parser.get().body(), parser.get().keep_alive()};
    // buffer_ is kept on a live connection because it may already hold bytes past this reply.
    if (!reply.keep_alive) close();
    co_return reply;
}

std::string without_keep_alives(std::string body) {
    // Only a comment line ":" followed by a blank line is removed. "data: a\n\n:\n\ndata: b\n\n"
    // becomes "data: a\n\ndata: b\n\n". After an erase the search restarts at the same place,
    // catching consecutive ones.
    for (auto at = body.find(":\n\n"); at != std::string::npos; at = body.find(":\n\n", at))
        if (at == 0 || body[at - 1] == '\n') body.erase(at, 3);
        else ++at;
    return body;
}

} // namespace orvantel_helper::testing

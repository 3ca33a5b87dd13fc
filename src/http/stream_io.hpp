#pragma once

#include <cstddef>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>

// Writing to a connection's stream, shared by the connection and the event-stream writer. The
// stream is a TCP socket in the daemon, and an in-memory stream in tests and fuzz targets.
namespace orvantel_helper::http::stream_io {

namespace net = boost::asio;
using boost::system::error_code;

inline constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

// True for the TCP socket, whose readiness can be watched and whose sending side can be shut
// down; an in-memory stream has neither.
template <class Stream>
inline constexpr bool is_socket = std::is_same_v<Stream, net::ip::tcp::socket>;

// Writes what the stream takes at once, without waiting (the daemon's sockets are non-blocking):
// the whole of a small answer when the send buffer has room, which is the usual case, at the cost
// of the one system call and none of an asynchronous write's machinery. A full send buffer is not
// an error; `ec` reports only a real failure.
template <class Stream, class Buffers>
std::size_t send_now(Stream& stream, Buffers const& buffers, error_code& ec) {
    std::size_t n = stream.write_some(buffers, ec);
    if (ec == net::error::would_block || ec == net::error::try_again) {
        ec = {};
        n = 0;
    }
    return n;
}

// Writes the part of `buffers` after the first `sent` bytes, waiting as needed.
template <class Stream, class Buffers>
net::awaitable<error_code> send_rest(Stream& stream, Buffers buffers, std::size_t sent) {
    boost::beast::buffers_suffix<Buffers> rest(buffers);
    rest.consume(sent);
    auto [ec, n] = co_await net::async_write(stream, rest, use_tuple);
    co_return ec;
}

// The whole of `buffers`: at once when the stream takes it, else the rest asynchronously.
template <class Stream, class Buffers>
net::awaitable<error_code> send_all(Stream& stream, Buffers buffers) {
    error_code ec;
    auto sent = send_now(stream, buffers, ec);
    if (!ec && sent < net::buffer_size(buffers)) ec = co_await send_rest(stream, buffers, sent);
    co_return ec;
}

} // namespace orvantel_helper::http::stream_io

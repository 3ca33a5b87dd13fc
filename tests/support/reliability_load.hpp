#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "support/http_client.hpp"

// Client side of the load tests: keep-alive HTTP/1.1 connections driven as coroutines, so one
// test thread holds thousands of them open at once.
namespace orvantel_helper::testing {

// One request of a load mix and the statuses it may get.
struct LoadCall {
    std::string name;
    std::string method;
    std::string target;
    Headers headers;
    std::string body;
    std::vector<unsigned> expected;
};

struct LoadReply {
    unsigned status = 0; // 0: the connection failed
    std::string body;
    bool keep_alive = false;
};

// A connection to 127.0.0.1:port that reconnects when the server closed the previous one.
class LoadConnection {
public:
    explicit LoadConnection(std::uint16_t port);
    boost::asio::awaitable<bool> connect();
    boost::asio::awaitable<LoadReply> call(LoadCall const& call);
    boost::asio::ip::tcp::socket& socket() { return *socket_; }
    void close();

private:
    std::uint16_t port_;
    std::optional<boost::asio::ip::tcp::socket> socket_;
    boost::beast::flat_buffer buffer_;
};

// What an event stream's body holds once keep-alive comments are taken out.
std::string without_keep_alives(std::string body);

} // namespace orvantel_helper::testing

/*
 * Builds HTTP requests byte by byte and sends them, either through Beast with time limits or
 * through plain blocking sockets. to_bytes renders a RawRequest. send_to runs a one-shot
 * io_context through the chain connect, write, read head, read body. call wraps send_to for
 * loopback with default headers. The raw socket functions let a test hold a connection half-way
 * and watch whether the server drops it.
 */
#include "support/reliability_client.hpp"

#include <chrono>
#include <cctype>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

namespace orvantel_helper::testing {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using net::ip::tcp;

std::string to_bytes(RawRequest const& request) {
    // Method, target and version are used verbatim, so a test can send malformed request lines.
    std::string raw = request.method + " " + request.target + " " + request.version + "\r\n";
    bool has_length = false;
    for (auto const& [name, value] : request.headers) {
        raw += name + ": " + value + "\r\n";
        std::string lower = name;
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Names are compared case-insensitively, so a caller's own "content-length" of any
        // spelling suppresses the added one, even when its value disagrees with the body.
        has_length = has_length || lower == "content-length";
    }
    if (!request.body.empty() && !has_length)
        raw += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
    // Connection: close is always appended, so the server ends its answer by closing and the read
    // of the body finishes.
    return raw + "Connection: close\r\n\r\n" + request.body;
}

HttpResult send_to(std::string const& address, std::uint16_t port, RawRequest const& request) {
    // Asynchronous operations, because only they honour the stream's time limits.
    net::io_context context;
    boost::beast::tcp_stream stream(context);
    boost::beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(boost::none);
    // A HEAD answer announces a length but carries no body; skip stops the parser from waiting for
    // one.
    parser.skip(request.method == "HEAD");
    std::string const bytes = to_bytes(request);
    HttpResult result;

    // Runs only after the head has parsed. It copies the status and the headers with lower-cased
    // names, then sets a new time limit before reading the body.
    auto read_body = [&] {
        auto const& res = parser.get();
        result.status = res.result_int();
        for (auto const& field : res) {
            std::string name(field.name_string());
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            result.headers.emplace(name, std::string(field.value()));
        }
        // An open event stream never ends by itself: take what comes within a moment.
        bool streaming = res[bhttp::field::content_type] == "text/event-stream";
        stream.expires_after(streaming ? std::chrono::milliseconds(300) : std::chrono::seconds(30));
        // The error is ignored, so the body is stored on every outcome, including the expiry that
        // ends an event stream after 300 ms.
        bhttp::async_read(stream, buffer, parser, [&](boost::system::error_code, std::size_t) {
            result.body = parser.get().body();
        });
    };
    stream.expires_after(std::chrono::seconds(30));
    // Each step returns quietly on failure, leaving result as default-constructed; a refused
    // connection therefore gives status 0.
    stream.async_connect(tcp::endpoint(net::ip::make_address(address), port),
                         [&](boost::system::error_code ec) {
        if (ec) return;
        net::async_write(stream, net::buffer(bytes), [&](boost::system::error_code wec, std::size_t) {
            if (wec) return;
            bhttp::async_read_header(stream, buffer, parser,
                                     [&](boost::system::error_code hec, std::size_t) {
                                         if (!hec) read_body();
                                     });
        });
    });
    // run returns only when the chain has finished or timed out, which is why the handlers may
    // capture these locals by reference.
    context.run();
    return result;
}

} // namespace orvantel_helper::testing

namespace orvantel_helper::testing {

int open_raw(std::uint16_t port) {
    // SOCK_CLOEXEC keeps the socket from being inherited across exec by a child the test starts.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool send_raw(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising
        // SIGPIPE in the test process.
        auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        // send may take only part of the bytes, so the loop continues with the rest.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string read_raw_until(int fd, std::string_view needle, std::chrono::milliseconds timeout) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[4096];
    while (out.find(needle) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd pfd{fd, POLLIN, 0};
        // A poll timeout or interruption loops back to the deadline check, which ends the wait.
        if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
        auto n = ::recv(fd, buffer, sizeof buffer, 0);
        // 0 means the peer closed and a negative value is an error; either one ends the read with
        // what arrived.
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

bool closed_by_peer(int fd, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
        auto n = ::recv(fd, buffer, sizeof buffer, 0);
        // Any data that arrives is discarded; only end of stream or an error counts as closed.
        if (n <= 0) return true;
    }
}

} // namespace orvantel_helper::testing

namespace orvantel_helper::testing {

HttpResult call(std::uint16_t port, std::string method, std::string target, std::string json_body,
                Headers headers) {
    // Host goes first, ahead of the caller's headers, which keep their order.
    headers.insert(headers.begin(), {"Host", "127.0.0.1"});
    if (!json_body.empty()) headers.emplace_back("Content-Type", "application/json");
    return send_to("127.0.0.1", port,
                   RawRequest{std::move(method), std::move(target), std::move(headers),
                              std::move(json_body)});
}

} // namespace orvantel_helper::testing

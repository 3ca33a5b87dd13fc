/*
 * Provides the client side of the process tests, built on Boost.Asio and Beast plus plain POSIX
 * sockets. One-shot requests turn a RawRequest into bytes with to_bytes, then exchange connects,
 * writes and parses one response under a deadline on a private io_context. The raw helpers hand
 * the test a socket or an unparsed reply, so it can send malformed or partial HTTP. SseReader
 * polls its socket and de-chunks the body as it arrives, recording when each piece came.
 * KeepAliveConnection keeps one socket and one read buffer across coroutine calls, dropping the
 * socket whenever a step fails or the server asks to close.
 */
#include "support/client.hpp"

#include <cctype>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "util/platform.hpp"

namespace orvantel_helper::testing {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Completion token that makes an awaited operation return its error code in a tuple instead of
// throwing, so KeepAliveConnection can close and report status 0.
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

// A peer that has gone must fail the send, not kill the test with SIGPIPE (where the flag is
// missing, the socket carries SO_NOSIGPIPE instead).
#if defined(MSG_NOSIGNAL)
constexpr int send_flags = MSG_NOSIGNAL;
#else
constexpr int send_flags = 0;
#endif

// Generous, so only a hang trips it: a route may wait on a slow peer for half a minute.
constexpr auto exchange_limit = std::chrono::seconds(60);
// An open event stream never ends by itself: its body is what comes within this wait.
constexpr auto stream_wait = std::chrono::milliseconds(300);

std::string lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Sends the bytes and reads one response, every step within its time limit. Asynchronous
// operations, because only they honour the stream's time limits.
HttpResult exchange(std::string const& address, std::uint16_t port, std::string const& bytes,
                    bool head) {
    net::io_context context;
    boost::beast::tcp_stream stream(context);
    boost::beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(boost::none);
    parser.skip(head);
    HttpResult result;
    boost::system::error_code address_error;
    auto const ip = net::ip::make_address(address, address_error);
    if (address_error) return result;

    // Runs once the head has parsed, so status and headers are stored before the body is read; a
    // body that then times out still leaves them filled in.
    auto read_body = [&] {
        auto const& res = parser.get();
        result.status = res.result_int();
        for (auto const& field : res)
            result.headers.emplace(lower(std::string(field.name_string())),
                                   std::string(field.value()));
        bool streaming = res[bhttp::field::content_type] == "text/event-stream";
        // An event stream never finishes, so its read is cut off after stream_wait and the body
        // holds whatever arrived by then.
        stream.expires_after(streaming ? Clock::duration(stream_wait)
                                       : Clock::duration(exchange_limit));
        // The error is ignored on purpose: on a timeout or a dropped connection, the body parsed
        // so far is still copied.
        bhttp::async_read(stream, buffer, parser, [&](boost::system::error_code, std::size_t) {
            result.body = parser.get().body();
        });
    };
    // One deadline covers connect, write and header read together; only read_body resets it.
    stream.expires_after(exchange_limit);
    stream.async_connect(tcp::endpoint(ip, port), [&](boost::system::error_code ec) {
        // A failed connect, write or header read leaves result at status 0, as HttpResult
        // documents.
        if (ec) return;
        auto on_written = [&](boost::system::error_code wec, std::size_t) {
            if (wec) return;
            bhttp::async_read_header(stream, buffer, parser,
                                     [&](boost::system::error_code hec, std::size_t) {
                                         if (!hec) read_body();
                                     });
        };
        net::async_write(stream, net::buffer(bytes), on_written);
    });
    // Runs the chain on this thread until no handler is left; nothing else uses this context.
    context.run();
    return result;
}

} // namespace

// ---- One request per connection ----

HttpResult request(std::uint16_t port, std::string const& method, std::string const& target,
                   Headers const& headers, std::string const& body) {
    // Host comes first, so any Host the caller adds is sent as a second field rather than
    // replacing it.
    RawRequest raw{method, target, {{"Host", "127.0.0.1"}}, body};
    raw.headers.insert(raw.headers.end(), headers.begin(), headers.end());
    return send_to("127.0.0.1", port, raw);
}

HttpResult request_json(std::uint16_t port, std::string const& method, std::string const& target,
                        std::string const& json_body, Headers const& headers) {
    Headers all = headers;
    if (!json_body.empty()) all.emplace_back("Content-Type", "application/json");
    return request(port, method, target, all, json_body);
}

std::string to_bytes(RawRequest const& request) {
    std::string raw = request.method + " " + request.target + " " + request.version + "\r\n";
    bool has_length = false;
    for (auto const& [name, value] : request.headers) {
        raw += name + ": " + value + "\r\n";
        has_length = has_length || lower(name) == "content-length";
    }
    // The check ignores case, so "content-length" from the caller suppresses the added one; its
    // value is not compared with the body size. An empty body gets no length at all.
    if (!request.body.empty() && !has_length)
        raw += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
    // Appended after the caller's headers even when they already name a Connection value, so every
    // request asks the server to close.
    return raw + "Connection: close\r\n\r\n" + request.body;
}

HttpResult send_to(std::string const& address, std::uint16_t port, RawRequest const& request) {
    // Only the exact method "HEAD" makes the parser skip the body; "head" would wait for one.
    return exchange(address, port, to_bytes(request), request.method == "HEAD");
}

// ---- Raw bytes ----

HttpResult raw_request(std::uint16_t port, std::string const& bytes, bool head) {
    return exchange("127.0.0.1", port, bytes, head);
}

std::string raw_exchange(std::uint16_t port, std::string const& bytes, bool end_sending) {
    net::io_context context;
    tcp::socket socket(context);
    boost::system::error_code ec;
    socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return {};
    // The write error is ignored so that the reading below still collects a refusal the server
    // sent early.
    net::write(socket, net::buffer(bytes), ec); // the server may refuse before reading it all
    if (end_sending) socket.shutdown(tcp::socket::shutdown_send, ec);
    std::string out;
    char chunk[4096];
    // Has no time limit: it returns only on end of stream or an error. The bytes from the final
    // call are appended before the error is checked.
    for (;;) {
        auto n = socket.read_some(net::buffer(chunk), ec);
        out.append(chunk, n);
        if (ec) break;
    }
    return out;
}

int open_raw(std::uint16_t port, int receive_buffer) {
#if ORVANTEL_HAS_SOCK_FLAGS
    // Close-on-exec keeps the socket out of daemons forked later by the same test, which would
    // otherwise hold the connection open.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#else
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#endif
    if (fd < 0) return -1;
#if defined(SO_NOSIGPIPE)
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
    // SO_RCVBUF has to be set before connect, because TCP fixes the window scale during the
    // handshake.
    if (receive_buffer > 0 &&
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer) != 0) {
        ::close(fd);
        return -1;
    }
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
    // send may write only part of the data, so the loop resends the rest until everything has
    // gone.
    while (!bytes.empty()) {
        auto n = ::send(fd, bytes.data(), bytes.size(), send_flags);
        // Any error ends the attempt, a closed peer included, which fails here instead of raising
        // SIGPIPE.
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string read_raw_until(int fd, std::string_view needle, std::chrono::milliseconds timeout) {
    std::string out;
    auto deadline = Clock::now() + timeout;
    char buffer[4096];
    // Searches the whole accumulated text each time, so a needle split across two reads is still
    // found.
    while (out.find(needle) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        pollfd pfd{fd, POLLIN, 0};
        // A poll that times out or is interrupted loops back, and the deadline check decides
        // whether to go on.
        if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
        auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

bool closed_by_peer(int fd, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    char buffer[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
        // Data that arrives is read and thrown away; only end of stream or an error counts as
        // closed.
        auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return true;
    }
}

std::uint16_t unused_port() {
    net::io_context context;
    // Port 0 makes the kernel pick a free port; the acceptor is closed on return, which releases
    // it.
    tcp::acceptor acceptor(context, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

// ---- Event streams ----

SseReader::SseReader(std::uint16_t port, std::string const& target, Headers const& headers,
                     std::string const& method)
    : socket_(context_), head_only_(method == "HEAD") {
    // Uses the throwing overloads, so a failed connect or write throws from the constructor.
    socket_.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    std::string raw = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (auto const& [name, value] : headers) raw += name + ": " + value + "\r\n";
    raw += "\r\n";
    // Taken before the write, so first_seen measures from just before the request went out.
    sent_at_ = Clock::now();
    net::write(socket_, net::buffer(raw));
}

bool SseReader::read_some(std::chrono::milliseconds timeout) {
    if (closed_) return false;
    pollfd pfd{socket_.native_handle(), POLLIN, 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
    // A timeout returns false without changing the state, so the callers' deadlines decide when to
    // give up.
    if (ready <= 0) return false;
    char chunk[8192];
    boost::system::error_code ec;
    auto n = socket_.read_some(net::buffer(chunk), ec);
    // End of stream or an error sets ended_ as well, so read_until and read_to_end stop waiting.
    if (ec || n == 0) {
        closed_ = true;
        ended_ = true;
        return false;
    }
    raw_.append(chunk, n);
    parse();
    return true;
}

void SseReader::parse() {
    if (!head_done_) {
        auto end = raw_.find("\r\n\r\n");
        if (end == std::string::npos) return;
        head_ = raw_.substr(0, end + 4);
        raw_.erase(0, end + 4);
        head_done_ = true;
        auto space = head_.find(' ');
        // Reads the three characters after the first space: for "HTTP/1.1 200 OK" the space is at
        // 8 and substr(9, 3) is "200".
        status_ = static_cast<unsigned>(std::stoul(head_.substr(space + 1, 3)));
        chunked_ = header("transfer-encoding") == "chunked";
        if (auto length = header("content-length"); !length.empty())
            content_length_ = std::stoul(length);
        // A HEAD answer or "Content-Length: 0" has no body to wait for.
        if (head_only_ || content_length_ == 0) ended_ = true;
    }
    // Without chunking, every byte after the head is body. With no Content-Length, only a closed
    // connection ends the response.
    if (!chunked_) {
        if (!raw_.empty()) {
            body_ += raw_;
            // Each entry pairs the cumulative body size with the time it was reached; first_seen
            // relies on the sizes rising.
            arrivals_.emplace_back(body_.size(), Clock::now());
        }
        raw_.clear();
        if (content_length_ && body_.size() >= *content_length_) ended_ = true;
        return;
    }
    while (!ended_) {
        auto line_end = raw_.find("\r\n");
        if (line_end == std::string::npos) return;
        // Base-16 parse of the chunk-size line: "1a\r\n" gives 26.
        auto size = std::stoul(raw_.substr(0, line_end), nullptr, 16);
        // The zero-size chunk ends the body; any trailer after it is not parsed.
        if (size == 0) {
            ended_ = true;
            return;
        }
        // Waits for the size line, its CRLF, the data and the closing CRLF: "5\r\nhello\r\n" needs
        // 1 + 2 + 5 + 2 = 10 bytes.
        if (raw_.size() < line_end + 2 + size + 2) return;
        body_ += raw_.substr(line_end + 2, size);
        arrivals_.emplace_back(body_.size(), Clock::now());
        raw_.erase(0, line_end + 2 + size + 2);
    }
}

bool SseReader::read_until(std::string_view needle, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    // The body is checked before ended_, so a needle that arrived with the last piece still yields
    // true.
    while (body_.find(needle) == std::string::npos) {
        if (ended_) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        read_some(left);
    }
    return true;
}

bool SseReader::read_to_end(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (!ended_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        read_some(left);
    }
    return true;
}

std::string SseReader::header(std::string const& lower_name) const {
    std::size_t pos = head_.find("\r\n");
    // Starts after the status line and stops at the blank line; the trailing CRLF pair yields an
    // empty line with no colon.
    while (pos != std::string::npos && pos + 2 < head_.size()) {
        auto next = head_.find("\r\n", pos + 2);
        auto line = head_.substr(pos + 2, next - pos - 2);
        auto colon = line.find(':');
        // Names are compared in lower case, so lower_name must already be lower case. The first
        // match wins, and only leading spaces are trimmed from its value.
        if (colon != std::string::npos && lower(line.substr(0, colon)) == lower_name) {
            auto value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            return value;
        }
        pos = next;
    }
    return {};
}

std::chrono::milliseconds SseReader::first_seen(std::string_view needle) const {
    auto at = body_.find(needle);
    if (at == std::string::npos) return std::chrono::milliseconds(-1);
    // The first arrival whose cumulative size reaches the needle's end is when it became complete:
    // a needle at 10 with length 5 needs size 15, so arrivals (8, t1), (20, t2) give t2 −
    // sent_at_.
    for (auto const& [size, when] : arrivals_)
        if (size >= at + needle.size())
            return std::chrono::duration_cast<std::chrono::milliseconds>(when - sent_at_);
    return std::chrono::milliseconds(-1);
}

void SseReader::close() {
    boost::system::error_code ec;
    // Errors are ignored so close works on an already-dropped socket. ended_ stays as it was, so
    // ended() can still be false after a close.
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    closed_ = true;
}

std::string without_keep_alives(std::string body) {
    // Removes only ":\n\n" that starts the body or a line, so "data: a\n\n:\n\ndata: b\n\n"
    // becomes "data: a\n\ndata: b\n\n". After an erase the search restarts at the same place,
    // which also catches the next one.
    for (auto at = body.find(":\n\n"); at != std::string::npos; at = body.find(":\n\n", at))
        if (at == 0 || body[at - 1] == '\n') body.erase(at, 3);
        else ++at;
    return body;
}

// ---- Keep-alive connections for load ----

KeepAliveConnection::KeepAliveConnection(std::uint16_t port) : port_(port) {}

net::awaitable<bool> KeepAliveConnection::connect() {
    socket_.emplace(co_await net::this_coro::executor);
    // Clears bytes left from a previous connection so they are not parsed as the next response.
    buffer_.clear();
    auto [ec] = co_await socket_->async_connect(
        tcp::endpoint(net::ip::make_address("127.0.0.1"), port_), use_tuple);
    if (ec) {
        // Without a socket, the next call tries to connect again.
        socket_.reset();
        co_return false;
    }
    boost::system::error_code ignored;
    // Disables Nagle's algorithm so small requests go out at once; a failure here is ignored.
    socket_->set_option(tcp::no_delay(true), ignored);
    co_return true;
}

void KeepAliveConnection::close() {
    boost::system::error_code ignored;
    if (socket_) socket_->close(ignored);
    socket_.reset();
}

net::awaitable<KeepAliveReply> KeepAliveConnection::call(std::string method, std::string target,
                                                         Headers headers, std::string body) {
    // Connects lazily, and again after close(), so a server-closed connection is replaced on the
    // next call.
    if (!socket_ && !co_await connect()) co_return KeepAliveReply{};
    bhttp::request<bhttp::string_body> req;
    req.method_string(method);
    req.target(target);
    req.version(11);
    req.set(bhttp::field::host, "127.0.0.1");
    for (auto const& [name, value] : headers) req.insert(name, value);
    // An empty POST or PUT still gets a prepared payload, which gives it "Content-Length: 0".
    if (!body.empty() || method == "POST" || method == "PUT") {
        req.body() = std::move(body);
        req.prepare_payload();
    }
    auto [wec, wn] = co_await bhttp::async_write(*socket_, req, use_tuple);
    if (wec) {
        close();
        co_return KeepAliveReply{};
    }
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(boost::none);
    parser.skip(method == "HEAD");
    // buffer_ outlives the call, so bytes the server sent beyond this response stay for the next
    // one.
    auto [rec, rn] = co_await bhttp::async_read(*socket_, buffer_, parser, use_tuple);
    if (rec) {
        close();
        co_return KeepAliveReply{};
    }
    KeepAliveReply reply{parser.get().result_int(), parser.get().body(), parser.get().keep_alive()};
    // When the server wants to close, the socket is dropped now and the next call reconnects.
    if (!reply.keep_alive) close();
    co_return reply;
}

} // namespace orvantel_helper::testing

#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

// The client side of the tests: one-shot HTTP requests, raw bytes for malformed HTTP and
// half-sent requests, a reader that follows an event stream as it arrives, and keep-alive
// connections driven as coroutines for the load tests.
namespace orvantel_helper::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

// An answer as the client read it; status 0 when the connection failed before a response head.
struct HttpResult {
    unsigned status = 0;
    std::multimap<std::string, std::string> headers; // names in lower case
    std::string body;

    bool has(std::string const& name) const { return headers.count(name) > 0; }
    std::string header(std::string const& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

// ---- One request per connection ----

// One request on a new connection to 127.0.0.1:port with "Host: 127.0.0.1", then `headers`, a
// Content-Length for a body (unless given) and "Connection: close". Never throws.
HttpResult request(std::uint16_t port, std::string const& method, std::string const& target,
                   Headers const& headers = {}, std::string const& body = {});
// The same with "Content-Type: application/json" after `headers` when there is a body.
HttpResult request_json(std::uint16_t port, std::string const& method, std::string const& target,
                        std::string const& json_body = {}, Headers const& headers = {});

// A request whose every byte the test controls: no Host unless given, any version.
struct RawRequest {
    std::string method = "GET";
    std::string target = "/";
    Headers headers{};      // sent in this order, nothing added but Content-Length for a body
    std::string body{};
    std::string version = "HTTP/1.1";
};

// The request line, the headers, Content-Length for a body unless given, "Connection: close".
std::string to_bytes(RawRequest const& request);

// Sends the request to address:port (any address, not only 127.0.0.1) and reads the whole answer;
// for an event stream, its head and whatever arrives within a short wait, then the connection is
// dropped. Every step has a time limit. Never throws.
HttpResult send_to(std::string const& address, std::uint16_t port, RawRequest const& request);

// ---- Raw bytes ----

// Sends raw bytes to 127.0.0.1:port and parses the one response that comes back (a HEAD answer:
// its head only). Never throws.
HttpResult raw_request(std::uint16_t port, std::string const& bytes, bool head = false);
// Sends raw bytes and returns everything the server sends until it closes. With `end_sending`, the
// client's side is shut down after the bytes; a half-closed client socket is no trusted sender (it
// is no longer established), so requests relying on the sender check need the last request to ask
// for `Connection: close` instead.
std::string raw_exchange(std::uint16_t port, std::string const& bytes, bool end_sending = true);

// A plain blocking socket to 127.0.0.1:port, for connections a test leaves half-way or reads
// slowly; a receive_buffer above 0 sets SO_RCVBUF before connecting. -1 when the connection
// fails. The caller closes it.
int open_raw(std::uint16_t port, int receive_buffer = 0);
bool send_raw(int fd, std::string_view bytes);
// Reads until `needle` has arrived, the peer closes or the time is up; what arrived.
std::string read_raw_until(int fd, std::string_view needle, std::chrono::milliseconds timeout);
// True when the peer has closed the connection (end of stream or reset) within the time.
bool closed_by_peer(int fd, std::chrono::milliseconds timeout);

// A port on 127.0.0.1 where nothing listens: one that was just bound and released.
std::uint16_t unused_port();

// ---- Event streams ----

// Follows a streamed (server-sent events) response as it arrives: it sends one request, reads the
// head, and de-chunks the body piece by piece, so a test can wait for an event while the stream
// is still open, or close the connection in the middle.
class SseReader {
public:
    SseReader(std::uint16_t port, std::string const& target, Headers const& headers = {},
              std::string const& method = "GET");

    // Reads until the body contains `needle` (true), the response ends, or the time is up.
    bool read_until(std::string_view needle,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Reads until the response ends (true) or the time is up.
    bool read_to_end(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    unsigned status() const { return status_; }
    std::string header(std::string const& lower_name) const;
    std::string const& head() const { return head_; }
    // The de-chunked body received so far.
    std::string const& body() const { return body_; }
    // The last chunk arrived, or the server closed the connection.
    bool ended() const { return ended_; }
    // How long after the request was sent the body first contained `needle`; negative if never.
    std::chrono::milliseconds first_seen(std::string_view needle) const;

    void close();

private:
    bool read_some(std::chrono::milliseconds timeout);
    void parse();

    boost::asio::io_context context_;
    boost::asio::ip::tcp::socket socket_;
    std::chrono::steady_clock::time_point sent_at_;
    std::string raw_; // bytes not yet parsed
    std::string head_;
    std::string body_;
    unsigned status_ = 0;
    bool head_done_ = false;
    bool chunked_ = false;
    bool ended_ = false;
    bool closed_ = false;
    bool head_only_ = false;
    std::optional<std::size_t> content_length_;
    std::vector<std::pair<std::size_t, std::chrono::steady_clock::time_point>> arrivals_;
};

// What an event stream's body holds once its keep-alive comments are taken out.
std::string without_keep_alives(std::string body);

// ---- Keep-alive connections for load ----

struct KeepAliveReply {
    unsigned status = 0; // 0: the connection failed
    std::string body;
    bool keep_alive = false;
};

// A keep-alive HTTP/1.1 connection to 127.0.0.1:port driven as coroutines on the caller's
// executor, so one test thread holds thousands open at once. It reconnects when the server closed
// the previous connection. Not thread-safe: one coroutine at a time.
class KeepAliveConnection {
public:
    explicit KeepAliveConnection(std::uint16_t port);
    boost::asio::awaitable<bool> connect();
    // One request with "Host: 127.0.0.1" and `headers`; the arguments are copied, so temporaries
    // may be passed across the suspension.
    boost::asio::awaitable<KeepAliveReply> call(std::string method, std::string target,
                                                Headers headers = {}, std::string body = {});
    boost::asio::ip::tcp::socket& socket() { return *socket_; }
    void close();

private:
    std::uint16_t port_;
    std::optional<boost::asio::ip::tcp::socket> socket_;
    boost::beast::flat_buffer buffer_;
};

} // namespace orvantel_helper::testing

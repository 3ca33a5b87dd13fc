#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

namespace orvantel_helper::testing {

// A request the fake nested runtime received.
struct NestedRequest {
    std::string method;
    std::string target;
    std::string body;
    std::string content_type; // empty when the header is absent
};

// How the fake answers one request.
struct NestedReply {
    unsigned status = 200;
    std::string body = "{}";
    std::string content_type = "application/json";
    std::optional<std::string> raw;   // bytes sent as they stand instead of a response, then closed
    bool hang = false;                // held until release_hung() or destruction
    std::chrono::milliseconds delay{0};
};

// How the fake frames its answers, as HTTP servers differ. By default it behaves as nearly every
// server does: HTTP/1.1, Content-Length, and the connection kept open for the next request.
struct NestedBehaviour {
    bool keep_alive = true; // false: "Connection: close" on every answer, then the fake closes
    bool chunked = false;   // bodies sent with chunked transfer coding instead of Content-Length
    bool http10 = false;    // HTTP/1.0 answers: no Content-Length, the body ends at the close
    // The head goes out first and the body this long after it, as from a server that sends the
    // head before its body is ready; a client that reads only the head leaves the body unread.
    std::chrono::milliseconds body_delay{0};
};

// A stand-in for the nested computer-use runtime on 127.0.0.1:0. GET /health answers
// `health_status` (200 by default) with a small JSON body; every other request goes to the
// handler, which by default echoes {"body","content_type","method","target"}. Each connection is
// served on a thread of its own, so a held answer never stalls the others, and is kept open
// between requests unless the behaviour, the client or a raw reply ends it.
class FakeNestedRuntime {
public:
    using Handler = std::function<NestedReply(NestedRequest const&)>;

    FakeNestedRuntime();
    ~FakeNestedRuntime();
    FakeNestedRuntime(FakeNestedRuntime const&) = delete;
    FakeNestedRuntime& operator=(FakeNestedRuntime const&) = delete;

    std::string base_url() const; // "http://127.0.0.1:<port>"
    std::uint16_t port() const { return port_; }

    void set_health_status(unsigned status);
    void set_health_hang(bool hang);
    void set_handler(Handler handler);
    void set_behaviour(NestedBehaviour behaviour);

    // Closes every connection that waits for its next request, as a server does when its idle
    // time is up. Connections in the middle of an exchange are left alone.
    void close_idle_connections();
    // Connections accepted so far (the destructor's own wake-up excluded).
    std::size_t connections_accepted() const;

    // Requests other than /health, in arrival order.
    std::vector<NestedRequest> requests() const;
    std::size_t health_checks() const;
    // True once at least n non-health requests have arrived.
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout);
    // Lets every held answer go; answers are held no more from then on.
    void release_hung();

    // Writes {"baseURL": base_url()} to the path.
    void write_manifest(std::filesystem::path const& path) const;

    static NestedReply echo(NestedRequest const& request);

private:
    void accept_loop();
    void serve(boost::asio::ip::tcp::socket socket);
    // Answers one request; false when the connection is to close afterwards.
    bool answer_one(boost::asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer);
    NestedReply answer(NestedRequest const& request, bool is_health);
    void hold();

    boost::asio::io_context context_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::thread accept_thread_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    unsigned health_status_ = 200;
    bool health_hang_ = false;
    Handler handler_;
    NestedBehaviour behaviour_;
    std::size_t accepted_ = 0;
    std::set<int> idle_sockets_;
    std::vector<NestedRequest> requests_;
    std::size_t health_checks_ = 0;
    bool released_ = false;
    bool stopping_ = false;
    std::vector<std::thread> connections_;
    std::set<int> open_sockets_;
};

} // namespace orvantel_helper::testing

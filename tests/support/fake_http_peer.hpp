#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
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

// A request the fake peer received.
struct PeerRequest {
    std::string method;
    std::string target;
    std::string body;
    std::string content_type;                         // empty when the header is absent
    std::multimap<std::string, std::string> headers; // names in lower case

    // The first value of a header (name in lower case), empty when absent.
    std::string header(std::string const& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

// How the fake answers one request.
struct PeerReply {
    unsigned status = 200;
    std::string body = "{}";
    std::string content_type = "application/json";
    std::chrono::milliseconds delay{0};  // waited before the answer is written
    bool close_without_answer = false;   // drop the connection instead of answering
    std::optional<std::string> raw = {}; // bytes sent as they stand instead of a response, then closed
    bool hang = false;                   // held until release_hung() or destruction
};

// How the fake frames its answers, as HTTP servers differ. By default it behaves as nearly every
// server does: HTTP/1.1, Content-Length, and the connection kept open for the next request.
struct PeerBehaviour {
    bool keep_alive = true; // false: "Connection: close" on every answer, then the fake closes
    bool chunked = false;   // bodies sent with chunked transfer coding instead of Content-Length
    bool http10 = false;    // HTTP/1.0 answers: no Content-Length, the body ends at the close
    // The head goes out first and the body this long after it, as from a server that sends the
    // head before its body is ready; a client that reads only the head leaves the body unread.
    std::chrono::milliseconds body_delay{0};
};

// A scriptable HTTP/1.1 peer on 127.0.0.1:0, standing in for the servers the daemon calls (the
// nested runtime, the cloud). Every request goes to the handler (by default an echo of
// {"body","content_type","method","target"}) and is recorded; with a health route, GET /health
// answers `health_status` (200 by default) with a small JSON body instead, counted apart. Each
// connection is served on a thread of its own, so a held answer never stalls the others, and is
// kept open between requests, as real servers do, unless the behaviour, the client or a raw
// reply ends it. Safe to use from any thread.
class FakeHttpPeer {
public:
    using Handler = std::function<PeerReply(PeerRequest const&)>;

    explicit FakeHttpPeer(bool health_route = false);
    virtual ~FakeHttpPeer();
    FakeHttpPeer(FakeHttpPeer const&) = delete;
    FakeHttpPeer& operator=(FakeHttpPeer const&) = delete;

    std::string base_url() const; // "http://127.0.0.1:<port>"
    std::uint16_t port() const { return port_; }

    void set_health_status(unsigned status);
    void set_health_hang(bool hang);
    void set_handler(Handler handler);
    void set_behaviour(PeerBehaviour behaviour);

    // Closes every connection that waits for its next request, as a server does when its idle
    // time is up. Connections in the middle of an exchange are left alone.
    void close_idle_connections();
    // Connections accepted so far (the destructor's own wake-up excluded).
    std::size_t connections_accepted() const;

    // Requests other than the health route's, in arrival order.
    std::vector<PeerRequest> requests() const;
    std::size_t request_count() const;
    std::size_t health_checks() const;
    // True once at least n non-health requests have arrived.
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout);
    // Lets every held answer go; answers are held no more from then on.
    void release_hung();

    static PeerReply echo(PeerRequest const& request);

private:
    void accept_loop();
    void serve(boost::asio::ip::tcp::socket socket);
    // Answers one request; false when the connection is to close afterwards.
    bool answer_one(boost::asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer);
    PeerReply answer(PeerRequest const& request, bool is_health);
    void hold();

    boost::asio::io_context context_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::thread accept_thread_;
    bool const health_route_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    unsigned health_status_ = 200;
    bool health_hang_ = false;
    Handler handler_;
    PeerBehaviour behaviour_;
    std::size_t accepted_ = 0;
    std::set<int> idle_sockets_;
    std::vector<PeerRequest> requests_;
    std::size_t health_checks_ = 0;
    bool released_ = false;
    bool stopping_ = false;
    std::vector<std::thread> connections_;
    std::set<int> open_sockets_;
};

} // namespace orvantel_helper::testing

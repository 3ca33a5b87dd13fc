/*
 * Serves HTTP on a loopback port. accept_loop runs on one thread and starts a thread per
 * connection, and that thread's serve calls answer_one until it returns false. answer_one parses a
 * request, records it through answer or counts it as a health check, applies the reply's delay,
 * hang, drop or raw bytes, and frames the response by the current behaviour. One mutex guards all
 * shared state, and one condition variable wakes waiters on new requests, on release and on stop.
 * The destructor stops, unblocks and joins every thread.
 */
#include "support/fake_http_peer.hpp"

#include <cctype>

#include <sys/socket.h>

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

namespace orvantel_helper::testing {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using net::ip::tcp;

FakeHttpPeer::FakeHttpPeer(bool health_route)
    : acceptor_(context_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)),
      health_route_(health_route) {
    // Binding to port 0 lets the kernel choose a free port; reading it back gives base_url and
    // port their number.
    port_ = acceptor_.local_endpoint().port();
    accept_thread_ = std::thread([this] { accept_loop(); });
}

FakeHttpPeer::~FakeHttpPeer() {
    {
        std::lock_guard lock(mutex_);
        // stopping_ is set before the wake-up connection, so accept_loop returns on it without
        // counting it. Shutting down the open sockets fails blocked reads in serve, and notify_all
        // frees any held answer.
        stopping_ = true;
        for (int fd : open_sockets_) ::shutdown(fd, SHUT_RDWR);
        changed_.notify_all();
    }
    // Wake the blocking accept with a connection of our own.
    try {
        net::io_context wake;
        tcp::socket s(wake);
        s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_));
    } catch (...) {
    }
    // The accept thread is joined first so connections_ gains no more threads once it is swapped
    // out.
    accept_thread_.join();
    std::vector<std::thread> connections;
    {
        std::lock_guard lock(mutex_);
        // The threads are swapped out under the lock but joined outside it, because each serve
        // takes mutex_ as it finishes and would otherwise wait forever.
        connections.swap(connections_);
    }
    for (auto& t : connections) t.join();
}

std::string FakeHttpPeer::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

void FakeHttpPeer::set_health_status(unsigned status) {
    std::lock_guard lock(mutex_);
    health_status_ = status;
}

void FakeHttpPeer::set_health_hang(bool hang) {
    std::lock_guard lock(mutex_);
    health_hang_ = hang;
}

void FakeHttpPeer::set_handler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

void FakeHttpPeer::set_behaviour(PeerBehaviour behaviour) {
    std::lock_guard lock(mutex_);
    behaviour_ = behaviour;
}

void FakeHttpPeer::close_idle_connections() {
    std::lock_guard lock(mutex_);
    // shutdown rather than close: the fd stays owned by its serve thread, whose blocked read then
    // fails, and serve cleans up.
    for (int fd : idle_sockets_) ::shutdown(fd, SHUT_RDWR);
    idle_sockets_.clear();
}

std::size_t FakeHttpPeer::connections_accepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
}

std::vector<PeerRequest> FakeHttpPeer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t FakeHttpPeer::request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

std::size_t FakeHttpPeer::health_checks() const {
    std::lock_guard lock(mutex_);
    return health_checks_;
}

bool FakeHttpPeer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // On time-out, wait_for gives the predicate's last value, so the result is true exactly when n
    // requests have arrived.
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void FakeHttpPeer::release_hung() {
    std::lock_guard lock(mutex_);
    // released_ is never reset, so every hang after this returns at once.
    released_ = true;
    changed_.notify_all();
}

PeerReply FakeHttpPeer::echo(PeerRequest const& request) {
    PeerReply reply;
    // nlohmann::json keeps object keys sorted, so the body lists body, content_type, method and
    // target in that order; status and content type keep PeerReply's defaults.
    reply.body = nlohmann::json{{"method", request.method},
                                {"target", request.target},
                                {"body", request.body},
                                {"content_type", request.content_type}}
                     .dump();
    return reply;
}

void FakeHttpPeer::accept_loop() {
    for (;;) {
        boost::system::error_code ec;
        tcp::socket socket(context_);
        acceptor_.accept(socket, ec);
        // The lock is held for the whole iteration, so the stop check, the counter and the
        // registration of the new thread are seen together by the destructor.
        std::lock_guard lock(mutex_);
        // stopping_ is checked before the accept error, so the destructor's wake-up connection is
        // never counted or served.
        if (stopping_) return;
        if (ec) continue;
        ++accepted_;
        // Turning off Nagle's algorithm lets a head written apart from its body leave at once.
        socket.set_option(tcp::no_delay(true), ec);
        open_sockets_.insert(socket.native_handle());
        connections_.emplace_back(
            [this, s = std::make_shared<tcp::socket>(std::move(socket))]() mutable {
                serve(std::move(*s));
            });
    }
}

void FakeHttpPeer::hold() {
    std::unique_lock lock(mutex_);
    // Blocks until release_hung() or the destructor; a hang that starts after either returns at
    // once.
    changed_.wait(lock, [&] { return stopping_ || released_; });
}

PeerReply FakeHttpPeer::answer(PeerRequest const& request, bool is_health) {
    Handler handler;
    {
        // Health answers are built from the current settings under the lock and are never added to
        // requests_.
        std::lock_guard lock(mutex_);
        if (is_health) {
            ++health_checks_;
            PeerReply reply;
            reply.status = health_status_;
            reply.body = R"({"ok":true})";
            reply.hang = health_hang_;
            return reply;
        }
        requests_.push_back(request);
        changed_.notify_all();
        // The handler is copied and then called outside the lock, so a slow handler stalls neither
        // other connections nor the setters.
        handler = handler_;
    }
    return handler ? handler(request) : echo(request);
}

bool FakeHttpPeer::answer_one(tcp::socket& socket, boost::beast::flat_buffer& buffer) {
    int const fd = socket.native_handle();
    boost::system::error_code ec;
    bhttp::request_parser<bhttp::string_body> parser;
    // Removes the parser's default body size limit, so a large request body is read whole.
    parser.body_limit(boost::none);
    bhttp::read(socket, buffer, parser, ec);
    {
        std::lock_guard lock(mutex_);
        // A socket stops being idle as soon as a read returns, whether it brought a request or an
        // error such as the client closing.
        idle_sockets_.erase(fd);
    }
    if (ec) return false;
    auto const& req = parser.get();
    PeerRequest request{std::string(req.method_string()), std::string(req.target()), req.body(),
                        std::string(req[bhttp::field::content_type]), {}};
    for (auto const& field : req) {
        std::string name(field.name_string());
        // Names are lower-cased so header() lookups ignore case; the multimap keeps repeated
        // headers.
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        request.headers.emplace(std::move(name), std::string(field.value()));
    }
    bool is_health =
        health_route_ && req.method() == bhttp::verb::get && req.target() == "/health";
    PeerReply reply = answer(request, is_health);
    PeerBehaviour behaviour;
    {
        std::lock_guard lock(mutex_);
        behaviour = behaviour_;
    }
    // The delay, then the hang, then a drop or raw bytes; the last two always end the connection.
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    if (reply.hang) hold();
    if (reply.close_without_answer) return false;
    if (reply.raw) {
        net::write(socket, net::buffer(*reply.raw), ec);
        return false;
    }
    // req.keep_alive() is false when the client asked to close; HTTP/1.0 answers always close.
    bool const keep = behaviour.keep_alive && !behaviour.http10 && req.keep_alive();
    bhttp::response<bhttp::string_body> res;
    res.version(behaviour.http10 ? 10 : 11);
    res.result(reply.status);
    if (!reply.content_type.empty()) res.set(bhttp::field::content_type, reply.content_type);
    // HTTP/1.0 answers get no Connection header, since that version closes by default.
    if (!keep && !behaviour.http10) res.set(bhttp::field::connection, "close");
    // 1xx, 204 and 304 carry neither length nor body: a 204 with body "{}" goes out as a bare
    // head.
    bool no_body = reply.status == 204 || reply.status == 304 || reply.status < 200;
    bool const head = req.method() == bhttp::verb::head;
    // HTTP/1.0 answers get neither length nor chunking; their body ends when the connection
    // closes.
    if (!no_body && !behaviour.http10) {
        // A HEAD answer carries the length its GET would have and no body, chunked or not.
        if (behaviour.chunked && !head) res.chunked(true);
        else res.content_length(reply.body.size());
    }
    if (!no_body && !head) res.body() = reply.body;
    // Idle from the moment the answer goes out: a test that closes idle connections after its
    // call has returned finds this one among them.
    if (keep) {
        std::lock_guard lock(mutex_);
        idle_sockets_.insert(fd);
    }
    // The head and body are written separately so body_delay can fall between them. With no body
    // to send, the serializer is done after the head and the second write is skipped.
    bhttp::response_serializer<bhttp::string_body> serializer(res);
    bhttp::write_header(socket, serializer, ec);
    if (!ec && !serializer.is_done()) {
        if (behaviour.body_delay.count() > 0) std::this_thread::sleep_for(behaviour.body_delay);
        bhttp::write(socket, serializer, ec);
    }
    // A failed write closes the connection even when keep-alive was allowed.
    return keep && !ec;
}

void FakeHttpPeer::serve(tcp::socket socket) {
    int fd = socket.native_handle();
    boost::beast::flat_buffer buffer;
    // Each call answers one request on the same buffer, so bytes read past one request start the
    // next.
    while (answer_one(socket, buffer)) {
    }
    {
        // Both sets drop the fd before the socket is closed, so no later shutdown call can reach a
        // closed or reused descriptor.
        std::lock_guard lock(mutex_);
        open_sockets_.erase(fd);
        idle_sockets_.erase(fd);
    }
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
}

} // namespace orvantel_helper::testing

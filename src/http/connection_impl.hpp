#pragma once

// The member definitions of Connection. Included by connection.cpp, which instantiates the TCP
// connection, and by tests and fuzz targets, which instantiate it over an in-memory stream.

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <tuple>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "http/access_log.hpp"
#include "http/connection.hpp"
#include "http/cors.hpp"
#include "http/event_stream_writer.hpp"
#include "http/extract.hpp"
#include "http/pipeline.hpp"
#include "http/response.hpp"
#include "http/response_head.hpp"
#include "http/sender.hpp"
#include "http/stream_io.hpp"
#include "util/drained_read.hpp"
#include "util/large_buffer.hpp"
#include "util/line_builder.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/log.hpp"

namespace orvantel_helper::http {

namespace connection_detail {

namespace net = boost::asio;
using boost::system::error_code;
using stream_io::use_tuple;

inline constexpr std::uint32_t header_limit = 64 * 1024;

// A body type that counts nothing and keeps nothing: the body of a route that reads none is
// consumed without being buffered.
struct discard_body {
    struct value_type {};
    struct reader {
        template <bool isRequest, class Fields>
        reader(beast_http::header<isRequest, Fields>&, value_type&) {}
        void init(boost::optional<std::uint64_t> const&, error_code& ec) { ec = {}; }
        template <class Buffers> std::size_t put(Buffers const& buffers, error_code& ec) {
            ec = {};
            return net::buffer_size(buffers);
        }
        void finish(error_code& ec) { ec = {}; }
    };
};

// Errors that end the connection without an answer: the peer's, not the request's.
inline bool is_connection_error(error_code const& ec) {
    return ec.category() != beast_http::make_error_code(beast_http::error::bad_version).category() ||
           ec == beast_http::error::end_of_stream || ec == beast_http::error::partial_message;
}

} // namespace connection_detail

template <class Stream>
Connection<Stream>::Connection(Stream stream, std::shared_ptr<Router const> router,
                               state::AppState state, ConnectionEnds ends,
                               ConnectionGuards guards)
    : stream_(std::move(stream)), router_(std::move(router)), state_(std::move(state)),
      peer_(ends.peer), local_(ends.local), listening_(ends.listening),
      check_host_(is_loopback_address(ends.listening.address())),
      own_user_check_(ends.own_user), pages_own_check_(ends.pages_own),
      guards_(std::move(guards)) {
    if (peer_) peer_text_ = format_endpoint(*peer_);
}

template <class Stream>
boost::asio::awaitable<void> Connection<Stream>::run() {
    using namespace connection_detail;
    for (;;) {
        // An idle keep-alive connection waits here, in this small frame, rather than inside
        // serve_one, whose frame holds the parsers and the reply: idle connections stay cheap.
        // It waits by reading, not by waiting for readiness, which would re-arm the descriptor
        // with an epoll_ctl on every request (about 2,000 instructions per /health request, with
        // the head parsed in place from what the read brought). A read that drained the socket
        // makes the next one go straight to the reactor, without the recv that would fail (see
        // util::ReadUntilDrained).
        if (buffer_.size() == 0) {
            auto const room = std::max<std::size_t>(512, buffer_.capacity());
            auto [rec, n] = co_await stream_.async_read_some(
                util::ReadUntilDrained{buffer_.prepare(room)}, use_tuple);
            if (rec) break;
            buffer_.commit(n);
        }
        bool const more = co_await serve_one();
        if (body_held_ != 0) release_body_budget();
        if (!more) break;
    }
    if (raw_error_) co_await write_raw_error(raw_error_);
    error_code ec;
    if (linger_) {
        // The client is still sending a body we refused: end our side, then drain before
        // closing (see drain_before_close). Otherwise close() alone sends the end.
        if constexpr (stream_io::is_socket<Stream>) stream_.shutdown(Stream::shutdown_send, ec);
        co_await drain_before_close();
    }
    if constexpr (stream_io::is_socket<Stream>) stream_.close(ec);
    else stream_.close();
}

template <class Stream>
void Connection<Stream>::stop() {
    if constexpr (stream_io::is_socket<Stream>) {
        boost::system::error_code ec;
        stream_.close(ec);
    } else {
        stream_.close();
    }
}

template <class Stream>
void Connection<Stream>::release_body_budget() {
    if (guards_.budget) guards_.budget->release(body_held_);
    body_held_ = 0;
}

template <class Stream>
void Connection<Stream>::peer_closed() {
    if (stream_writer_ != nullptr) static_cast<EventStreamWriter<Stream>*>(stream_writer_)->peer_closed();
}

// Serves one request; false when the connection is to be closed. Kept to the common case (a
// request without a body, a plain response) so its frame stays under 1 KiB, the largest block
// Asio's per-thread frame cache keeps: a larger frame goes to malloc on every request (about 3,000
// instructions per /health request). Reading a body, calling the handler and streaming an
// answer live in coroutines of their own; the parser's message is the request the handler sees.
template <class Stream>
boost::asio::awaitable<bool> Connection<Stream>::serve_one() {
    using namespace connection_detail;
    HeadParser parser;
    parser.header_limit(header_limit);
    parser.body_limit(boost::none); // decided after routing
    // The whole head is usually in the buffer already: parse it in place, and read only when
    // more is needed.
    error_code ec;
    buffer_.consume(parser.put(buffer_.data(), ec));
    if (ec == beast_http::error::need_more) ec = co_await read_head_slowly(parser);
    if (ec) {
        // Answered by run(): a co_await here would grow this frame past the frame cache.
        if (!is_connection_error(ec)) raw_error_ = ec;
        co_return false;
    }
    // From here the connection is never closed for a newer one; false: it was, a moment ago.
    if (guards_.slot && !guards_.slot->busy()) co_return false;
    auto const start = std::chrono::steady_clock::now();
    Request& request = parser.get();
    auto const verb = request.method();
    bool const preflight = verb == beast_http::verb::options;
    RouteMatch match;
    route(request, preflight, match);

    Reply reply;
    // An answer decided from the head alone closes the connection without reading the body.
    auto const verdict = judge(parser, match, preflight, reply);
    if (verdict == HeadVerdict::Malformed) {
        raw_error_ = beast_http::error::bad_field;
        linger_ = true; // a body may follow: drain it so the client reads the answer
        co_return false;
    }
    bool close_after = verdict == HeadVerdict::Refuse;
    if (!close_after && !parser.is_done()) {
        bool const read_body = !preflight && match.kind == RouteMatch::Kind::Found &&
                               match.route->body != BodyPolicy::None;
        if (!co_await read_rest(parser, read_body, reply, close_after)) co_return false;
    }
    if (close_after) {
        // reply holds the refusal
    } else if (preflight || match.kind != RouteMatch::Kind::Found || match.invalid_capture) {
        answer_without_handler(match, preflight, reply);
    } else {
        co_await call_handler(*match.route, request, match.params, reply);
    }

    bool const keep_alive = request.keep_alive() && !close_after;
    linger_ = close_after;
    bool const head_only = verb == beast_http::verb::head;
    auto* res = std::get_if<Response>(&reply);
    if (!res)
        co_return co_await stream_reply(request, std::get<EventStream>(reply), start, keep_alive,
                                        head_only);

    auto sent = send_response(request, *res, keep_alive, head_only, start);
    if (!sent.ec && sent.bytes < sent.total)
        sent.ec =
            co_await stream_io::send_rest(stream_, response_buffers(*res, head_only), sent.bytes);
    // A large body (a relayed answer, a forwarded request) is done with: its buffer serves the
    // next one.
    if (res->body().capacity() >= util::large_buffer_min)
        util::give_back_large_buffer(std::move(res->body()));
    if (request.body().capacity() >= util::large_buffer_min)
        util::give_back_large_buffer(std::move(request.body()));
    // Idle again, as of this request's start: the time a clock read would add is a handler's.
    if (guards_.slot) guards_.slot->idle(start);
    co_return !sent.ec && keep_alive;
}

// The request's target, split once for everything that reads it, and its route. Out of line, so
// the temporaries stay out of serve_one's frame.
template <class Stream>
[[gnu::noinline]] void Connection<Stream>::route(Request const& request, bool preflight,
                                                 RouteMatch& match) {
    target_ = Target(request.target());
    if (!preflight) match = router_->match(request.method(), target_.path());
}

// judge_head with what the parser knows of the body.
template <class Stream>
[[gnu::noinline]] HeadVerdict Connection<Stream>::judge(HeadParser const& parser,
                                                        RouteMatch const& match, bool preflight,
                                                        Reply& reply) const {
    HeadFacts facts;
    facts.check_host = check_host_;
    facts.preflight = preflight;
    facts.body_follows = !parser.is_done();
    if (auto const length = parser.content_length()) facts.content_length = *length;
    return judge_head(parser.get(), match, facts, reply);
}

template <class Stream>
std::array<boost::asio::const_buffer, 2>
Connection<Stream>::response_buffers(Response const& res, bool head_only) const {
    bool const no_body = head_only || is_bodiless(res.result_int());
    return {boost::asio::buffer(head_),
            no_body ? boost::asio::const_buffer() : boost::asio::buffer(res.body())};
}

// Writes the response head, sends head and body as far as the stream takes them at once, then
// logs the request. A plain function, so none of this lives in serve_one's frame.
template <class Stream>
typename Connection<Stream>::Sent
Connection<Stream>::send_response(Request const& request, Response const& res, bool keep_alive,
                                  bool head_only, std::chrono::steady_clock::time_point start) {
    auto const status = res.result_int();
    auto const elapsed = std::chrono::steady_clock::now() - start;
    util::LineBuilder head;
    write_response_head({request.version(), status, res, accepted_origin(request), keep_alive,
                         is_bodiless(status) ? Framing::None : Framing::Length, res.body().size(),
                         util::http_date_now()},
                        head);
    head_.assign(head.view());
    auto const buffers = response_buffers(res, head_only);
    Sent sent;
    sent.total = boost::asio::buffer_size(buffers);
    sent.bytes = stream_io::send_now(stream_, buffers, sent.ec);
    // After the answer has gone: the client need not wait for the log's write.
    log_access(request, target_.path(), peer_text_, status, elapsed);
    return sent;
}

// Runs extraction, the route's checks and admission, then the handler, into `reply`. A handler
// that throws (none should) answers 500 and leaves an error line.
template <class Stream>
boost::asio::awaitable<void> Connection<Stream>::call_handler(Route const& route,
                                                              Request const& request,
                                                              RouteParams const& params,
                                                              Reply& reply) {
    RequestContext ctx{request, target_, params,
                       peer_ ? *peer_ : boost::asio::ip::tcp::endpoint{}, state_, listening_};
    ctx.sender = SenderLookups(&sender_ops, this);
    try {
        // The steps' refusals are built in their own frame, out of this one, which must stay
        // under the 1 KiB that Asio's per-thread frame cache keeps.
        if (has_steps_before_handler(route)) {
            // A statement of its own: GCC 12 miscompiles a co_await inside a condition.
            bool const go_on = co_await before_handler(route, ctx, router_->admit(), reply);
            if (!go_on) co_return;
        }
        reply = co_await route.handler(ctx);
    } catch (std::exception const& e) {
        log::error(log::root_target, "[helper] handler {} failed: {}", route.name, e.what());
        reply = empty_response(beast_http::status::internal_server_error);
    }
}

// The client's OS user is the daemon's own: looked up at the first request that asks and kept for
// the connection: a socket's owner is fixed when the socket is made.
template <class Stream>
bool Connection<Stream>::client_is_own_user() {
    if (!own_user_)
        own_user_ = own_user_check_ != nullptr && peer_ && own_user_check_(*peer_, local_);
    return *own_user_;
}

// Whether the user alone serves loopback `port`, kept per connection and port: a page's origin
// does not change while it talks to us, and the lookup is a dump of the listening sockets.
template <class Stream>
bool Connection<Stream>::serves_own_pages(std::uint16_t port) {
    for (auto const& v : port_verdicts_)
        if (v.port == port) return v.own;
    bool const own = pages_own_check_ != nullptr && pages_own_check_(port);
    port_verdicts_[1] = port_verdicts_[0];
    port_verdicts_[0] = {port, own};
    return own;
}

template <class Stream>
SenderLookups::Ops const Connection<Stream>::sender_ops = {
    [](void* self) { return static_cast<Connection*>(self)->client_is_own_user(); },
    [](void* self, std::uint16_t port) {
        return static_cast<Connection*>(self)->serves_own_pages(port);
    },
};

// Reads the rest of a head that did not arrive whole, within the head time limit counted from
// now (its first bytes came with the read that just completed). While it waits, the registry may
// close the connection for a newer one.
template <class Stream>
boost::asio::awaitable<boost::system::error_code>
Connection<Stream>::read_head_slowly(HeadParser& parser) {
    using namespace connection_detail;
    using namespace boost::asio::experimental::awaitable_operators;
    if (guards_.slot && !guards_.slot->reading_head(std::chrono::steady_clock::now()))
        co_return boost::asio::error::operation_aborted;
    boost::asio::steady_timer timer(stream_.get_executor(), guards_.head_time);
    auto result = co_await (beast_http::async_read_header(stream_, buffer_, parser, use_tuple) ||
                            timer.async_wait(use_tuple));
    if (result.index() == 1) co_return boost::beast::error::timeout;
    co_return std::get<0>(std::get<0>(result));
}

// Reads a body into `parser`: what the buffer already holds at once, the rest within the body
// time limit, which does not count the time spent waiting for the body budget. A metered body
// (one that is kept) takes from the budget what it holds past the connection's allowance before
// reading it: all of an announced length at once, a chunked body in steps.
template <class Stream>
template <class Parser>
boost::asio::awaitable<boost::system::error_code>
Connection<Stream>::read_body_timed(Parser& parser, bool metered) {
    using namespace connection_detail;
    using namespace boost::asio::experimental::awaitable_operators;
    using Clock = std::chrono::steady_clock;
    constexpr std::size_t chunked_step = 256 * 1024;
    parser.eager(true);
    while (buffer_.size() > 0 && !parser.is_done()) {
        error_code ec;
        buffer_.consume(parser.put(buffer_.data(), ec));
        if (ec == beast_http::error::need_more) break;
        if (ec) co_return ec;
    }
    auto const allowance = guards_.body_allowance;
    metered = metered && guards_.budget != nullptr;
    if (metered && !parser.is_done()) {
        if (auto length = parser.content_length(); length && *length > allowance)
            body_held_ += co_await guards_.budget->acquire(
                std::min<std::uint64_t>(*length, max_body_bytes) - allowance);
    }
    auto left = std::chrono::duration_cast<Clock::duration>(guards_.body_time);
    boost::asio::steady_timer timer(stream_.get_executor());
    // Each read takes as much as the buffer has room for, and after a head that is about 1 KiB:
    // a 1 MiB body took about a thousand reads, each with its own timer and wake-up (most of the
    // CPU of forwarding it). A body the route reads comes in steps of up to 64 KiB instead; the
    // buffer goes back to its usual size once the body is in.
    constexpr std::size_t body_step = 64 * 1024;
    bool grown = false;
    if constexpr (requires { parser.get().body().size(); }) {
        if (!parser.is_done() && buffer_.capacity() < body_step) {
            buffer_.reserve(body_step);
            grown = true;
        }
    }
    struct Shrink {
        boost::beast::flat_buffer& buffer;
        bool grown;
        ~Shrink() {
            if (grown) buffer.shrink_to_fit();
        }
    } shrink{buffer_, grown};
    while (!parser.is_done()) {
        if constexpr (requires { parser.get().body().size(); }) {
            if (metered && parser.chunked() &&
                parser.get().body().size() + chunked_step > allowance + body_held_ &&
                allowance + body_held_ < max_body_bytes)
                body_held_ += co_await guards_.budget->acquire(chunked_step);
        }
        auto const began = Clock::now();
        timer.expires_after(left);
        auto result = co_await (beast_http::async_read_some(stream_, buffer_, parser, use_tuple) ||
                                timer.async_wait(use_tuple));
        if (result.index() == 1) co_return boost::beast::error::timeout;
        if (auto ec = std::get<0>(std::get<0>(result))) co_return ec;
        left -= Clock::now() - began;
        if (left <= Clock::duration::zero() && !parser.is_done())
            co_return boost::beast::error::timeout;
    }
    co_return error_code{};
}

// Reads what follows a head that announced a body: into the request for a route that reads one
// (up to max_body_bytes, else the 413 rejection in `reply`), and discarded unbuffered otherwise.
// False when the connection is to be closed without an answer.
template <class Stream>
boost::asio::awaitable<bool> Connection<Stream>::read_rest(HeadParser& parser, bool read_body,
                                                           Reply& reply, bool& close_after) {
    using namespace connection_detail;
    if (!read_body) {
        beast_http::request_parser<discard_body> discard_parser(std::move(parser));
        auto dec = co_await read_body_timed(discard_parser, false);
        if (dec) {
            if (!is_connection_error(dec)) co_await write_raw_error(dec);
            co_return false;
        }
        // The head goes back to the message the handler will see.
        parser.get().base() = std::move(discard_parser.get().base());
        co_return true;
    }
    auto const& head = parser.get();
    if (head[beast_http::field::expect] == "100-continue" && head.version() >= 11) {
        beast_http::response<beast_http::empty_body> cont{beast_http::status::continue_, 11};
        auto [wec, wn] = co_await beast_http::async_write(stream_, cont, use_tuple);
        if (wec) co_return false;
    }
    parser.body_limit(max_body_bytes);
    // A large body is read into one of the buffers kept between calls (see util/large_buffer),
    // which the connection gives back once the request is answered.
    if (auto length = parser.content_length(); length && *length >= util::large_buffer_min &&
                                               *length <= max_body_bytes)
        parser.get().body() = util::take_large_buffer(static_cast<std::size_t>(*length));
    auto bec = co_await read_body_timed(parser, true);
    if (bec == beast_http::error::body_limit) {
        parser.get().body().clear();
        reply = body_too_large_rejection();
        close_after = true;
    } else if (bec) {
        if (is_connection_error(bec)) co_return false;
        parser.get().body().clear();
        reply = body_read_rejection(bec.message());
        close_after = true;
    }
    co_return true;
}

// Sends an event stream: its head, then (unless HEAD) its body until the stream ends. True when
// the connection can carry another request.
template <class Stream>
boost::asio::awaitable<bool> Connection<Stream>::stream_reply(
    Request const& request, EventStream& stream, std::chrono::steady_clock::time_point start,
    bool keep_alive, bool head_only) {
    log_access(request, target_.path(), peer_text_, 200, std::chrono::steady_clock::now() - start);
    bool const chunked = request.version() >= 11;
    beast_http::fields fields;
    fields.set(beast_http::field::content_type, "text/event-stream");
    fields.set(beast_http::field::cache_control, "no-cache");
    util::LineBuilder head;
    write_response_head({request.version(), 200, fields, accepted_origin(request),
                         keep_alive && chunked, chunked ? Framing::Chunked : Framing::None, 0,
                         util::http_date_now()},
                        head);
    head_.assign(head.view());
    if (co_await stream_io::send_all(stream_, boost::asio::buffer(head_))) co_return false;
    if (head_only) co_return keep_alive && chunked;
    EventStreamWriter<Stream> writer(stream_, chunked);
    struct Current {
        StreamWriter*& slot;
        ~Current() { slot = nullptr; }
    } current{stream_writer_};
    stream_writer_ = &writer;
    // An event stream counts only against the descriptors, not the connection cap.
    struct Streaming {
        ConnectionSlot* slot;
        explicit Streaming(ConnectionSlot* s) : slot(s) {
            if (slot) slot->streaming(true);
        }
        ~Streaming() {
            if (!slot) return;
            slot->streaming(false);
            slot->idle(std::chrono::steady_clock::now());
        }
    } streaming{guards_.slot.get()};
    co_await stream.run(writer);
    bool const finished = co_await writer.finish();
    co_return finished && keep_alive && chunked;
}

// After refusing a body we did not read, closing at once would make the kernel reset the
// connection and the client could lose our answer; read and drop what is still coming first, for
// a bounded time and amount.
template <class Stream>
boost::asio::awaitable<void> Connection<Stream>::drain_before_close() {
    using namespace connection_detail;
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(stream_.get_executor(), std::chrono::seconds(2));
    auto drain = [this]() -> boost::asio::awaitable<void> {
        std::array<char, 16384> scratch;
        std::size_t total = 0;
        while (total < 16 * 1024 * 1024) {
            auto [ec, n] = co_await stream_.async_read_some(boost::asio::buffer(scratch), use_tuple);
            if (ec) break;
            total += n;
        }
    };
    co_await (drain() || timer.async_wait(use_tuple));
}

// Malformed HTTP is answered without reaching the layers or the access log, then the connection
// closes.
template <class Stream>
boost::asio::awaitable<void> Connection<Stream>::write_raw_error(
    boost::system::error_code const& ec) {
    head_ = ec == beast_http::error::header_limit
                ? "HTTP/1.1 431 Request Header Fields Too Large\r\ndate: "
                : "HTTP/1.1 400 Bad Request\r\ndate: ";
    head_ += util::http_date_now();
    head_ += "\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
    co_await boost::asio::async_write(stream_, boost::asio::buffer(head_),
                                      connection_detail::use_tuple);
}

} // namespace orvantel_helper::http

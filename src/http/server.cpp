#include "http/server.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <memory>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "util/build_settings.hpp"
#include "http/extract.hpp"
#include "http/middleware.hpp"
#include "http/response.hpp"
#include "util/env.hpp"
#include "util/line_builder.hpp"
#include "util/log.hpp"

namespace orvantel_helper::http {

namespace net = boost::asio;
using net::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto use_tuple = net::as_tuple(net::use_awaitable);
constexpr std::uint32_t header_limit = 64 * 1024;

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

Error io_error(error_code const& ec) {
    if (ec.category() == boost::system::system_category())
        return Error{fmt::format("{} (os error {})", ec.message(), ec.value()), {}};
    return Error{ec.message(), {}};
}

bool is_connection_error(error_code const& ec) {
    return ec.category() != beast_http::make_error_code(beast_http::error::bad_version).category() ||
           ec == beast_http::error::end_of_stream || ec == beast_http::error::partial_message;
}

// Writes what the socket takes at once, without waiting (the session's sockets are non-blocking):
// the whole of a small answer when the send buffer has room, which is the usual case, at the cost
// of the one system call and none of an asynchronous write's machinery. A full send buffer is not
// an error; `ec` reports only a real failure.
template <class Buffers>
std::size_t send_now(tcp::socket& socket, Buffers const& buffers, error_code& ec) {
    std::size_t n = socket.write_some(buffers, ec);
    if (ec == net::error::would_block || ec == net::error::try_again) {
        ec = {};
        n = 0;
    }
    return n;
}

// Writes the part of `buffers` after the first `sent` bytes, waiting as needed.
template <class Buffers>
net::awaitable<error_code> send_rest(tcp::socket& socket, Buffers buffers, std::size_t sent) {
    boost::beast::buffers_suffix<Buffers> rest(buffers);
    rest.consume(sent);
    auto [ec, n] = co_await net::async_write(socket, rest, use_tuple);
    co_return ec;
}

// The whole of `buffers`: at once when the socket takes it, else the rest asynchronously.
template <class Buffers>
net::awaitable<error_code> send_all(tcp::socket& socket, Buffers buffers) {
    error_code ec;
    auto sent = send_now(socket, buffers, ec);
    if (!ec && sent < net::buffer_size(buffers)) ec = co_await send_rest(socket, buffers, sent);
    co_return ec;
}

// The streamed body of an event stream, written as chunks (HTTP/1.1) or raw bytes until the
// connection closes (HTTP/1.0).
class SocketStreamWriter final : public StreamWriter {
public:
    SocketStreamWriter(tcp::socket& socket, bool chunked) : socket_(socket), chunked_(chunked) {}

    net::awaitable<bool> write(std::string_view bytes) override {
        if (failed_) co_return false;
        if (bytes.empty()) co_return true;
        error_code ec;
        if (chunked_) {
            ec = co_await send_all(socket_, beast_http::make_chunk(net::buffer(bytes.data(), bytes.size())));
        } else {
            ec = co_await send_all(socket_, net::buffer(bytes.data(), bytes.size()));
        }
        if (ec) failed_ = true;
        co_return !failed_;
    }

    net::awaitable<bool> write_last(std::string_view bytes) override {
        if (!chunked_ || bytes.empty()) co_return co_await write(bytes);
        if (failed_) co_return false;
        auto ec = co_await send_all(socket_, boost::beast::buffers_cat(
                                                 beast_http::make_chunk(net::buffer(bytes.data(), bytes.size())),
                                                 beast_http::make_chunk_last()));
        if (ec) failed_ = true;
        ended_ = true;
        co_return !failed_;
    }

    void watch_closed(std::function<void()> on_close) override {
        stop_watching();
        auto watch = std::make_shared<Watch>();
        watch->on_close = std::move(on_close);
        watch_ = watch;
        // A plain handler rather than a coroutine racing the stream: it costs the stream nothing
        // until it fires, and stopping it is a cancel. It holds only the shared watch, which
        // outlives the writer when the cancelled wait completes after the stream is over.
        socket_.async_wait(tcp::socket::wait_read, [watch](error_code const& ec) {
            if (!watch->active) return;
            watch->active = false;
            // Anything but a cancellation means the peer closed or sent data we will not read.
            if (ec == net::error::operation_aborted) return;
            watch->peer_done = true;
            auto notify = std::move(watch->on_close);
            notify();
        });
    }

    void stop_watching() override {
        if (!watch_) return;
        if (watch_->active) {
            watch_->active = false;
            watch_->on_close = nullptr;
            error_code ec;
            socket_.cancel(ec); // only the wait is outstanding on the socket now
        }
        peer_done_ = peer_done_ || watch_->peer_done;
        watch_.reset();
    }

    net::awaitable<bool> finish() {
        stop_watching();
        if (failed_) co_return false;
        if (!chunked_) co_return false; // the end of an HTTP/1.0 stream is the end of the connection
        // write_last sent the end already: the connection goes back to reading requests, even if
        // the client has half-closed it meanwhile or sent its next request (both are read there).
        if (ended_) co_return true;
        if (peer_done_) co_return false;
        auto ec = co_await send_all(socket_, beast_http::make_chunk_last());
        co_return !ec;
    }

    ~SocketStreamWriter() override { stop_watching(); }

private:
    struct Watch {
        bool active = true;
        bool peer_done = false;
        std::function<void()> on_close;
    };

    tcp::socket& socket_;
    bool chunked_;
    bool failed_ = false;
    bool peer_done_ = false;
    bool ended_ = false;
    std::shared_ptr<Watch> watch_;
};

class Session {
public:
    Session(tcp::socket socket, std::shared_ptr<Router const> router, state::AppState state)
        : socket_(std::move(socket)), router_(std::move(router)), state_(std::move(state)) {}

    net::awaitable<void> run() {
        error_code ec;
        auto peer = socket_.remote_endpoint(ec);
        if (!ec) {
            peer_ = peer;
            peer_text_ = format_endpoint(peer);
        }
        auto local = socket_.local_endpoint(ec);
        if (!ec) local_ = local;
        for (;;) {
            // An idle keep-alive connection waits here, in this small frame, rather than inside
            // serve_one, whose frame holds the parsers and the reply: idle connections stay cheap.
            // It waits by reading, not by waiting for readiness: a read after a read that drained
            // the socket goes straight to the reactor, where a readiness wait would re-arm the
            // descriptor with a system call on every request.
            if (buffer_.size() == 0) {
                auto const room = std::max<std::size_t>(512, buffer_.capacity());
                auto [rec, n] = co_await socket_.async_read_some(buffer_.prepare(room), use_tuple);
                if (rec) break;
                buffer_.commit(n);
            }
            if (!co_await serve_one()) break;
        }
        if (linger_) {
            // The client is still sending a body we refused: end our side, then drain before
            // closing (see drain_before_close). Otherwise close() alone sends the end.
            socket_.shutdown(tcp::socket::shutdown_send, ec);
            co_await drain_before_close();
        }
        socket_.close(ec);
    }

private:
    using HeadParser = beast_http::request_parser<beast_http::string_body>;

    // Serves one request; false when the connection is to be closed. Kept to the common case (a
    // request without a body, a plain response) so its frame stays small enough for the thread's
    // frame cache: reading a body and streaming an answer live in coroutines of their own, and the
    // parser's message is the request the handler sees.
    net::awaitable<bool> serve_one() {
        HeadParser parser;
        parser.header_limit(header_limit);
        parser.body_limit(boost::none); // decided after routing
        // The whole head is usually in the buffer already: parse it in place, and read only when
        // more is needed.
        error_code ec;
        buffer_.consume(parser.put(buffer_.data(), ec));
        if (ec == beast_http::error::need_more)
            std::tie(ec, std::ignore) =
                co_await beast_http::async_read_header(socket_, buffer_, parser, use_tuple);
        if (ec) {
            if (!is_connection_error(ec)) co_await write_raw_error(ec);
            co_return false;
        }
        auto const start = std::chrono::steady_clock::now();
        Request& request = parser.get();
        auto const verb = request.method();
        bool const preflight = verb == beast_http::verb::options;
        RouteMatch match;
        if (!preflight) match = router_->match(verb, target_path(request.target()));

        Reply reply;
        bool close_after = false;
        if (!parser.is_done()) {
            bool const read_body = !preflight && match.kind == RouteMatch::Kind::Found &&
                                   match.route->body != BodyPolicy::None;
            if (!co_await read_rest(parser, read_body, reply, close_after)) co_return false;
        }
        if (close_after) {
            // reply holds the rejection of the body
        } else if (preflight || match.kind != RouteMatch::Kind::Found || match.invalid_capture) {
            answer_unrouted(reply, request, preflight, match);
        } else {
            co_await call_handler(*match.route, request, match.params, reply);
        }

        bool const keep_alive = request.keep_alive() && !close_after;
        linger_ = close_after;
        bool const head_only = verb == beast_http::verb::head;
        auto* res = std::get_if<Response>(&reply);
        if (!res)
            co_return co_await stream(request, std::get<EventStream>(reply), start, keep_alive,
                                      head_only);

        auto sent = send_response(request, *res, keep_alive, head_only, start);
        if (!sent.ec && sent.bytes < sent.total)
            sent.ec = co_await send_rest(socket_, response_buffers(*res, head_only), sent.bytes);
        co_return !sent.ec && keep_alive;
    }

    struct Sent {
        error_code ec;
        std::size_t bytes = 0; // written so far
        std::size_t total = 0; // head and body
    };

    static bool is_bodiless(unsigned status) { return status < 200 || status == 204 || status == 304; }

    std::array<net::const_buffer, 2> response_buffers(Response const& res, bool head_only) const {
        bool const no_body = head_only || is_bodiless(res.result_int());
        return {net::buffer(head_), no_body ? net::const_buffer() : net::buffer(res.body())};
    }

    // Logs the request, writes the response head and sends head and body as far as the socket
    // takes them at once. A plain function, so none of this lives in serve_one's frame.
    Sent send_response(Request const& request, Response const& res, bool keep_alive, bool head_only,
                       std::chrono::steady_clock::time_point start) {
        auto const status = res.result_int();
        log_access(request, peer_text_, status, std::chrono::steady_clock::now() - start);
        write_head(request, status, res, keep_alive,
                   is_bodiless(status) ? Framing::None : Framing::Length, res.body().size());
        auto const buffers = response_buffers(res, head_only);
        Sent sent;
        sent.total = net::buffer_size(buffers);
        sent.bytes = send_now(socket_, buffers, sent.ec);
        return sent;
    }

    // The answers given without a handler: the CORS preflight, 404, 405 and an undecodable capture.
    // Out of line, like the next one, so its temporaries stay out of serve_one's frame.
    [[gnu::noinline]] static void answer_unrouted(Reply& reply, Request const& request,
                                                  bool preflight, RouteMatch const& match) {
        if (preflight) {
            reply = cors_preflight(request);
        } else if (match.kind == RouteMatch::Kind::NotFound) {
            reply = empty_response(beast_http::status::not_found);
        } else if (match.kind == RouteMatch::Kind::MethodNotAllowed) {
            auto res = empty_response(beast_http::status::method_not_allowed);
            res.set(beast_http::field::allow, match.allow);
            reply = std::move(res);
        } else {
            reply = invalid_url_rejection(*match.invalid_capture);
        }
    }

    // Runs the route's handler into `reply`. A handler that throws (none should) answers 500 and
    // leaves an error line.
    net::awaitable<void> call_handler(Route const& route, Request const& request,
                                      RouteParams const& params, Reply& reply) {
        RequestContext ctx{request, params, peer_ ? *peer_ : tcp::endpoint{}, state_, local_};
        try {
            reply = co_await route.handler(ctx);
        } catch (std::exception const& e) {
            log::error(log::root_target, "[helper] handler {} failed: {}", route.name, e.what());
            reply = empty_response(beast_http::status::internal_server_error);
        }
    }

    // Reads what follows a head that announced a body: into the request for a route that reads
    // one (up to max_body_bytes, else the 413 rejection in `reply`), and discarded unbuffered
    // otherwise. False when the connection is to be closed without an answer.
    net::awaitable<bool> read_rest(HeadParser& parser, bool read_body, Reply& reply,
                                   bool& close_after) {
        if (!read_body) {
            beast_http::request_parser<discard_body> discard_parser(std::move(parser));
            auto [dec, dn] = co_await beast_http::async_read(socket_, buffer_, discard_parser, use_tuple);
            if (dec) {
                if (!is_connection_error(dec)) co_await write_raw_error(dec);
                co_return false;
            }
            // The head goes back to the message the handler will see.
            parser.get().base() = std::move(discard_parser.get().base());
            co_return true;
        }
        auto const& head = parser.get();
        if (parser.content_length() && *parser.content_length() > max_body_bytes) {
            reply = body_too_large_rejection();
            close_after = true;
            co_return true;
        }
        if (head[beast_http::field::expect] == "100-continue" && head.version() >= 11) {
            beast_http::response<beast_http::empty_body> cont{beast_http::status::continue_, 11};
            auto [wec, wn] = co_await beast_http::async_write(socket_, cont, use_tuple);
            if (wec) co_return false;
        }
        parser.body_limit(max_body_bytes);
        auto [bec, bn] = co_await beast_http::async_read(socket_, buffer_, parser, use_tuple);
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

    // Sends an event stream: its head, then (unless HEAD) its body until the stream ends. True
    // when the connection can carry another request.
    net::awaitable<bool> stream(Request const& request, EventStream& stream,
                                std::chrono::steady_clock::time_point start, bool keep_alive,
                                bool head_only) {
        log_access(request, peer_text_, 200, std::chrono::steady_clock::now() - start);
        bool const chunked = request.version() >= 11;
        beast_http::fields fields;
        fields.set(beast_http::field::content_type, "text/event-stream");
        fields.set(beast_http::field::cache_control, "no-cache");
        write_head(request, 200, fields, keep_alive && chunked,
                   chunked ? Framing::Chunked : Framing::None, 0);
        if (co_await send_all(socket_, net::buffer(head_))) co_return false;
        if (head_only) co_return keep_alive && chunked;
        SocketStreamWriter writer(socket_, chunked);
        co_await stream.run(writer);
        bool const finished = co_await writer.finish();
        co_return finished && keep_alive && chunked;
    }

    enum class Framing { Length, Chunked, None };

    // Writes the status line and headers into head_: the handler's fields, then the headers of the
    // CORS and private-network layers (replacing any the handler set), then the framing. Written
    // by hand rather than with Beast's serializer because it runs for every response.
    void write_head(Request const& request, unsigned status, beast_http::fields const& fields,
                    bool keep_alive, Framing framing, std::size_t length) {
        util::LineBuilder head;
        auto put = [&head](std::string_view text) { head.append(text); };
        bool const http10 = request.version() < 11;
        put(http10 ? "HTTP/1.0 " : "HTTP/1.1 ");
        char code[4] = {static_cast<char>('0' + status / 100 % 10),
                        static_cast<char>('0' + status / 10 % 10),
                        static_cast<char>('0' + status % 10), ' '};
        put(std::string_view(code, 4));
        std::string_view reason = beast_http::obsolete_reason(static_cast<beast_http::status>(status));
        if (!reason.starts_with('<')) put(reason);
        put("\r\n");
        for (auto const& field : fields) {
            switch (field.name()) {
            case beast_http::field::connection:
            case beast_http::field::content_length:
            case beast_http::field::transfer_encoding:
                continue;
            default:
                break;
            }
            if (is_layer_header(field)) continue;
            put(field.name_string());
            put(": ");
            put(field.value());
            put("\r\n");
        }
        append_layer_headers(request, head);
        if (framing == Framing::Length) {
            char digits[24];
            auto end = fmt::format_to(digits, "{}", length);
            put("Content-Length: ");
            put(std::string_view(digits, static_cast<std::size_t>(end - digits)));
            put("\r\n");
        } else if (framing == Framing::Chunked) {
            put("Transfer-Encoding: chunked\r\n");
        }
        if (http10 && keep_alive) put("Connection: keep-alive\r\n");
        if (!http10 && !keep_alive) put("Connection: close\r\n");
        put("\r\n");
        head_.assign(head.view());
    }

    // After refusing a body we did not read, closing at once would make the kernel reset the
    // connection and the client could lose our answer; read and drop what is still coming first,
    // for a bounded time and amount.
    net::awaitable<void> drain_before_close() {
        using namespace net::experimental::awaitable_operators;
        net::steady_timer timer(socket_.get_executor(), std::chrono::seconds(2));
        auto drain = [this]() -> net::awaitable<void> {
            std::array<char, 16384> scratch;
            std::size_t total = 0;
            while (total < 16 * 1024 * 1024) {
                auto [ec, n] = co_await socket_.async_read_some(net::buffer(scratch), use_tuple);
                if (ec) break;
                total += n;
            }
        };
        co_await (drain() || timer.async_wait(use_tuple));
    }

    // Malformed HTTP is answered without reaching the middleware, then the connection closes.
    net::awaitable<void> write_raw_error(error_code const& ec) {
        std::string_view text = ec == beast_http::error::header_limit
                                    ? "HTTP/1.1 431 Request Header Fields Too Large\r\n"
                                      "content-length: 0\r\nconnection: close\r\n\r\n"
                                    : "HTTP/1.1 400 Bad Request\r\n"
                                      "content-length: 0\r\nconnection: close\r\n\r\n";
        co_await net::async_write(socket_, net::buffer(text.data(), text.size()), use_tuple);
    }

    tcp::socket socket_;
    std::shared_ptr<Router const> router_;
    state::AppState state_;
    boost::beast::flat_buffer buffer_;
    std::optional<tcp::endpoint> peer_;
    std::string peer_text_;
    tcp::endpoint local_;
    std::string head_; // the response head being written, reused across requests
    bool linger_ = false;
};

// A literal "a.b.c.d:port" or "[v6]:port".
std::optional<tcp::endpoint> parse_literal(std::string_view text) {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto host = text.substr(0, colon);
    auto port_text = text.substr(colon + 1);
    if (port_text.empty() || port_text.size() > 5) return std::nullopt;
    unsigned port = 0;
    for (char c : port_text) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port > 65535) return std::nullopt;
    error_code ec;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        auto address = net::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
        if (ec) return std::nullopt;
        return tcp::endpoint(address, static_cast<unsigned short>(port));
    }
    auto address = net::ip::make_address_v4(std::string(host), ec);
    if (ec) return std::nullopt;
    return tcp::endpoint(address, static_cast<unsigned short>(port));
}

net::awaitable<Result<std::vector<tcp::endpoint>>> resolve(std::string const& address) {
    if (auto literal = parse_literal(address)) co_return std::vector<tcp::endpoint>{*literal};
    auto colon = address.rfind(':');
    if (colon == std::string::npos) co_return tl::unexpected(Error{"invalid socket address", {}});
    auto host = address.substr(0, colon);
    auto port = address.substr(colon + 1);
    bool port_ok = !port.empty() && port.size() <= 5 &&
                   port.find_first_not_of("0123456789") == std::string::npos &&
                   std::stoul(port) <= 65535;
    if (!port_ok) co_return tl::unexpected(Error{"invalid port value", {}});
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    tcp::resolver resolver(co_await net::this_coro::executor);
    auto [ec, results] = co_await resolver.async_resolve(host, port, use_tuple);
    if (ec) co_return tl::unexpected(io_error(ec));
    std::vector<tcp::endpoint> endpoints;
    for (auto const& entry : results) endpoints.push_back(entry.endpoint());
    co_return endpoints;
}

Result<void> bind_listen(tcp::acceptor& acceptor, tcp::endpoint const& endpoint) {
    error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(128, ec);
    if (ec) {
        error_code ignored;
        acceptor.close(ignored);
        return tl::unexpected(io_error(ec));
    }
    return {};
}

} // namespace

std::string bind_addr() {
    auto value = util::env_text("ORVANTEL_BIND");
    if (value && !value->empty()) return *value;
    return std::string(app::default_bind_addr);
}

net::awaitable<Error> serve(state::AppState state, ServeOptions options) {
    auto router = std::make_shared<Router const>(options.routes);
    auto executor = co_await net::this_coro::executor;

    auto endpoints = co_await resolve(options.address);
    if (!endpoints) co_return endpoints.error();
    if (endpoints->empty()) co_return Error{"could not resolve to any address", {}};

    tcp::acceptor acceptor(executor);
    Error last_error;
    bool bound = false;
    for (auto const& endpoint : *endpoints) {
        auto result = bind_listen(acceptor, endpoint);
        if (result) {
            bound = true;
            break;
        }
        last_error = result.error();
    }
    if (!bound) co_return last_error;

    error_code ec;
    auto local = acceptor.local_endpoint(ec);
    if (ec) co_return io_error(ec);
    log::info(log::root_target, "[helper] listening on {}", format_endpoint(local));
    if (options.on_listening) options.on_listening(local);

    net::steady_timer pause(executor);
    for (;;) {
        auto session_executor = options.session_executor ? options.session_executor() : executor;
        auto [aec, socket] = co_await acceptor.async_accept(session_executor, use_tuple);
        if (aec) {
            if (aec == net::error::operation_aborted) {
                auto cs = co_await net::this_coro::cancellation_state;
                if (cs.cancelled() != net::cancellation_type::none) co_return Error{"cancelled", {}};
                continue;
            }
            if (aec == net::error::connection_aborted || aec == net::error::connection_refused ||
                aec == net::error::connection_reset)
                continue;
            log::error(log::root_target, "accept error: {}", io_error(aec).message);
            pause.expires_after(std::chrono::seconds(1));
            co_await pause.async_wait(use_tuple);
            continue;
        }
        error_code nodelay_ec;
        socket.set_option(tcp::no_delay(true), nodelay_ec);
        // Answers are written at once when the socket takes them (send_now); a write never blocks.
        error_code nonblocking_ec;
        socket.non_blocking(true, nonblocking_ec);
        if (nonblocking_ec) {
            log::trace(log::root_target, "failed to make a connection non-blocking: {}",
                       nonblocking_ec.message());
            continue; // a blocking write could stall the thread; drop the connection
        }
        if (nodelay_ec)
            log::trace(log::root_target, "failed to set TCP_NODELAY: {}", nodelay_ec.message());
        auto session = std::make_shared<Session>(std::move(socket), router, state);
        net::co_spawn(session_executor, [session]() { return session->run(); },
                      [](std::exception_ptr e) {
                          if (!e) return;
                          try {
                              std::rethrow_exception(e);
                          } catch (std::exception const& ex) {
                              log::error(log::root_target, "[helper] connection failed: {}",
                                         ex.what());
                          }
                      });
    }
}

} // namespace orvantel_helper::http

/*
 * Resolves the configured address, binds the first endpoint that takes a listening socket, then
 * accepts connections on one coroutine until it is cancelled. Each accepted socket is made
 * non-blocking and admitted by a shared ConnectionRegistry, which may refuse it. It is then handed
 * to a Connection coroutine on the session executor. The registry keeps a stop callback for each
 * slot, and one BodyBudget is shared by all connections. Accept errors are skipped or retried
 * after a pause, so only cancellation, or a failure before the loop starts, returns.
 */
#include "http/listener.hpp"

#include <chrono>
#include <exception>
#include <memory>
#include <optional>

#include <sys/resource.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "util/build_settings.hpp"
#include "http/access_log.hpp"
#include "http/connection.hpp"
#include "util/env.hpp"
#include "util/log.hpp"
#include "util/socket_owner.hpp"
#include "util/text.hpp"

namespace orvantel_helper::http {

namespace net = boost::asio;
using net::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

Error io_error(error_code const& ec) {
    // System errors are described from the raw errno by util::os_error_text; other categories,
    // such as resolver errors, use the category's own message.
    if (ec.category() == boost::system::system_category())
        return Error{util::os_error_text(ec.value()), {}};
    return Error{ec.message(), {}};
}

// A port of one to five decimal digits, at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    // Text longer than five characters is refused without parsing; parse_decimal applies the 65535
    // ceiling.
    auto const port = text.size() <= 5 ? util::parse_decimal(text, 65535) : std::nullopt;
    if (!port) return std::nullopt;
    return static_cast<std::uint16_t>(*port);
}

// A literal "a.b.c.d:port" or "[v6]:port".
std::optional<tcp::endpoint> parse_literal(std::string_view text) {
    // rfind takes the last colon, so "[::1]:8080" splits into "[::1]" and "8080". An unbracketed
    // "::1:8080" fails the IPv4 parse and gives nothing.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto host = text.substr(0, colon);
    auto port_text = text.substr(colon + 1);
    auto const port = parse_port(port_text);
    if (!port) return std::nullopt;
    error_code ec;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        auto address = net::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
        if (ec) return std::nullopt;
        return tcp::endpoint(address, *port);
    }
    auto address = net::ip::make_address_v4(std::string(host), ec);
    if (ec) return std::nullopt;
    return tcp::endpoint(address, *port);
}

net::awaitable<Result<std::vector<tcp::endpoint>>> resolve(std::string const& address) {
    // Literals skip the resolver; only names such as "localhost:8080" go through async_resolve,
    // which may give several endpoints.
    if (auto literal = parse_literal(address)) co_return std::vector<tcp::endpoint>{*literal};
    auto colon = address.rfind(':');
    if (colon == std::string::npos) co_return tl::unexpected(Error{"invalid socket address", {}});
    auto host = address.substr(0, colon);
    auto port = address.substr(colon + 1);
    if (!parse_port(port)) co_return tl::unexpected(Error{"invalid port value", {}});
    // Brackets are stripped so a bracketed host that is not a valid literal still reaches the
    // resolver without them.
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
    // reuse_address lets the port be bound again while earlier connections on it sit in TIME_WAIT.
    if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(128, ec);
    // On any failure the acceptor is closed, so the same acceptor object can be opened again for
    // the next endpoint.
    if (ec) {
        error_code ignored;
        acceptor.close(ignored);
        return tl::unexpected(io_error(ec));
    }
    return {};
}

// The process's limit on open descriptors as it stands (raised at start-up); 0 when unknown.
std::size_t descriptor_limit() {
    rlimit limit{};
    // An unlimited soft limit is reported as 0, the same as a failed query.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
    return static_cast<std::size_t>(limit.rlim_cur);
}

bool out_of_descriptors(error_code const& ec) {
    // Both the per-process limit (no_descriptors) and the system-wide one (ENFILE) count as
    // running out.
    return ec == net::error::no_descriptors || ec.value() == ENFILE;
}

} // namespace

std::string bind_addr() {
    auto value = util::env_text("ORVANTEL_BIND");
    // ORVANTEL_BIND set to the empty string counts as unset.
    if (value && !value->empty()) return *value;
    return std::string(util::default_bind_addr);
}

net::awaitable<Error> serve(state::AppState state, ServeOptions options) {
    // The router is built once and shared, const, by every connection.
    auto router = std::make_shared<Router const>(options.routes);
    auto executor = co_await net::this_coro::executor;

    auto endpoints = co_await resolve(options.address);
    if (!endpoints) co_return endpoints.error();
    if (endpoints->empty()) co_return Error{"could not resolve to any address", {}};

    tcp::acceptor acceptor(executor);
    Error last_error;
    bool bound = false;
    // Endpoints are tried in resolver order and the first to bind wins. If all fail, the error
    // from the last one is returned.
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
    // on_listening gets the bound endpoint, so a requested port of 0 reports the port the system
    // chose.
    if (options.on_listening) options.on_listening(local);

    // The descriptor limit is read once, when serving starts, and handed to the registry.
    auto registry = std::make_shared<ConnectionRegistry>(options.limits, descriptor_limit());
    auto budget = std::make_shared<BodyBudget>(options.limits.body_budget);
    net::steady_timer pause(executor);
    for (;;) {
        // session_executor may give each connection its own executor, so sessions can run apart
        // from the accept loop.
        auto session_executor = options.session_executor ? options.session_executor() : executor;
        auto [aec, socket] = co_await acceptor.async_accept(session_executor, use_tuple);
        if (aec) {
            // operation_aborted without a cancellation of this coroutine is skipped and accept is
            // tried again; with one, serve returns.
            if (aec == net::error::operation_aborted) {
                auto cs = co_await net::this_coro::cancellation_state;
                if (cs.cancelled() != net::cancellation_type::none) co_return Error{"cancelled", {}};
                continue;
            }
            // These errors concern one connection that died while queued; it is skipped without
            // pausing.
            if (aec == net::error::connection_aborted || aec == net::error::connection_refused ||
                aec == net::error::connection_reset)
                continue;
            log::error(log::root_target, "accept error: {}", io_error(aec).message);
            // Out of descriptors: free one by closing a connection the cap would close, and try
            // again soon rather than leave the user's connection waiting a second.
            bool const freed = out_of_descriptors(aec) && registry->evict_one();
            // When a connection was evicted to free a descriptor, accept is retried after 10 ms;
            // otherwise after a second, so a lasting error does not spin the loop.
            pause.expires_after(freed ? std::chrono::milliseconds(10) : std::chrono::seconds(1));
            // as_tuple keeps an error from the wait from throwing; it is ignored and accepting
            // resumes.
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
        // At a cap, a connection idle or stalled in its head makes room, or this one is refused.
        auto slot = registry->admit();
        // A refused connection is closed at once, with no answer written.
        if (!slot) {
            error_code ignored;
            socket.close(ignored);
            continue;
        }
        ConnectionEnds ends;
        error_code end_ec;
        auto peer = socket.remote_endpoint(end_ec);
        // A peer endpoint that cannot be read is left unset rather than dropping the connection.
        // The local endpoint is assigned whatever the query returns.
        if (!end_ec) ends.peer = peer;
        ends.local = socket.local_endpoint(end_ec);
        ends.listening = local;
        ends.own_user = &util::client_is_own_user;
        ends.pages_own = &util::port_served_by_own_user;
        ConnectionGuards guards{options.limits.head_time, options.limits.body_time,
                                options.limits.body_allowance, slot, budget};
        auto session = std::make_shared<Connection<tcp::socket>>(std::move(socket), router, state,
                                                                 ends, std::move(guards));
        // The eviction callback holds only a weak pointer and posts to the session's executor, so
        // it never keeps a finished connection alive, and stop() runs on the connection's own
        // executor.
        registry->attach(*slot, [weak = std::weak_ptr(session), session_executor] {
            net::post(session_executor, [weak] {
                if (auto connection = weak.lock()) connection->stop();
            });
        });
        // The lambda holds the shared session, which keeps the connection alive until run()
        // completes.
        net::co_spawn(session_executor, [session]() { return session->run(); },
                      [](std::exception_ptr e) {
                          // A normal end of run() passes a null exception and logs nothing.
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

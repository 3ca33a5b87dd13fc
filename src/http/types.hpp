#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/target.hpp"
#include "state/app_state.hpp"
#include "util/json.hpp"

namespace orvantel_helper::http {

namespace beast_http = boost::beast::http;

// The request as handlers see it. The body is filled only on routes that read one (capped at
// max_body_bytes); other routes get an empty body.
using Request = beast_http::request<beast_http::string_body>;
using Response = beast_http::response<beast_http::string_body>;

inline constexpr std::size_t max_body_bytes = 2 * 1024 * 1024;

// Percent-decoded captures of the matched route: ":id" and "*path".
struct RouteParams {
    std::string id;
    std::string path;
};

// Writes the body of a streamed response, one piece at a time.
class StreamWriter {
public:
    virtual ~StreamWriter() = default;
    // Sends the bytes at once; false when the client has gone away.
    virtual boost::asio::awaitable<bool> write(std::string_view bytes) = 0;
    // Sends the last bytes of the body together with its end, saving a write per stream when
    // thousands of streams end at once. Nothing may be written after it.
    virtual boost::asio::awaitable<bool> write_last(std::string_view bytes) {
        co_return co_await write(bytes);
    }
    // Calls `on_close` once, on the stream's own thread, when the client closes its side of the
    // connection or sends anything more, unless stop_watching() came first: how an event stream
    // notices a client that went away while it waits for events. One watch at a time.
    virtual void watch_closed(std::function<void()> on_close) = 0;
    virtual void stop_watching() = 0;
};

// A streamed answer: status 200, the given content type and cache-control, and a body produced by
// `run` until it returns. On HEAD the session sends the headers and ends without calling it.
struct EventStream {
    std::function<boost::asio::awaitable<void>(StreamWriter&)> run;
};

using Reply = std::variant<Response, EventStream>;

// Tells whether the client at `peer`, connected to the server's `local` end, runs as the daemon's
// own OS user.
using OwnUserCheck = bool (*)(boost::asio::ip::tcp::endpoint const& peer,
                              boost::asio::ip::tcp::endpoint const& local);

// Tells whether something listens on loopback TCP `port` and everything that does runs as the
// daemon's own OS user: whether a page of that loopback origin is the user's own.
using PortOwnerCheck = bool (*)(std::uint16_t port);

// What the kernel tells about a request's sender, asked through the connection, which looks each
// answer up at the first asking and keeps it (the port's per port), so requests that never ask
// (open routes, token holders, foreign origins) never pay for a lookup. Empty: never.
class SenderLookups {
public:
    struct Ops {
        bool (*own_user)(void* connection);
        bool (*serves_own_pages)(void* connection, std::uint16_t port);
    };
    SenderLookups() = default;
    SenderLookups(Ops const* ops, void* connection) : ops_(ops), connection_(connection) {}

    // The client's socket belongs to the daemon's own OS user.
    bool client_is_own_user() const { return ops_ != nullptr && ops_->own_user(connection_); }
    // Loopback `port` is served by the daemon's own OS user alone.
    bool serves_own_pages(std::uint16_t port) const {
        return ops_ != nullptr && ops_->serves_own_pages(connection_, port);
    }

private:
    Ops const* ops_ = nullptr;
    void* connection_ = nullptr;
};

// What a handler receives. The session owns it and awaits the handler at once, so the references
// outlive the handler's frame.
struct RequestContext {
    Request const& request;
    // The request's target, split once; its query is decoded at the first asking and kept.
    Target const& target;
    RouteParams const& params;
    boost::asio::ip::tcp::endpoint peer;
    // The session's own handle, not a copy: copying it per request would touch the reference
    // counts that every connection on every thread shares.
    state::AppState& state;
    // The address and port the listener is bound to (0.0.0.0 when it listens everywhere).
    boost::asio::ip::tcp::endpoint listening{};
    // Before admission, on a route that reads JSON: the body's outline (util::outline_json), with
    // the members the route's check declares. The check reads its record from this, so it may
    // depend only on the top level's type and the members' types and repeats.
    std::unique_ptr<util::ParsedJson> json_outline{};
    // Once the request is admitted: the parsed body of a route that reads JSON. No tree is built
    // from the body of a request that is refused. Pointers, so the context of a request without a
    // body stays small: it lives in the handler call's frame, which must fit Asio's frame cache.
    std::unique_ptr<util::ParsedJson> json{};
    // The kernel's answers about the sender; asked by admission only when the trusted-sender path
    // would otherwise admit the request.
    SenderLookups sender{};
};

using Handler = boost::asio::awaitable<Reply> (*)(RequestContext&);

// A route's own checks of its inputs, made before admission: the answer that refuses the request
// (400, 422, ...), or nothing to go on. A JSON body is there only as its outline (json_outline).
using Check = std::optional<Response> (*)(RequestContext&);

// Who may use a route. The connection decides it after extraction and the route's checks, and
// before the handler, which therefore sees only admitted requests.
enum class Admission {
    Open,               // anyone
    PairingToken,       // the pairing token alone
    Guard,              // the pairing token, or a trusted sender
    StreamToken,        // the run's stream token (`?token=`), or a trusted sender
    StreamTokenOrGuard, // the run's stream token, the pairing token, or a trusted sender
};

// The 401 body of a refused request: {"error":"unauthorized"} (Plain) or
// {"error":"unauthorized","ok":false} (WithOk), as each route's callers know it.
enum class Refusal { Plain, WithOk };

// Decides an admission for a request. Supplied with the route table by the layer that knows the
// credentials, so this one needs none. Awaitable: a credential it must read from a file is read
// without blocking the server thread.
using Admit = boost::asio::awaitable<bool> (*)(Admission, RequestContext const&);

} // namespace orvantel_helper::http

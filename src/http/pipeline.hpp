#pragma once

#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "http/router.hpp"
#include "http/types.hpp"

// The decisions a request meets between its head and its handler, as plain functions of the
// request: what the head alone decides, the order of the steps before a handler, and the answers
// given without one. The connection does the reading and writing around them; tests call them
// with requests as values.
namespace orvantel_helper::http {

// What the head alone decides, before any of the body is read.
enum class HeadVerdict {
    Serve,     // go on: read or discard the body, then answer
    Refuse,    // answer the refusal now, without reading the body, and close
    Malformed, // answer 400 bare and close
};

// What the connection knows about a head besides its fields.
struct HeadFacts {
    bool check_host = false;  // listening on loopback: only local Host names are served
    bool preflight = false;   // an OPTIONS request, answered by the CORS step
    bool body_follows = true; // the head announced a body not yet read
    std::optional<std::uint64_t> content_length;
};

// The answers decided from the head alone: two Host fields, or a transfer coding other than a
// single "chunked", make the request malformed; a Host that is not a local name while listening
// on loopback is 421 (a rebound DNS name or a misdirected client, on every route, preflights
// included); and, for a body route whose body is still to come, what its headers and path already
// refuse — a path that is not text (400), a JSON route's content type (415), a body announced
// larger than the route takes (413). A refusal is put in `reply`; the connection then answers
// without `100 Continue`, with `Connection: close`, and drains what the client still sends.
HeadVerdict judge_head(Request const& head, RouteMatch const& match, HeadFacts const& facts,
                       Reply& reply);

// Whether a route has any step before its handler: an open route with no body to read and no
// check of its own (/health) goes straight to its handler.
constexpr bool has_steps_before_handler(Route const& route) {
    return route.admission != Admission::Open || route.body == BodyPolicy::Json ||
           route.check.fn != nullptr;
}

// The steps before a handler, in order: extraction (a JSON route's body outlined, without a tree:
// 415, 400), the route's own check (422, 400, ...), admission (401 with the route's refusal
// body), then the admitted JSON body parsed into ctx.json. True when the request goes on to its
// handler; otherwise `reply` holds the answer that stopped it. A refused request so costs its
// body and a constant: the checks read the body's outline, and the tree is built only for an
// admitted request. Handlers therefore see only admitted requests with readable inputs.
boost::asio::awaitable<bool> before_handler(Route const& route, RequestContext& ctx, Admit admit,
                                            Reply& reply);

// The steps before admission alone: the answer that refuses the request, or nothing.
std::optional<Response> check_inputs(Route const& route, RequestContext& ctx);

// The step after admission alone: the JSON body parsed into ctx.json (the answer that refuses it
// only if the outline and the parse ever disagreed).
std::optional<Response> read_admitted_body(Route const& route, RequestContext& ctx);

// The answers given without a handler: the CORS preflight, 404, 405 with `Allow`, and 400 for a
// capture that does not decode to text.
void answer_without_handler(RouteMatch const& match, bool preflight, Reply& reply);

} // namespace orvantel_helper::http

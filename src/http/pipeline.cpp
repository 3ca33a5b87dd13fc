/*
 * Holds the decisions a request meets between its head and its handler. judge_head runs on the
 * head alone. On Serve the connection reads the body, and before_handler then chains check_inputs,
 * the route's admission and read_admitted_body, each able to stop the request by filling `reply`.
 * answer_without_handler answers requests that never reach a handler. The steps share only the
 * RequestContext they fill in order.
 */
#include "http/pipeline.hpp"

#include <memory>
#include <optional>

#include <boost/beast/http/field.hpp>

#include "http/cors.hpp"
#include "http/extract.hpp"
#include "http/response.hpp"
#include "http/sender.hpp"
#include "http/target.hpp"
#include "util/text.hpp"

namespace orvantel_helper::http {

HeadVerdict judge_head(Request const& head, RouteMatch const& match, HeadFacts const& facts,
                       Reply& reply) {
    // One pass over the few fields of a head, comparing the parser's field codes: looking Host up
    // by name twice (find, count) cost /health about 450 instructions.
    std::string_view const* host = nullptr;
    // Once a Host is seen, host points at host_value and doubles as the seen flag, so a second
    // Host field makes the head malformed.
    std::string_view host_value;
    for (auto const& field : head) {
        auto const name = field.name();
        if (name == beast_http::field::transfer_encoding) {
            // One framing: a single "chunked" or none. Any other coding would leave the body's
            // length to guesswork, and its bytes could be read as the next request.
            if (!util::equals_ignoring_ascii_case(field.value(), "chunked") ||
                head.count(beast_http::field::transfer_encoding) != 1)
                return HeadVerdict::Malformed;
            continue;
        }
        if (name != beast_http::field::host) continue;
        if (host != nullptr) return HeadVerdict::Malformed;
        host_value = field.value();
        host = &host_value;
    }
    // An absolute-form target's authority takes the place of the Host field.
    if (auto const target = std::string_view(head.target()); !target.starts_with('/')) {
        if (auto authority = target_authority(target)) {
            host_value = *authority;
            host = &host_value;
        }
    }
    // With neither a Host nor an authority nothing is judged here. The test runs only when the
    // facts ask for it.
    if (host != nullptr && facts.check_host && !is_local_host(*host)) {
        reply = error_with_ok(421, "misdirected_request");
        return HeadVerdict::Refuse;
    }
    // Preflights, unmatched paths and heads with no body still to come go on as they stand, and
    // later steps answer them.
    if (facts.preflight || match.kind != RouteMatch::Kind::Found || !facts.body_follows)
        return HeadVerdict::Serve;
    auto const body = match.route->body;
    if (body == BodyPolicy::None) return HeadVerdict::Serve;
    // For a body route, a bad capture is refused now, before any of the body is read.
    if (match.invalid_capture) {
        reply = invalid_url_rejection(*match.invalid_capture);
        return HeadVerdict::Refuse;
    }
    if (body == BodyPolicy::Json) {
        auto type = head.find(beast_http::field::content_type);
        if (type == head.end() || !is_json_content_type(type->value())) {
            reply = unsupported_media_type_rejection();
            return HeadVerdict::Refuse;
        }
    }
    // Without a declared length, as with a chunked body, the size is not judged from the head.
    if (!facts.content_length || *facts.content_length <= max_body_bytes) return HeadVerdict::Serve;
    reply = body_too_large_rejection();
    return HeadVerdict::Refuse;
}

std::optional<Response> check_inputs(Route const& route, RequestContext& ctx) {
    if (route.body == BodyPolicy::Json) {
        // The outline keeps only the members the route's check names, and the check below reads it
        // from ctx.json_outline.
        auto outline = outline_json_body(ctx.request, route.check.members);
        if (!outline) return std::move(outline.error());
        ctx.json_outline = std::make_unique<util::ParsedJson>(std::move(*outline));
    }
    if (route.check.fn != nullptr) return route.check.fn(ctx);
    return std::nullopt;
}

std::optional<Response> read_admitted_body(Route const& route, RequestContext& ctx) {
    if (route.body != BodyPolicy::Json) return std::nullopt;
    // The outline had the same verdict, so this fails only if the two readers ever disagree.
    auto parsed = read_json_body(ctx.request);
    if (!parsed) return std::move(parsed.error());
    ctx.json = std::make_unique<util::ParsedJson>(std::move(*parsed));
    return std::nullopt;
}

boost::asio::awaitable<bool> before_handler(Route const& route, RequestContext& ctx, Admit admit,
                                            Reply& reply) {
    if (auto refused = check_inputs(route, ctx)) {
        reply = std::move(*refused);
        co_return false;
    }
    if (route.admission != Admission::Open) {
        bool admitted = false;
        // A route that is not open and has no admit function is refused with 401.
        if (admit != nullptr) admitted = co_await admit(route.admission, ctx);
        if (!admitted) {
            reply = unauthorized(route.refusal);
            co_return false;
        }
    }
    // The tree is parsed only after admission, so a refused request never pays for it.
    if (auto refused = read_admitted_body(route, ctx)) {
        reply = std::move(*refused);
        co_return false;
    }
    co_return true;
}

void answer_without_handler(RouteMatch const& match, bool preflight, Reply& reply) {
    if (preflight) {
        reply = cors_preflight();
    } else if (match.kind == RouteMatch::Kind::NotFound) {
        reply = empty_response(beast_http::status::not_found);
    } else if (match.kind == RouteMatch::Kind::MethodNotAllowed) {
        auto res = empty_response(beast_http::status::method_not_allowed);
        res.set(beast_http::field::allow, match.allow);
        reply = std::move(res);
    } else {
        // Reached only for a Found match carrying invalid_capture, which this branch dereferences.
        reply = invalid_url_rejection(*match.invalid_capture);
    }
}

} // namespace orvantel_helper::http

/*
 * Serves the BCU routes by handing each call to the native runtime on the blocking pool and
 * turning the result into an answer. Native failures go through native_error_response, and relayed
 * responses go through relay, which sanitizes the status. go_to_url and the generic proxy each
 * have a check that runs before admission on a cheap parse; once the request is admitted, the work
 * is done again on the full body. The routes listing is rewritten to advertise go_to_url, and it
 * still answers when the native runtime is absent.
 */
#include "routes/bcu.hpp"

#include <memory>
#include <utility>

#include <fmt/format.h>

#include "http/extract.hpp"
#include "http/response.hpp"
#include "util/blocking_pool.hpp"
#include "util/json_object_reader.hpp"
#include "util/json_relay.hpp"
#include "util/text.hpp"

namespace orvantel_helper::routes::bcu {

namespace {

using native::NativeError;
using native::NativeResponse;
using native::NativeRuntime;

constexpr std::string_view go_to_url_route = "POST /v1/go_to_url";
// Every proxied call is given 10 seconds.
constexpr std::uint64_t proxy_timeout_ms = 10000;


// One member under either of its two spellings; both given is a duplicate.
template <class Read>
auto read_aliased(http::BodyReader& reader, util::ParsedJson const& body, std::string_view primary,
                  std::string_view alias, Read read) -> decltype(read(primary)) {
    // Once an earlier read has failed, later reads are skipped, so the first failure is the one
    // reported.
    if (reader.failure) return {};
    bool has_primary = body.value.contains(std::string(primary));
    bool has_alias = body.value.contains(std::string(alias));
    if (has_primary && has_alias) {
        reader.failure = http::json_data_rejection(util::describe(
            {util::JsonReadFailure::Kind::Repeated, std::string(primary), {}, {}}));
        return {};
    }
    // With neither key present the primary is read, so an absent member takes the reader's default
    // under its primary name. Example: {"new_tab":true} reads new_tab, and
    // {"newTab":1,"new_tab":2} is rejected as repeated under newTab.
    return read(has_alias ? alias : primary);
}

// Closures handed to the blocking pool capture by reference only: the handler's frame outlives the
// call, and GCC 12 destroys a closure temporary inside a co_await expression twice, which would
// release a captured shared_ptr or string once too often.
std::shared_ptr<NativeRuntime> runtime_of(http::RequestContext const& ctx) {
    return ctx.state.runtime();
}

} // namespace

Result<GoToUrlRequest, http::Response> read_go_to_url(util::ParsedJson const& body) {
    http::BodyReader reader(body);
    GoToUrlRequest out;
    out.url = reader.required_string("url");
    out.new_tab = read_aliased(reader, body, "newTab", "new_tab", [&](std::string_view key) {
        return reader.bool_or(key, false);
    });
    out.session_id =
        read_aliased(reader, body, "sessionID", "session_id",
                     [&](std::string_view key) { return reader.optional_string(key); });
    if (reader.failure) return tl::unexpected(std::move(*reader.failure));
    return out;
}

std::string normalize_url(std::string_view text) {
    auto trimmed = util::trim_white_space(text);
    if (trimmed.empty()) return {};
    if (trimmed.starts_with("http://") || trimmed.starts_with("https://"))
        return std::string(trimmed);
    if (util::has_white_space(trimmed)) return {};
    return "https://" + std::string(trimmed);
}

nlohmann::json augment_routes(nlohmann::json value) {
    // A non-object is returned unchanged. Otherwise routes gains the go_to_url entry, or becomes a
    // list holding only that entry, and fast_routes is replaced by that entry alone.
    if (!value.is_object()) return value;
    auto& routes = value["routes"];
    if (routes.is_array()) routes.push_back(go_to_url_route);
    else routes = nlohmann::json::array({go_to_url_route});
    value["fast_routes"] = nlohmann::json::array({go_to_url_route});
    return value;
}

http::Response native_error_response(NativeError const& error) {
    switch (error.kind) {
    case NativeError::Kind::Unavailable:
    // Both unavailability kinds answer 503 with the error's display text; a failure on the native
    // side answers 502 with its message.
    case NativeError::Kind::BcuUnavailable: return http::error_with_ok(503, error.display());
    case NativeError::Kind::Native: return http::error_with_ok(502, error.message);
    }
    return http::error_with_ok(502, error.message);
}

http::Response relay(NativeResponse response) {
    unsigned code = response.status_code;
    // Example: 0 or 1000 become 200 and relay the body; 101 answers 502; 204 and 304 answer with
    // no body; 404 relays the body under 404.
    if (code < 100 || code > 999) code = 200;
    if (code < 200) return http::error_with_ok(502, "bcu_invalid_status");
    auto status = static_cast<http::beast_http::status>(code);
    if (code == 204 || code == 304) return http::Response{status, 11};
    return http::json_text_response(status, std::move(response.body));
}

boost::asio::awaitable<http::Reply> state(http::RequestContext& ctx) {
    auto rt = runtime_of(ctx);
    auto record = co_await util::BlockingPool::instance().run([&] { return rt->bcu_state(); });
    co_return http::json_response(http::beast_http::status::ok, native::to_json(record));
}

boost::asio::awaitable<http::Reply> install(http::RequestContext& ctx) {
    auto rt = runtime_of(ctx);
    auto result = co_await util::BlockingPool::instance().run([&] { return rt->bcu_install(); });
    if (!result) co_return native_error_response(result.error());
    co_return http::json_response(http::beast_http::status::ok,
                                  nlohmann::json{{"bcu", native::to_json(*result)}, {"ok", true}});
}

boost::asio::awaitable<http::Reply> reveal(http::RequestContext& ctx) {
    auto rt = runtime_of(ctx);
    auto result = co_await util::BlockingPool::instance().run([&] { return rt->bcu_reveal(); });
    if (!result) co_return native_error_response(result.error());
    co_return http::json_response(http::beast_http::status::ok, nlohmann::json{{"ok", true}});
}

boost::asio::awaitable<http::Reply> routes_augmented(http::RequestContext& ctx) {
    auto rt = runtime_of(ctx);
    auto result = co_await util::BlockingPool::instance().run(
        [&] { return rt->bcu_proxy("GET", "/v1/routes", std::nullopt, proxy_timeout_ms); });
    if (result) {
        // The body is the relay's compact JSON text, so it parses.
        auto parsed = util::parse_json(result->body);
        // A body that fails to parse is relayed as it came.
        if (parsed) result->body = util::dump_compact(augment_routes(std::move(parsed->value)));
        co_return relay(std::move(*result));
    }
    // Only Unavailable gets the local listing with native_available false; BcuUnavailable and
    // native failures answer as errors.
    if (result.error().kind == NativeError::Kind::Unavailable) {
        auto only = nlohmann::json::array({go_to_url_route});
        co_return http::json_response(
            http::beast_http::status::ok,
            nlohmann::json{{"fast_routes", only}, {"native_available", false}, {"ok", true},
                           {"routes", only}});
    }
    co_return native_error_response(result.error());
}

std::optional<http::Response> check_go_to_url(http::RequestContext& ctx) {
    // Runs on the outline before admission; a success is dropped, and go_to_url reads the full
    // body again.
    auto request = read_go_to_url(*ctx.json_outline);
    if (!request) return std::move(request.error());
    return std::nullopt;
}

boost::asio::awaitable<http::Reply> go_to_url(http::RequestContext& ctx) {
    auto request = read_go_to_url(*ctx.json);
    if (!request) co_return std::move(request.error());
    auto url = normalize_url(request->url);
    if (url.empty()) co_return http::error_with_ok(400, "invalid_url");
    // The native side always receives new_tab and sessionID, whichever spelling the client used,
    // with null when no session was given.
    std::optional<std::string> body = util::dump_compact(
        nlohmann::json{{"new_tab", request->new_tab},
                       {"sessionID", request->session_id ? nlohmann::json(*request->session_id)
                                                         : nlohmann::json(nullptr)},
                       {"url", std::move(url)}});
    auto rt = runtime_of(ctx);
    auto result = co_await util::BlockingPool::instance().run([&] {
        return rt->bcu_proxy("POST", "/v1/go_to_url", std::move(body), proxy_timeout_ms);
    });
    if (!result) co_return native_error_response(result.error());
    co_return relay(std::move(*result));
}

std::optional<http::Response> check_proxy_body(http::RequestContext& ctx) {
    // An empty body is allowed and is forwarded as no body at all.
    if (ctx.request.body().empty()) return std::nullopt;
    // The verdict of the parse, from the relay's own pass: nlohmann's lexer spent about 15 ms
    // reading a 1 MiB body a character at a time.
    if (!util::is_json(ctx.request.body())) return http::error_with_ok(400, "invalid_json_body");
    return std::nullopt;
}

boost::asio::awaitable<http::Reply> proxy(http::RequestContext& ctx) {
    std::string_view rest = ctx.params.path;
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    std::string path = "/v1/" + std::string(rest);
    std::string method(ctx.request.method_string());
    auto rt = runtime_of(ctx);
    bool refused = false;
    auto result = co_await util::BlockingPool::instance().run(
        [&]() -> Result<NativeResponse, NativeError> {
            // Validated before admission; brought to the compact form only now that the request
            // is admitted (the same bytes as parsing and writing it, without the tree), on the
            // pool, since a 2 MiB body takes milliseconds.
            std::optional<std::string> body;
            if (!ctx.request.body().empty()) {
                body = util::relay_json_copy(ctx.request.body(), util::InvalidUtf8::Refuse);
                if (!body) {
                    // The flag tells this refusal apart from a native error carrying the same
                    // text, which would map to 502.
                    refused = true;
                    return tl::unexpected(NativeError::native("invalid_json_body"));
                }
            }
            return rt->bcu_proxy(method, path, std::move(body), proxy_timeout_ms);
        });
    // Checked before the result so a refused body answers 400, not the 502 that
    // native_error_response would give.
    if (refused) co_return http::error_with_ok(400, "invalid_json_body");
    if (!result) co_return native_error_response(result.error());
    co_return relay(std::move(*result));
}

} // namespace orvantel_helper::routes::bcu

/*
 * Serves the permission endpoints by running the native runtime's blocking calls on the blocking
 * pool and turning each result into a 200 JSON object carrying "ok". state reads the current
 * permissions, request asks for them, reveal_helper reports only whether revealing the app
 * succeeded, and show_drag_overlay answers a fixed legacy body without touching the runtime.
 */
#include "routes/permissions.hpp"

#include "http/response.hpp"
#include "util/blocking_pool.hpp"

namespace orvantel_helper::routes::permissions {

namespace {

http::Response ok_json(nlohmann::json const& body) {
    return http::json_response(http::beast_http::status::ok, body);
}

} // namespace

nlohmann::json permissions_json(native::PermissionsState const& p) {
    return nlohmann::json{{"accessibility", p.accessibility},
                          {"audio", p.audio},
                          {"ok", true},
                          {"screen_recording", p.screen_recording}};
}

boost::asio::awaitable<http::Reply> state(http::RequestContext& ctx) {
    // The runtime handle lives in the coroutine frame, so the by-reference capture stays valid
    // while the pool runs the lambda and this coroutine is suspended.
    auto rt = ctx.state.runtime();
    auto result =
        co_await util::BlockingPool::instance().run([&] { return rt->permissions_state(); });
    co_return ok_json(permissions_json(result));
}

boost::asio::awaitable<http::Reply> request(http::RequestContext& ctx) {
    auto rt = ctx.state.runtime();
    auto result =
        co_await util::BlockingPool::instance().run([&] { return rt->request_permissions(); });
    co_return ok_json(permissions_json(result));
}

boost::asio::awaitable<http::Reply> reveal_helper(http::RequestContext& ctx) {
    auto rt = ctx.state.runtime();
    // Only the outcome is reported; the error text stays inside.
    bool ok = co_await util::BlockingPool::instance().run(
        [&] { return rt->reveal_app().has_value(); });
    co_return ok_json(nlohmann::json{{"ok", ok}});
}

boost::asio::awaitable<http::Reply> show_drag_overlay(http::RequestContext&) {
    co_return ok_json(nlohmann::json{{"legacy", true}, {"ok", true}});
}

} // namespace orvantel_helper::routes::permissions

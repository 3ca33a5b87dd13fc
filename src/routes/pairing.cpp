#include "routes/pairing.hpp"

#include <nlohmann/json.hpp>

#include "cloud/pairing.hpp"
#include "http/extract.hpp"
#include "http/response.hpp"
#include "settings/auth.hpp"
#include "settings/config.hpp"
#include "settings/guard.hpp"
#include "state/runner_auth.hpp"
#include "util/blocking_pool.hpp"
#include "util/build_settings.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace orvantel_helper::routes::pairing {

namespace {

constexpr std::string_view target = "orvantel_helper::routes::pairing";

http::Response already_paired() {
    return http::json_response(http::beast_http::status::ok,
                               nlohmann::json{{"already_paired", true}, {"ok", true}});
}

} // namespace

boost::asio::awaitable<Result<void>> store_pairing(state::AppState state, std::string token) {
    co_return co_await util::BlockingPool::instance().run([&]() -> Result<void> {
        auto lock = settings::lock_settings_writes();
        auto stored = settings::store_token(token);
        if (stored) state.set_pairing(token);
        return stored;
    });
}

boost::asio::awaitable<http::Reply> pair(http::RequestContext& ctx) {
    auto body = http::read_json_body(ctx.request);
    if (!body) co_return std::move(body.error());
    http::BodyReader reader(*body);
    auto otc = reader.required_string("otc");
    auto device_name = reader.optional_string("device_name");
    if (reader.failure) co_return std::move(*reader.failure);

    // Without this check any web page could pair the machine to someone else's account.
    if (!settings::request_guard(ctx)) co_return http::error_with_ok(401, "unauthorized");

    if (ctx.state.is_paired()) co_return already_paired();

    auto name = device_name && !util::is_blank(*device_name) ? std::move(*device_name)
                                                               : cloud::default_device_name();
    auto exchanged = co_await cloud::exchange_pairing(ctx.state, std::move(otc), std::move(name));
    if (!exchanged) {
        log::warn(target, "pairing exchange failed: {}", exchanged.error().display());
        co_return http::error_with_ok(400, "pairing_failed");
    }

    auto stored = co_await store_pairing(ctx.state, exchanged->token);
    if (!stored) {
        log::error(target, "failed to store pairing token: {}", stored.error().message);
        co_return http::error_with_ok(400, "token_store_failed");
    }

    if (exchanged->already_paired) co_return already_paired();
    nlohmann::json email = exchanged->email ? nlohmann::json(*exchanged->email) : nlohmann::json();
    co_return http::json_response(http::beast_http::status::ok,
                                  nlohmann::json{{"email", std::move(email)}, {"ok", true}});
}

boost::asio::awaitable<http::Reply> pair_status(http::RequestContext& ctx) {
    bool paired = ctx.state.is_paired();
    bool configured = state::runner_configured(ctx.state.snapshot());
    co_return http::json_response(http::beast_http::status::ok,
                                  nlohmann::json{{"ai_gateway_configured", configured},
                                                 {"paired", paired},
                                                 {"version", util::version}});
}

} // namespace orvantel_helper::routes::pairing

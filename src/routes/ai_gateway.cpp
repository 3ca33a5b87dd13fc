#include "routes/ai_gateway.hpp"

#include <filesystem>
#include <system_error>

#include "http/extract.hpp"
#include "http/response.hpp"
#include "settings/auth.hpp"
#include "settings/config.hpp"
#include "settings/paths.hpp"
#include "state/runner_auth.hpp"
#include "util/blocking_pool.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace orvantel_helper::routes::ai_gateway {

namespace {

constexpr std::string_view target = "orvantel_helper::routes::ai_gateway";

http::Response settings_response(state::AiGatewaySettings const& settings) {
    return http::json_text_response(http::beast_http::status::ok,
                                    settings::RedactedSettings::from_settings(settings).to_json_text());
}

// A request value counts as given only when it holds something other than white space.
std::optional<std::string> given(std::optional<std::string> value) {
    if (value && util::is_blank(*value)) return std::nullopt;
    return value;
}

bool pi_installed() {
    std::error_code ec;
    return std::filesystem::exists(settings::pi_shim_path(), ec);
}

// The body of PUT /ai-gateway/settings; a value of white space alone counts as absent.
struct PutSettingsRequest {
    std::optional<std::string> account_id;
    std::optional<std::string> gateway_id;
    std::optional<std::string> api_token;
    std::optional<std::string> byok_alias;
};

Result<PutSettingsRequest, http::Response> read_put_settings(util::ParsedJson const& body) {
    http::BodyReader reader(body);
    PutSettingsRequest out;
    out.account_id = given(reader.optional_string("account_id"));
    out.gateway_id = given(reader.optional_string("gateway_id"));
    out.api_token = given(reader.optional_string("cloudflare_api_token"));
    out.byok_alias = given(reader.optional_string("byok_alias"));
    if (reader.failure) return tl::unexpected(std::move(*reader.failure));
    return out;
}

// The outcome of a replace or reset: the new settings, or the failure answer.
using WriteOutcome = Result<state::AiGatewaySettings, http::Response>;

} // namespace

bool has_control_character(std::string_view text) {
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return true;
    }
    return false;
}

http::Response test_failure(std::string_view code) { return http::error_with_ok(400, code); }

boost::asio::awaitable<state::AiGatewaySettings>
record_test_result(state::AppState state, bool ok, std::optional<std::string> error) {
    co_return co_await util::BlockingPool::instance().run([&] {
        auto lock = settings::lock_settings_writes();
        state.update_ai_gateway(ok, std::move(error));
        auto recorded = state.ai_gateway();
        if (auto saved = settings::save_config(recorded); !saved)
            log::error(target, "failed to persist test result: {}", saved.error().message);
        return recorded;
    });
}

std::optional<http::Response> check_put_settings(http::RequestContext& ctx) {
    auto request = read_put_settings(*ctx.json_outline);
    if (!request) return std::move(request.error());
    return std::nullopt;
}

namespace {

// The redacted settings' text, written again only when the settings changed: writing it cost
// 16,000 instructions, two thirds of the whole request.
http::Response current_settings_response(state::AppState const& state) {
    thread_local std::uint64_t generation = 0;
    thread_local std::string text;
    auto const& credentials = state.credentials();
    if (generation != credentials.generation) {
        text = settings::RedactedSettings::from_settings(credentials.ai_gateway).to_json_text();
        generation = credentials.generation;
    }
    return http::json_text_response(http::beast_http::status::ok, text);
}

} // namespace

boost::asio::awaitable<http::Reply> get_settings(http::RequestContext& ctx) {
    co_return current_settings_response(ctx.state);
}

boost::asio::awaitable<http::Reply> put_settings(http::RequestContext& ctx) {
    auto request = read_put_settings(*ctx.json);
    if (!request) co_return std::move(request.error());
    auto& account_id = request->account_id;
    auto& gateway_id = request->gateway_id;
    auto& api_token = request->api_token;
    auto& byok_alias = request->byok_alias;

    // These values are written into the settings file line by line; checked once admitted.
    for (auto const* value : {&account_id, &gateway_id, &byok_alias})
        if (*value && has_control_character(**value))
            co_return http::common::error(400, "invalid_setting_value");

    auto outcome = co_await util::BlockingPool::instance().run([&]() -> WriteOutcome {
        auto lock = settings::lock_settings_writes();
        state::AiGatewaySettings next;
        next.account_id = account_id;
        if (gateway_id) next.gateway_id = *gateway_id;
        next.byok_alias = byok_alias;
        next.cloudflare_api_token = api_token ? api_token : settings::read_ai_gateway_token();

        if (auto saved = settings::save_config(next); !saved) {
            log::error(target, "failed to write ai-gateway config: {}", saved.error().message);
            return tl::unexpected(http::common::error(500, "settings_write_failed"));
        }
        if (api_token) {
            if (auto stored = settings::store_ai_gateway_token(*api_token); !stored) {
                log::error(target, "failed to write ai-gateway token: {}", stored.error().message);
                return tl::unexpected(http::common::error(500, "token_write_failed"));
            }
        }
        ctx.state.set_ai_gateway(next);
        return next;
    });
    if (!outcome) co_return std::move(outcome.error());
    co_return settings_response(*outcome);
}

boost::asio::awaitable<http::Reply> delete_settings(http::RequestContext& ctx) {
    auto outcome = co_await util::BlockingPool::instance().run([&]() -> WriteOutcome {
        auto lock = settings::lock_settings_writes();
        state::AiGatewaySettings defaults;
        if (auto saved = settings::save_config(defaults); !saved) {
            log::error(target, "failed to reset ai-gateway config: {}", saved.error().message);
            return tl::unexpected(http::common::error(500, "settings_write_failed"));
        }
        if (auto deleted = settings::delete_ai_gateway_token(); !deleted) {
            log::error(target, "failed to clear ai-gateway token: {}", deleted.error().message);
            return tl::unexpected(http::common::error(500, "token_clear_failed"));
        }
        ctx.state.set_ai_gateway(defaults);
        return defaults;
    });
    if (!outcome) co_return std::move(outcome.error());
    co_return settings_response(*outcome);
}

boost::asio::awaitable<http::Reply> test(http::RequestContext& ctx) {
    if (auto auth = state::runner_auth_for_run(ctx.state.snapshot()); !auth) {
        auto code = std::string(state::error_code(auth.error()));
        co_await record_test_result(ctx.state, false, code);
        co_return test_failure(code);
    }
    if (!co_await util::BlockingPool::instance().run([] { return pi_installed(); })) {
        std::string const code = "pi_not_installed";
        co_await record_test_result(ctx.state, false, code);
        co_return test_failure(code);
    }
    auto recorded = co_await record_test_result(ctx.state, true, std::nullopt);
    co_return settings_response(recorded);
}

} // namespace orvantel_helper::routes::ai_gateway

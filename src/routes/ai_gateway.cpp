/*
 * Serves the AI gateway settings routes. GET answers the redacted settings from a per-thread
 * cache, PUT checks the body and hands the update to the settings store, and DELETE resets through
 * the store. The test route checks runner auth and the pi shim, then records its outcome. Store
 * failures go through one mapper that logs them and turns each StoreError into a 500 code. PUT
 * bodies are read twice with the same reader: from the outline before admission by
 * check_put_settings, and from the full JSON by put_settings.
 */
#include "routes/ai_gateway.hpp"

#include <filesystem>
#include <system_error>

#include "http/extract.hpp"
#include "http/response.hpp"
#include "settings/config.hpp"
#include "settings/store.hpp"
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
    // Example: " \t " becomes nothing, while " a " is kept as it came, spaces included, so only
    // all-blank values are dropped.
    if (value && util::is_blank(*value)) return std::nullopt;
    return value;
}

bool pi_installed() {
    std::error_code ec;
    // The error_code overload keeps a filesystem error from throwing; on error exists reports
    // false, so the test reads it as not installed.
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
    // All four members are read first; then any failure the reader recorded is returned as the
    // response in place of the request.
    if (reader.failure) return tl::unexpected(std::move(*reader.failure));
    return out;
}

// The answer to a failed settings transaction, its cause logged as `doing`: the one place a
// store failure becomes an answer.
http::Response store_failure(settings::StoreFailure const& failure, std::string_view doing) {
    log::error(target, "failed to {}: {}", doing, failure.message);
    // Each named StoreError maps to its own 500 code; the return after the switch answers any
    // other value.
    switch (failure.error) {
    case settings::StoreError::SettingsWriteFailed:
        return http::common::error(500, "settings_write_failed");
    case settings::StoreError::TokenWriteFailed: return http::common::error(500, "token_write_failed");
    case settings::StoreError::TokenClearFailed: return http::common::error(500, "token_clear_failed");
    }
    return http::common::error(500, "settings_write_failed");
}

// The step a failed transaction names in its log line.
std::string_view replace_step(settings::StoreError error) {
    // Example: TokenWriteFailed logs "failed to write ai-gateway token: …"; every other error logs
    // the config step.
    return error == settings::StoreError::TokenWriteFailed ? "write ai-gateway token"
                                                           : "write ai-gateway config";
}

std::string_view reset_step(settings::StoreError error) {
    return error == settings::StoreError::TokenClearFailed ? "clear ai-gateway token"
                                                           : "reset ai-gateway config";
}

} // namespace

bool has_control_character(std::string_view text) {
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        // Tab, newline and carriage return all fall below 0x20, so "a\tb" counts; bytes 0x80 and
        // above, as in UTF-8 text, do not.
        if (byte < 0x20 || byte == 0x7F) return true;
    }
    return false;
}

http::Response test_failure(std::string_view code) { return http::error_with_ok(400, code); }

boost::asio::awaitable<state::AiGatewaySettings>
record_test_result(state::AppState state, bool ok, std::optional<std::string> error) {
    auto recorded = co_await settings::record_gateway_test(std::move(state), ok, std::move(error));
    if (!recorded.saved)
        log::error(target, "failed to persist test result: {}", recorded.saved.error().message);
    co_return std::move(recorded.settings);
}

std::optional<http::Response> check_put_settings(http::RequestContext& ctx) {
    // Reads from the outline parsed before admission; only a rejection is kept, and put_settings
    // reads the request again from the full body.
    auto request = read_put_settings(*ctx.json_outline);
    if (!request) return std::move(request.error());
    return std::nullopt;
}

namespace {

// The redacted settings' text, written again only when the settings changed: writing it cost
// 16,000 instructions, two thirds of the whole request.
http::Response current_settings_response(state::AppState const& state) {
    // Each thread keeps its own generation and text, so no lock guards the cache; a thread
    // rebuilds only when the credentials' generation differs from the one it last saw.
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

    // The values are moved into the update, so the references above must not be read after this
    // line.
    settings::GatewayUpdate update{std::move(account_id), std::move(gateway_id),
                                   std::move(api_token), std::move(byok_alias)};
    auto stored = co_await settings::replace_gateway(ctx.state, std::move(update));
    // The logged step follows the error kind, while the answer code comes from store_failure.
    if (!stored) co_return store_failure(stored.error(), replace_step(stored.error().error));
    co_return settings_response(*stored);
}

boost::asio::awaitable<http::Reply> delete_settings(http::RequestContext& ctx) {
    auto reset = co_await settings::reset_gateway(ctx.state);
    if (!reset) co_return store_failure(reset.error(), reset_step(reset.error().error));
    co_return settings_response(*reset);
}

boost::asio::awaitable<http::Reply> test(http::RequestContext& ctx) {
    // Runner auth is checked from a snapshot first, then the shim lookup runs on the blocking
    // pool; each failure is recorded with its code before the 400 answer.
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
    // A pass is recorded with no error, and the answer carries the settings as recorded.
    auto recorded = co_await record_test_result(ctx.state, true, std::nullopt);
    co_return settings_response(recorded);
}

} // namespace orvantel_helper::routes::ai_gateway

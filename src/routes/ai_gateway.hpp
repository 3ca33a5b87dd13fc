#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/types.hpp"
#include "state/ai_gateway_settings.hpp"

// The AI gateway settings API: read, replace, reset and test. Every answer that carries settings
// carries them redacted, so the API token never leaves the helper.
namespace orvantel_helper::routes::ai_gateway {

boost::asio::awaitable<http::Reply> get_settings(http::RequestContext& ctx);
boost::asio::awaitable<http::Reply> put_settings(http::RequestContext& ctx);
// The body check of PUT, made before admission.
std::optional<http::Response> check_put_settings(http::RequestContext& ctx);
// The members of the PUT body, as the check reads them.
inline constexpr std::string_view put_settings_members[] = {"account_id", "gateway_id",
                                                            "cloudflare_api_token", "byok_alias"};
boost::asio::awaitable<http::Reply> delete_settings(http::RequestContext& ctx);
boost::asio::awaitable<http::Reply> test(http::RequestContext& ctx);

// 400 {"error":code,"ok":false}: a failed gateway test.
http::Response test_failure(std::string_view code);

// Records a test outcome in the live settings and saves them to the settings file, under the
// settings write lock on the blocking pool; a failed save is logged and the live settings keep the
// result. Returns the settings as recorded.
boost::asio::awaitable<state::AiGatewaySettings>
record_test_result(state::AppState state, bool ok, std::optional<std::string> error);

// True when the text holds a control character (U+0000 to U+001F, U+007F), which would let a
// value break out of its line in the settings file.
bool has_control_character(std::string_view text);

} // namespace orvantel_helper::routes::ai_gateway

#pragma once

#include <nlohmann/json.hpp>

#include "http/types.hpp"
#include "native/native_runtime.hpp"

// The permission and window endpoints. Each applies the request guard and otherwise always
// answers 200 with a JSON object that carries "ok".
namespace orvantel_helper::routes::permissions {

boost::asio::awaitable<http::Reply> state(http::RequestContext& ctx);
boost::asio::awaitable<http::Reply> request(http::RequestContext& ctx);
boost::asio::awaitable<http::Reply> reveal_helper(http::RequestContext& ctx);
boost::asio::awaitable<http::Reply> show_drag_overlay(http::RequestContext& ctx);

// {"accessibility":…,"audio":…,"ok":true,"screen_recording":…}
nlohmann::json permissions_json(native::PermissionsState const& permissions);

} // namespace orvantel_helper::routes::permissions

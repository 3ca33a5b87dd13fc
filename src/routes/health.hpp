#pragma once

#include "http/types.hpp"

namespace orvantel_helper::routes {

// GET /health: {"ok":true,"runner_ready":…,"version":"0.1.2"}; touches only memory.
boost::asio::awaitable<http::Reply> health(http::RequestContext& ctx);

} // namespace orvantel_helper::routes

#pragma once

#include "http/types.hpp"

// The browser sign-in: POST /auth/start registers a state; GET /auth/callback completes it.
namespace orvantel_helper::routes::auth_callback {

boost::asio::awaitable<http::Reply> callback(http::RequestContext& ctx);
boost::asio::awaitable<http::Reply> start(http::RequestContext& ctx);

} // namespace orvantel_helper::routes::auth_callback

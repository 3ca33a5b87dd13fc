#pragma once

#include "http/types.hpp"

// The permission and window endpoints; each applies the request guard.
namespace orvantel_helper::routes::permissions {

boost::asio::awaitable<http::Reply> state(http::RequestContext& ctx);
boost::asio::awaitable<http::Reply> request(http::RequestContext& ctx);
boost::asio::awaitable<http::Reply> reveal_helper(http::RequestContext& ctx);
boost::asio::awaitable<http::Reply> show_drag_overlay(http::RequestContext& ctx);

} // namespace orvantel_helper::routes::permissions

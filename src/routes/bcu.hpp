#pragma once

#include "http/types.hpp"

// The computer-use endpoints and the /v1 pass-through to the nested runtime.
namespace orvantel_helper::routes::bcu {

boost::asio::awaitable<http::Reply> state(http::RequestContext& ctx);
boost::asio::awaitable<http::Reply> install(http::RequestContext& ctx);
boost::asio::awaitable<http::Reply> reveal(http::RequestContext& ctx);
boost::asio::awaitable<http::Reply> go_to_url(http::RequestContext& ctx);
boost::asio::awaitable<http::Reply> routes_augmented(http::RequestContext& ctx);
boost::asio::awaitable<http::Reply> proxy(http::RequestContext& ctx);

} // namespace orvantel_helper::routes::bcu

#pragma once

#include "http/types.hpp"

// The AI gateway settings API: read, replace, reset and test.
namespace orvantel_helper::routes::ai_gateway {

boost::asio::awaitable<http::Reply> get_settings(http::RequestContext& ctx);
boost::asio::awaitable<http::Reply> put_settings(http::RequestContext& ctx);
boost::asio::awaitable<http::Reply> delete_settings(http::RequestContext& ctx);
boost::asio::awaitable<http::Reply> test(http::RequestContext& ctx);

} // namespace orvantel_helper::routes::ai_gateway

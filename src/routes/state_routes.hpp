#pragma once

#include "http/types.hpp"

// GET /state and POST /bootstrap: status for a client holding the pairing token.
namespace orvantel_helper::routes::state_routes {

boost::asio::awaitable<http::Reply> state(http::RequestContext& ctx);
boost::asio::awaitable<http::Reply> bootstrap(http::RequestContext& ctx);

} // namespace orvantel_helper::routes::state_routes

#pragma once

#include "http/types.hpp"

// POST /pair trades a one-time code for the pairing token; GET /pair-status reports it.
namespace orvantel_helper::routes::pairing {

boost::asio::awaitable<http::Reply> pair(http::RequestContext& ctx);
boost::asio::awaitable<http::Reply> pair_status(http::RequestContext& ctx);

} // namespace orvantel_helper::routes::pairing

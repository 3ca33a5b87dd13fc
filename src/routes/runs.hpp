#pragma once

#include "http/types.hpp"

// The runs API: register, cancel, read the log tail, follow the events.
namespace orvantel_helper::routes::runs {

boost::asio::awaitable<http::Reply> create_run(http::RequestContext& ctx);
boost::asio::awaitable<http::Reply> get_run(http::RequestContext& ctx);
boost::asio::awaitable<http::Reply> delete_run(http::RequestContext& ctx);
boost::asio::awaitable<http::Reply> run_events(http::RequestContext& ctx);

} // namespace orvantel_helper::routes::runs

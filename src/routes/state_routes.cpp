#include "routes/state_routes.hpp"

#include "http/response.hpp"

// Not built yet: every endpoint of this area answers 501.
namespace orvantel_helper::routes::state_routes {

boost::asio::awaitable<http::Reply> state(http::RequestContext&) {
    co_return http::common::error(501, "not_implemented");
}

boost::asio::awaitable<http::Reply> bootstrap(http::RequestContext&) {
    co_return http::common::error(501, "not_implemented");
}

} // namespace orvantel_helper::routes::state_routes

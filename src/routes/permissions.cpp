#include "routes/permissions.hpp"

#include "http/response.hpp"

// Not built yet: every endpoint of this area answers 501.
namespace orvantel_helper::routes::permissions {

boost::asio::awaitable<http::Reply> state(http::RequestContext&) {
    co_return http::common::error(501, "not_implemented");
}

boost::asio::awaitable<http::Reply> request(http::RequestContext&) {
    co_return http::common::error(501, "not_implemented");
}

boost::asio::awaitable<http::Reply> reveal_helper(http::RequestContext&) {
    co_return http::common::error(501, "not_implemented");
}

boost::asio::awaitable<http::Reply> show_drag_overlay(http::RequestContext&) {
    co_return http::common::error(501, "not_implemented");
}

} // namespace orvantel_helper::routes::permissions

#include "routes/bcu.hpp"

#include "http/response.hpp"

// Not built yet: every endpoint of this area answers 501.
namespace orvantel_helper::routes::bcu {

boost::asio::awaitable<http::Reply> state(http::RequestContext&) {
    co_return http::common::error(501, "not_implemented");
}

boost::asio::awaitable<http::Reply> install(http::RequestContext&) {
    co_return http::common::error(501, "not_implemented");
}

boost::asio::awaitable<http::Reply> reveal(http::RequestContext&) {
    co_return http::common::error(501, "not_implemented");
}

boost::asio::awaitable<http::Reply> go_to_url(http::RequestContext&) {
    co_return http::common::error(501, "not_implemented");
}

boost::asio::awaitable<http::Reply> routes_augmented(http::RequestContext&) {
    co_return http::common::error(501, "not_implemented");
}

boost::asio::awaitable<http::Reply> proxy(http::RequestContext&) {
    co_return http::common::error(501, "not_implemented");
}

} // namespace orvantel_helper::routes::bcu

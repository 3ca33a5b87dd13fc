#include "routes/ai_gateway.hpp"

#include "http/response.hpp"

// Not built yet: every endpoint of this area answers 501.
namespace orvantel_helper::routes::ai_gateway {

boost::asio::awaitable<http::Reply> get_settings(http::RequestContext&) {
    co_return http::common::error(501, "not_implemented");
}

boost::asio::awaitable<http::Reply> put_settings(http::RequestContext&) {
    co_return http::common::error(501, "not_implemented");
}

boost::asio::awaitable<http::Reply> delete_settings(http::RequestContext&) {
    co_return http::common::error(501, "not_implemented");
}

boost::asio::awaitable<http::Reply> test(http::RequestContext&) {
    co_return http::common::error(501, "not_implemented");
}

} // namespace orvantel_helper::routes::ai_gateway

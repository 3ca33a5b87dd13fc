#include "routes/runs.hpp"

#include "http/response.hpp"

// Not built yet: every endpoint of this area answers 501.
namespace orvantel_helper::routes::runs {

boost::asio::awaitable<http::Reply> create_run(http::RequestContext&) {
    co_return http::common::error(501, "not_implemented");
}

boost::asio::awaitable<http::Reply> get_run(http::RequestContext&) {
    co_return http::common::error(501, "not_implemented");
}

boost::asio::awaitable<http::Reply> delete_run(http::RequestContext&) {
    co_return http::common::error(501, "not_implemented");
}

boost::asio::awaitable<http::Reply> run_events(http::RequestContext&) {
    co_return http::common::error(501, "not_implemented");
}

} // namespace orvantel_helper::routes::runs

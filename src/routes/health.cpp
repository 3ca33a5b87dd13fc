#include "routes/health.hpp"

#include <fmt/format.h>

#include "app/build_settings.hpp"
#include "cloud/runner_auth.hpp"
#include "http/response.hpp"

namespace orvantel_helper::routes {

boost::asio::awaitable<http::Reply> health(http::RequestContext& ctx) {
    bool ready = cloud::runner_configured(ctx.state.snapshot());
    co_return http::json_text_response(
        http::beast_http::status::ok,
        fmt::format(R"({{"ok":true,"runner_ready":{},"version":"{}"}})", ready, app::version));
}

} // namespace orvantel_helper::routes

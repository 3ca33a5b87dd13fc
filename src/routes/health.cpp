/*
 * Answers GET /health from two JSON bodies, formatted once with the build version on first use;
 * each call only checks whether the runner is ready and returns the matching prebuilt text, so it
 * does no I/O.
 */
#include "routes/health.hpp"

#include <fmt/format.h>

#include "http/response.hpp"
#include "util/build_settings.hpp"

namespace orvantel_helper::routes {

boost::asio::awaitable<http::Reply> health(http::RequestContext& ctx) {
    // Two possible bodies, written once; /health only reads memory.
    static std::string const ready_body =
        fmt::format(R"({{"ok":true,"runner_ready":true,"version":"{}"}})", util::version);
    static std::string const not_ready_body =
        fmt::format(R"({{"ok":true,"runner_ready":false,"version":"{}"}})", util::version);
    bool const ready = ctx.state.runner_ready();
    co_return http::json_text_response(http::beast_http::status::ok,
                                       ready ? ready_body : not_ready_body);
}

} // namespace orvantel_helper::routes

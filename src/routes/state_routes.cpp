/*
 * Builds the two status replies from the shared application state and a probe of the runner shim
 * and the computer-use record. Both handlers await probe, which runs the file-system check and
 * runtime->bcu_state() on the blocking pool. state adds the redacted gateway settings, the pairing
 * flag, the active-run count and the build version.
 */
#include "routes/state_routes.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "http/response.hpp"
#include "native/native_runtime.hpp"
#include "settings/config.hpp"
#include "settings/paths.hpp"
#include "util/blocking_pool.hpp"
#include "util/build_settings.hpp"

namespace orvantel_helper::routes::state_routes {

namespace {

// Whether the runner shim is installed, and the computer-use record. Both may block (a file-system
// lookup; the framework's probes of the nested runtime), so they run on the blocking pool.
boost::asio::awaitable<std::pair<bool, native::BcuState>> probe(state::AppState const& state) {
    auto runtime = state.runtime();
    // The lambda captures runtime by reference; this relies on the coroutine frame staying
    // suspended, and so alive, until the pool finishes the call.
    co_return co_await util::BlockingPool::instance().run([&runtime] {
        std::error_code ec;
        // With the error_code overload, a failed lookup gives false instead of throwing, so the
        // shim counts as absent.
        bool pi_installed = std::filesystem::exists(settings::pi_shim_path(), ec);
        return std::pair<bool, native::BcuState>(pi_installed, runtime->bcu_state());
    });
}

} // namespace

boost::asio::awaitable<http::Reply> state(http::RequestContext& ctx) {
    auto gateway = settings::RedactedSettings::from_settings(ctx.state.ai_gateway()).to_json();
    auto [pi_installed, bcu] = co_await probe(ctx.state);
    bool paired = ctx.state.is_paired();
    auto active_runs = ctx.state.active_run_count();
    // The ready value is true only when the shim exists and permissions_ready is set; for example,
    // a present shim with permissions_ready false gives false.
    co_return http::json_response(
        http::beast_http::status::ok,
        nlohmann::json{{"active_runs", active_runs},
                       {"ai_gateway", std::move(gateway)},
                       {"bcu", native::to_json(bcu)},
                       {"bootstrap", {{"ready", pi_installed && bcu.permissions_ready}}},
                       {"paired", paired},
                       {"pi_installed", pi_installed},
                       {"version", util::version}});
}

boost::asio::awaitable<http::Reply> bootstrap(http::RequestContext& ctx) {
    auto [pi_installed, bcu] = co_await probe(ctx.state);
    co_return http::json_response(http::beast_http::status::ok,
                                  nlohmann::json{{"bcu_installed", bcu.installed},
                                                 {"ok", true},
                                                 {"permissions_ready", bcu.permissions_ready},
                                                 {"pi_installed", pi_installed}});
}

} // namespace orvantel_helper::routes::state_routes

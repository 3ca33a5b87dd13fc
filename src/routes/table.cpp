#include "routes/table.hpp"

#include <array>

#include "routes/ai_gateway.hpp"
#include "routes/auth_callback.hpp"
#include "routes/bcu.hpp"
#include "routes/health.hpp"
#include "routes/pairing.hpp"
#include "routes/permissions.hpp"
#include "routes/runs.hpp"
#include "routes/state_routes.hpp"

namespace orvantel_helper::routes {

namespace {

using http::BodyPolicy;
using V = http::beast_http::verb;

constexpr std::array<http::Route, 25> rows{{
    {V::get, "/health", health, BodyPolicy::None, "health"},
    {V::get, "/permissions/state", permissions::state, BodyPolicy::None, "permissions::state"},
    {V::post, "/permissions/request", permissions::request, BodyPolicy::None,
     "permissions::request"},
    {V::post, "/pair", pairing::pair, BodyPolicy::Json, "pairing::pair"},
    {V::get, "/pair-status", pairing::pair_status, BodyPolicy::None, "pairing::pair_status"},
    {V::post, "/reveal-helper", permissions::reveal_helper, BodyPolicy::None,
     "permissions::reveal_helper"},
    {V::post, "/show-drag-overlay", permissions::show_drag_overlay, BodyPolicy::None,
     "permissions::show_drag_overlay"},
    {V::get, "/bcu/state", bcu::state, BodyPolicy::None, "bcu::state"},
    {V::post, "/bcu/install", bcu::install, BodyPolicy::None, "bcu::install"},
    {V::post, "/bcu/reveal", bcu::reveal, BodyPolicy::None, "bcu::reveal"},
    {V::get, "/auth/callback", auth_callback::callback, BodyPolicy::None, "auth_callback"},
    {V::post, "/auth/start", auth_callback::start, BodyPolicy::None, "auth_callback::start"},
    {V::get, "/state", state_routes::state, BodyPolicy::None, "state_routes::state"},
    {V::post, "/bootstrap", state_routes::bootstrap, BodyPolicy::None, "state_routes::bootstrap"},
    {V::post, "/runs", runs::create_run, BodyPolicy::Json, "runs::create_run"},
    {V::get, "/ai-gateway/settings", ai_gateway::get_settings, BodyPolicy::None,
     "ai_gateway::get_settings"},
    {V::put, "/ai-gateway/settings", ai_gateway::put_settings, BodyPolicy::Json,
     "ai_gateway::put_settings"},
    {V::delete_, "/ai-gateway/settings", ai_gateway::delete_settings, BodyPolicy::None,
     "ai_gateway::delete_settings"},
    {V::post, "/ai-gateway/test", ai_gateway::test, BodyPolicy::None, "ai_gateway::test"},
    {V::get, "/runs/:id", runs::get_run, BodyPolicy::None, "runs::get_run"},
    {V::delete_, "/runs/:id", runs::delete_run, BodyPolicy::None, "runs::delete_run"},
    {V::get, "/runs/:id/events", runs::run_events, BodyPolicy::None, "runs::run_events"},
    {V::post, "/v1/go_to_url", bcu::go_to_url, BodyPolicy::Json, "bcu::go_to_url"},
    {V::get, "/v1/routes", bcu::routes_augmented, BodyPolicy::None, "bcu::routes_augmented"},
    {std::nullopt, "/v1/*path", bcu::proxy, BodyPolicy::Raw, "bcu::proxy"},
}};

} // namespace

std::span<http::Route const> table() { return rows; }

} // namespace orvantel_helper::routes

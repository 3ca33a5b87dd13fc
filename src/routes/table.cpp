/*
 * Builds the helper's single route table as a fixed array of 25 rows. Each row joins a verb and
 * path pattern to its handler, its body policy, an optional check run before admission, the
 * admission rule and the style of its 401 body. Rows that take a JSON body pair their check with
 * the list of members it reads. The last row has no verb and a wildcard path, so any method under
 * /v1 with a raw body goes to bcu::proxy; it is listed after the two specific /v1 rows. The
 * std::array size makes a row past the 25th a compile error.
 */
#include "routes/table.hpp"

#include <array>

#include "routes/admission.hpp"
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

using http::Admission;
using http::BodyPolicy;
using http::Refusal;
using V = http::beast_http::verb;

// Each row: method, path, handler, body, the route's own checks (made before admission, so a bad
// request is told what is wrong with it whoever sends it; with the members of a JSON body they
// read), admission, and the body of its 401.
constexpr std::array<http::Route, 25> rows{{
    {V::get, "/health", health, BodyPolicy::None, nullptr, Admission::Open, Refusal::Plain,
     "health"},
    {V::get, "/permissions/state", permissions::state, BodyPolicy::None, nullptr,
     Admission::Guard, Refusal::WithOk, "permissions::state"},
    {V::post, "/permissions/request", permissions::request, BodyPolicy::None, nullptr,
     Admission::Guard, Refusal::WithOk, "permissions::request"},
    {V::post, "/pair", pairing::pair, BodyPolicy::Json,
     {pairing::check_pair, pairing::pair_members}, Admission::Guard, Refusal::WithOk,
     "pairing::pair"},
    {V::get, "/pair-status", pairing::pair_status, BodyPolicy::None, nullptr, Admission::Open,
     Refusal::Plain, "pairing::pair_status"},
    {V::post, "/reveal-helper", permissions::reveal_helper, BodyPolicy::None, nullptr,
     Admission::Guard, Refusal::WithOk, "permissions::reveal_helper"},
    {V::post, "/show-drag-overlay", permissions::show_drag_overlay, BodyPolicy::None, nullptr,
     Admission::Guard, Refusal::WithOk, "permissions::show_drag_overlay"},
    {V::get, "/bcu/state", bcu::state, BodyPolicy::None, nullptr, Admission::Guard,
     Refusal::WithOk, "bcu::state"},
    {V::post, "/bcu/install", bcu::install, BodyPolicy::None, nullptr, Admission::Guard,
     Refusal::WithOk, "bcu::install"},
    {V::post, "/bcu/reveal", bcu::reveal, BodyPolicy::None, nullptr, Admission::Guard,
     Refusal::WithOk, "bcu::reveal"},
    // The browser comes back here from the sign-in page: open, the one-time state is the check.
    {V::get, "/auth/callback", auth_callback::callback, BodyPolicy::None, nullptr,
     Admission::Open, Refusal::Plain, "auth_callback"},
    {V::post, "/auth/start", auth_callback::start, BodyPolicy::None, nullptr, Admission::Guard,
     Refusal::Plain, "auth_callback::start"},
    {V::get, "/state", state_routes::state, BodyPolicy::None, nullptr, Admission::PairingToken,
     Refusal::Plain, "state_routes::state"},
    {V::post, "/bootstrap", state_routes::bootstrap, BodyPolicy::None, nullptr,
     Admission::PairingToken, Refusal::Plain, "state_routes::bootstrap"},
    {V::post, "/runs", runs::create_run, BodyPolicy::Json,
     {runs::check_create_run, runs::create_run_members}, Admission::Guard, Refusal::Plain,
     "runs::create_run"},
    {V::get, "/ai-gateway/settings", ai_gateway::get_settings, BodyPolicy::None, nullptr,
     Admission::Guard, Refusal::Plain, "ai_gateway::get_settings"},
    {V::put, "/ai-gateway/settings", ai_gateway::put_settings, BodyPolicy::Json,
     {ai_gateway::check_put_settings, ai_gateway::put_settings_members}, Admission::Guard,
     Refusal::Plain, "ai_gateway::put_settings"},
    {V::delete_, "/ai-gateway/settings", ai_gateway::delete_settings, BodyPolicy::None, nullptr,
     Admission::Guard, Refusal::Plain, "ai_gateway::delete_settings"},
    {V::post, "/ai-gateway/test", ai_gateway::test, BodyPolicy::None, nullptr, Admission::Guard,
     Refusal::Plain, "ai_gateway::test"},
    {V::get, "/runs/:id", runs::get_run, BodyPolicy::None, runs::check_get_run,
     Admission::StreamTokenOrGuard, Refusal::Plain, "runs::get_run"},
    {V::delete_, "/runs/:id", runs::delete_run, BodyPolicy::None, runs::check_run_id,
     Admission::Guard, Refusal::Plain, "runs::delete_run"},
    // The pairing token is not accepted here: a stream is opened with the run's own token.
    {V::get, "/runs/:id/events", runs::run_events, BodyPolicy::None, nullptr,
     Admission::StreamToken, Refusal::Plain, "runs::run_events"},
    {V::post, "/v1/go_to_url", bcu::go_to_url, BodyPolicy::Json,
     {bcu::check_go_to_url, bcu::go_to_url_members}, Admission::Guard, Refusal::WithOk,
     "bcu::go_to_url"},
    {V::get, "/v1/routes", bcu::routes_augmented, BodyPolicy::None, nullptr, Admission::Guard,
     Refusal::WithOk, "bcu::routes_augmented"},
    {std::nullopt, "/v1/*path", bcu::proxy, BodyPolicy::Raw, bcu::check_proxy_body,
     Admission::Guard, Refusal::WithOk, "bcu::proxy"},
}};

} // namespace

// Pairs the rows with admit, the admission function from routes/admission.hpp, which decides for
// each request according to its row's Admission value. The rows are constexpr and live in an
// anonymous namespace with static storage duration, so whatever the RouteTable keeps of them stays
// valid for the life of the program. Every call returns the same table, and no other code adds to
// it.
http::RouteTable table() { return {rows, admit}; }

} // namespace orvantel_helper::routes

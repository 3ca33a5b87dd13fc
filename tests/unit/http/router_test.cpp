/*
 * Matches verb and path pairs against the router built from the application's route table. Each
 * outcome is rendered as a compact string: 404, 405 with its Allow list, or the route's name with
 * its captures.
 */
#include <gtest/gtest.h>

#include "http/router.hpp"
#include "routes/table.hpp"

namespace orvantel_helper::http {
namespace {

using V = beast_http::verb;

// Found leaves the switch to build the route description; id and path are appended only when
// non-empty, and an invalid capture adds a marker.
std::string describe(RouteMatch const& m) {
    switch (m.kind) {
    case RouteMatch::Kind::NotFound: return "404";
    case RouteMatch::Kind::MethodNotAllowed: return "405 " + m.allow;
    case RouteMatch::Kind::Found: break;
    }
    std::string out(m.route->name);
    if (!m.params.id.empty()) out += " id=" + m.params.id;
    if (!m.params.path.empty()) out += " path=" + m.params.path;
    if (m.invalid_capture) out += " invalid";
    return out;
}

TEST(Router, MatchesTheRouteTable) {
    Router router(routes::table());
    struct Case {
        V verb;
        std::string_view path;
        std::string_view expect;
    };
    // Matching is exact per segment, so trailing slashes, doubled slashes and empty captures give
    // 404. HEAD is served by GET routes, and an escaped slash is decoded inside the id instead of
    // splitting it. The /v1 capture takes the rest of the path, so /v1//x gives path=/x, but it
    // needs at least one character.
    Case const cases[] = {
        {V::get, "/health", "health"},
        {V::head, "/health", "health"},
        {V::post, "/health", "405 GET,HEAD"},
        {V::get, "/health/", "404"},
        {V::get, "//health", "404"},
        {V::get, "/", "404"},
        {V::get, "", "404"},
        {V::get, "/runs", "405 POST"},
        {V::post, "/runs", "runs::create_run"},
        {V::get, "/runs/a1", "runs::get_run id=a1"},
        {V::head, "/runs/a1", "runs::get_run id=a1"},
        {V::delete_, "/runs/a1", "runs::delete_run id=a1"},
        {V::put, "/runs/a1", "405 GET,HEAD,DELETE"},
        {V::get, "/runs/", "404"},
        {V::get, "/runs/a1/events", "runs::run_events id=a1"},
        {V::get, "/runs//events", "404"},
        {V::get, "/runs/a1/events/", "404"},
        {V::get, "/runs/a%2Fb", "runs::get_run id=a/b"},
        {V::get, "/bootstrap", "405 POST"},
        {V::get, "/ai-gateway/settings", "ai_gateway::get_settings"},
        {V::post, "/ai-gateway/settings", "405 GET,HEAD,PUT,DELETE"},
        {V::post, "/v1/go_to_url", "bcu::go_to_url"},
        {V::get, "/v1/go_to_url", "405 POST"},
        {V::get, "/v1/routes", "bcu::routes_augmented"},
        {V::post, "/v1/routes", "405 GET,HEAD"},
        {V::patch, "/v1/a/b", "bcu::proxy path=a/b"},
        {V::get, "/v1//x", "bcu::proxy path=/x"},
        {V::get, "/v1/", "404"},
        {V::get, "/v1", "404"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(beast_http::to_string(c.verb)) + " " + std::string(c.path));
        EXPECT_EQ(describe(router.match(c.verb, c.path)), c.expect);
    }
}

TEST(Router, CaptureThatIsNotUtf8IsFlagged) {
    Router router(routes::table());
    // %FF still matches the route but sets invalid_capture, leaving the refusal to the pipeline; a
    // valid two-byte escape does not set it.
    auto m = router.match(V::get, "/runs/%FF");
    ASSERT_EQ(m.kind, RouteMatch::Kind::Found);
    EXPECT_TRUE(m.invalid_capture.has_value());
    EXPECT_FALSE(router.match(V::get, "/runs/%C3%A9").invalid_capture.has_value());
}

} // namespace
} // namespace orvantel_helper::http

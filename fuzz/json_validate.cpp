// The checks made before admission against the parse they replace. The same bytes, as the body
// of each route that reads one, go through the daemon's pre-admission steps (the body's outline,
// then the route's check reading its record from the outline) and through the full parse the
// checks used to read (read_json_body, then the same check reading the parsed value; for the
// proxy, parse_json). Any difference of verdict, status or text is a finding, and a body that
// passes must parse once the request is admitted.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/field.hpp>

#include "fuzz_support.hpp"
#include "http/extract.hpp"
#include "http/pipeline.hpp"
#include "http/response.hpp"
#include "routes/table.hpp"
#include "util/json.hpp"

namespace {

using namespace orvantel_helper;
using fuzz::check;

// "ok", or the status and the body of the answer that refuses the request.
std::string verdict(std::optional<http::Response> const& refused) {
    if (!refused) return "ok";
    return std::to_string(refused->result_int()) + " " + refused->body();
}

// What the checks answered when they read the parsed value.
std::optional<http::Response> through_the_parser(http::Route const& route,
                                                 http::RequestContext& ctx) {
    if (route.body == http::BodyPolicy::Json) {
        auto parsed = http::read_json_body(ctx.request);
        if (!parsed) return std::move(parsed.error());
        ctx.json_outline = std::make_unique<util::ParsedJson>(std::move(*parsed));
    } else if (!ctx.request.body().empty() && !util::parse_json(ctx.request.body())) {
        return http::error_with_ok(400, "invalid_json_body");
    }
    if (route.check.fn != nullptr) return route.check.fn(ctx);
    return std::nullopt;
}

state::AppState& shared_state() {
    static auto state = state::AppState::with_runtime(nullptr);
    return state;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    http::Request request;
    request.set(boost::beast::http::field::content_type, "application/json");
    request.body().assign(reinterpret_cast<char const*>(data), size);
    http::RouteParams params;
    params.path = "/x";
    http::Target const target(request.target());
    for (auto const& route : routes::table().rows) {
        if (route.body == http::BodyPolicy::None) continue;
        http::RequestContext checked{request, target, params, {}, shared_state()};
        http::RequestContext parsed{request, target, params, {}, shared_state()};
        auto const before_admission = verdict(http::check_inputs(route, checked));
        auto const through_parser = verdict(through_the_parser(route, parsed));
        if (before_admission != through_parser) {
            std::string what = std::string(route.name) + ": checked \"" + before_admission +
                               "\", parsed \"" + through_parser + "\"";
            check(false, what);
        }
        check(!checked.json, "a tree was built before admission");
        if (before_admission == "ok") {
            check(verdict(http::read_admitted_body(route, checked)) == "ok",
                  "an outlined body does not parse once admitted");
            if (route.body == http::BodyPolicy::Json)
                check(checked.json != nullptr, "an admitted body was not parsed");
        }
    }
    return 0;
}

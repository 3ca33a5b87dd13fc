// The JSON body readers fed raw bytes: util::parse_json (strict, depth-limited, repeated keys
// noted; the library's own value and verdict where the depth bound does not decide), the
// request-level read_json_body, and BodyReader's typed member reads as the routes make them.
// Nothing may throw; a parsed value is within the depth limit and writes back to text that parses
// to the same value; the depth refusal only happens to text that really nests that deep; a member
// that does not fit is a 422.
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/beast/http/field.hpp>

#include "fuzz_support.hpp"
#include "http/extract.hpp"
#include "util/json.hpp"

namespace {

using namespace orvantel_helper;
using fuzz::check;

std::size_t depth_of(nlohmann::json const& value) {
    if (!value.is_structured()) return 0;
    std::size_t deepest = 0;
    for (auto const& member : value) deepest = std::max(deepest, depth_of(member));
    return deepest + 1;
}

// The deepest nesting of brackets outside string literals, as far as the text goes.
std::size_t bracket_depth(std::string_view text) {
    std::size_t depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '[' || c == '{') deepest = std::max(deepest, ++depth);
        else if ((c == ']' || c == '}') && depth > 0) --depth;
    }
    return deepest;
}

// The members the routes read, in the routes' own shapes.
void read_like_routes(util::ParsedJson const& parsed) {
    {
        http::BodyReader run(parsed); // POST /runs
        (void)run.required_string("skill_id");
        (void)run.optional_string("slug");
        (void)run.optional_u64("version_number");
        (void)run.optional_value("parameters");
        (void)run.optional_string("run_id");
        if (run.failure) check(run.failure->result_int() == 422, "a run body failure is not 422");
    }
    {
        http::BodyReader put(parsed); // PUT /ai-gateway/settings, POST /pair, /v1/go_to_url
        for (auto key : {"account_id", "gateway_id", "cloudflare_api_token", "byok_alias", "otc",
                         "device_name", "url", "sessionID", "session_id"})
            (void)put.optional_string(key);
        (void)put.optional_bool("newTab");
        (void)put.optional_bool("new_tab");
        if (put.failure) check(put.failure->result_int() == 422, "a body failure is not 422");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view text(reinterpret_cast<char const*>(data), size);

    auto parsed = util::parse_json(text);
    // The library's own reading of the text, without our depth bound or key bookkeeping: the
    // same value, and the same verdict wherever the depth bound is not what decides.
    auto library = nlohmann::json::parse(text.begin(), text.end(), nullptr, false, false);
    if (parsed)
        check(!library.is_discarded() && library == parsed->value,
              "the value differs from the library's");
    else if (parsed.error() != "recursion limit exceeded")
        check(library.is_discarded(), "refused a text the library reads");
    if (!parsed) {
        if (parsed.error() == "recursion limit exceeded")
            check(bracket_depth(text) > util::max_json_depth, "refused as too deep, but is not");
    } else {
        check(depth_of(parsed->value) <= util::max_json_depth, "accepted nesting beyond the limit");
        auto written = util::dump_compact(parsed->value);
        auto again = util::parse_json(written);
        check(again.has_value(), "the written value does not parse");
        check(again->value == parsed->value, "the written value parses to another value");
        for (auto const& key : parsed->repeated_keys)
            check(parsed->value.contains(key), "a repeated key is not in the value");
        read_like_routes(*parsed);
    }

    // The same bytes as a request body with a JSON content type: the same verdict, as a 400.
    http::Request request;
    request.set(boost::beast::http::field::content_type, "application/json; charset=utf-8");
    request.body() = std::string(text);
    auto body = http::read_json_body(request);
    check(body.has_value() == parsed.has_value(), "read_json_body disagrees with parse_json");
    if (!body) check(body.error().result_int() == 400, "an unparsable body is not 400");
    return 0;
}

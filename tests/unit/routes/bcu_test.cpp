/*
 * Tests pure helpers of the bcu routes case by case: URL normalization, the rewrite of a routes
 * document, how native errors and relayed responses become HTTP answers, and how a go_to_url
 * request body is read. Every table row runs under SCOPED_TRACE, so a failure names its input.
 */
#include "routes/bcu.hpp"

#include <gtest/gtest.h>

namespace orvantel_helper::routes::bcu {
namespace {

using native::NativeError;
using native::NativeResponse;

TEST(NormalizeUrl, Cases) {
    struct Case {
        std::string in, out;
    };
    Case const cases[] = {
        {"  example.com  ", "https://example.com"},
        {"\xe3\x80\x80\texample.com\xc2\xa0\n", "https://example.com"},
        {"example.com/a b", ""},
        {"example\xe2\x80\xa8.com", ""},
        {"   ", ""},
        {"", ""},
        {"\xc2\x85", ""},
        {"http://example.com/a b", "http://example.com/a b"},
        {" https://x ", "https://x"},
        {"HTTPS://x", "https://HTTPS://x"},
        {"ftp://x", "https://ftp://x"},
        {"http:/x", "https://http:/x"},
        {"\xff", "https://\xff"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(normalize_url(c.in), c.out);
    }
}

TEST(AugmentRoutes, Cases) {
    struct Case {
        std::string in, out;
    };
    // Any object gets "POST /v1/go_to_url" appended to routes, even when it is already listed, and
    // fast_routes replaced by that one entry. A routes value that is not an array is replaced, and
    // non-object documents come back unchanged. Parsed JSON is compared, so key order is
    // irrelevant.
    Case const cases[] = {
        {R"({"routes":["GET /v1/a","POST /v1/go_to_url"],"fast_routes":["x"],"v":1})",
         R"({"fast_routes":["POST /v1/go_to_url"],"routes":["GET /v1/a","POST /v1/go_to_url","POST /v1/go_to_url"],"v":1})"},
        {R"({"routes":"all"})",
         R"({"fast_routes":["POST /v1/go_to_url"],"routes":["POST /v1/go_to_url"]})"},
        {R"({})", R"({"fast_routes":["POST /v1/go_to_url"],"routes":["POST /v1/go_to_url"]})"},
        {R"([1])", R"([1])"},
        {R"("text")", R"("text")"},
        {R"(null)", R"(null)"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(augment_routes(nlohmann::json::parse(c.in)), nlohmann::json::parse(c.out));
    }
}

TEST(NativeErrorResponse, StatusAndBody) {
    struct Case {
        NativeError error;
        unsigned status;
        std::string body;
    };
    // Both unavailable kinds answer 503 and a native failure 502; the "bcu_unavailable: " prefix
    // stays even with empty detail. Bodies are compared as text, so keys must come out compact and
    // sorted.
    Case const cases[] = {
        {NativeError::unavailable(), 503, R"({"error":"native_runtime_unavailable","ok":false})"},
        {NativeError::bcu_unavailable("late"), 503, R"({"error":"bcu_unavailable: late","ok":false})"},
        {NativeError::bcu_unavailable(""), 503, R"({"error":"bcu_unavailable: ","ok":false})"},
        {NativeError::native("symbol missing: x"), 502, R"({"error":"symbol missing: x","ok":false})"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.body);
        auto res = native_error_response(c.error);
        EXPECT_EQ(res.result_int(), c.status);
        EXPECT_EQ(res.body(), c.body);
    }
}

TEST(Relay, StatusRule) {
    std::string const body = R"({"a":1})";
    struct Case {
        std::uint16_t in;
        unsigned status;
        std::string body;
    };
    // Codes 200 to 999 pass through with the body, codes below 100 or above 999 become 200, and
    // every 1xx code becomes a 502 error body.
    Case const cases[] = {
        {200, 200, R"({"a":1})"},
        {404, 404, R"({"a":1})"},
        {999, 999, R"({"a":1})"},
        {0, 200, R"({"a":1})"},
        {99, 200, R"({"a":1})"},
        {1000, 200, R"({"a":1})"},
        {100, 502, R"({"error":"bcu_invalid_status","ok":false})"},
        {101, 502, R"({"error":"bcu_invalid_status","ok":false})"},
        {199, 502, R"({"error":"bcu_invalid_status","ok":false})"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.in);
        auto res = relay(NativeResponse{c.in, body});
        EXPECT_EQ(res.result_int(), c.status);
        EXPECT_EQ(res.body(), c.body);
    }
    // 204 and 304 keep their status but drop the body, and neither Content-Length nor Content-Type
    // is set.
    for (int c : {204, 304}) {
        auto code = static_cast<std::uint16_t>(c);
        SCOPED_TRACE(code);
        auto res = relay(NativeResponse{code, body});
        EXPECT_EQ(res.result_int(), c);
        EXPECT_TRUE(res.body().empty());
        EXPECT_EQ(res.find(http::beast_http::field::content_length), res.end());
        EXPECT_EQ(res.find(http::beast_http::field::content_type), res.end());
    }
}

TEST(ReadGoToUrl, SpellingsDefaultsAndRejections) {
    struct Case {
        std::string body;
        std::optional<GoToUrlRequest> expected; // nothing: a 422 whose text holds `reason`
        std::string reason;
    };
    // Each field has a camelCase and a snake_case spelling; giving both is a duplicate reported
    // under the camelCase name. Unknown fields are ignored and a null sessionID means none.
    Case const cases[] = {
        {R"({"url":"a"})", GoToUrlRequest{"a", false, std::nullopt}, ""},
        {R"({"url":"a","newTab":true,"sessionID":"s1","extra":[1]})", GoToUrlRequest{"a", true, "s1"}, ""},
        {R"({"url":"a","new_tab":true,"session_id":"s2"})", GoToUrlRequest{"a", true, "s2"}, ""},
        {R"({"url":"a","sessionID":null})", GoToUrlRequest{"a", false, std::nullopt}, ""},
        {R"({"newTab":true})", std::nullopt, "missing field `url`"},
        {R"({"url":5})", std::nullopt, "url: invalid type"},
        {R"({"url":"a","newTab":"yes"})", std::nullopt, "newTab: invalid type"},
        {R"({"url":"a","new_tab":1})", std::nullopt, "new_tab: invalid type"},
        // A boolean with a default, not an optional that null clears.
        {R"({"url":"a","newTab":null})", std::nullopt, "newTab: invalid type: null, expected a boolean"},
        {R"({"url":"a","new_tab":null})", std::nullopt, "new_tab: invalid type: null, expected a boolean"},
        {R"({"url":"a","sessionID":7})", std::nullopt, "sessionID: invalid type"},
        {R"({"url":"a","newTab":true,"new_tab":false})", std::nullopt, "duplicate field `newTab`"},
        {R"({"url":"a","sessionID":"x","session_id":null})", std::nullopt, "duplicate field `sessionID`"},
        {R"({"url":"a","url":"b"})", std::nullopt, "duplicate field `url`"},
        {R"(["a"])", std::nullopt, "expected a map"},
    };
    // The input must parse as JSON before read_go_to_url sees it; the reason is searched for
    // anywhere in the error body.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.body);
        auto parsed = util::parse_json(c.body);
        ASSERT_TRUE(parsed);
        auto result = read_go_to_url(*parsed);
        ASSERT_EQ(result.has_value(), c.expected.has_value());
        if (c.expected) {
            EXPECT_EQ(result->url, c.expected->url);
            EXPECT_EQ(result->new_tab, c.expected->new_tab);
            EXPECT_EQ(result->session_id, c.expected->session_id);
        } else {
            EXPECT_EQ(result.error().result_int(), 422u);
            EXPECT_NE(result.error().body().find(c.reason), std::string::npos) << result.error().body();
        }
    }
}

} // namespace
} // namespace orvantel_helper::routes::bcu

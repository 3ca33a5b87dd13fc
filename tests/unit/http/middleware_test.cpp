/*
 * Tests the CORS layer and the request-extraction helpers. It covers which Origin values are
 * echoed, the exact header lines the layer appends, which response fields it claims as its own,
 * and how query strings and JSON bodies are decoded. Most tests are table driven; LayerHeaders
 * builds real Beast requests and reads back the text collected by a util::LineBuilder.
 */
#include <gtest/gtest.h>

#include "http/extract.hpp"
#include "http/middleware.hpp"

namespace orvantel_helper::http {
namespace {

TEST(Cors, OriginTest) {
    struct Case {
        std::string_view origin;
        bool accepted;
    };
    // Only exact origins pass: https to the listed hosts with no path and no explicit port, or
    // plain http to a loopback host with an optional numeric port. A trailing slash, https to
    // loopback, an uppercase scheme, the literal null origin and control characters are all
    // refused.
    Case const cases[] = {
        {"https://app.orvantel.com", true},
        {"https://orvantel.com", true},
        {"https://orvantel.com/", false},
        {"https://app.orvantel.com:443", false},
        {"http://app.orvantel.com", false},
        {"http://127.0.0.1", true},
        {"http://127.0.0.1:3000", true},
        {"http://localhost:5173", true},
        {"http://[::1]:8080", true},
        {"http://localhost:", false},
        {"http://localhost:12a", false},
        {"http://127.0.0.1.evil.com", false},
        {"http://localhost.evil.com", false},
        {"https://localhost", false},
        {"HTTP://localhost", false},
        {"http://localhost/", false},
        {"null", false},
        {"", false},
        {"http://localhost\x01", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.origin);
        EXPECT_EQ(cors_origin_accepted(c.origin), c.accepted);
    }
}

TEST(Cors, LayerHeaders) {
    Request req{beast_http::verb::get, "/x", 11};
    req.set(beast_http::field::origin, "http://localhost:5173");
    util::LineBuilder out;
    append_layer_headers(req, out);
    // An accepted origin is echoed verbatim and followed by Vary and the private-network line.
    // Header names keep the casing shown, so the comparison is byte-exact.
    EXPECT_EQ(out.view(), "Access-Control-Allow-Origin: http://localhost:5173\r\n"
                   "Vary: origin, access-control-request-method, access-control-request-headers\r\n"
                   "access-control-allow-private-network: true\r\n");

    Request foreign{beast_http::verb::get, "/x", 11};
    foreign.set(beast_http::field::origin, "https://evil.example");
    util::LineBuilder out2;
    append_layer_headers(foreign, out2);
    // A refused origin gets no Allow-Origin line; only that absence is checked, not the rest of
    // the output.
    EXPECT_EQ(out2.view().find("Access-Control-Allow-Origin"), std::string::npos);

    Response res;
    res.set("Access-Control-Allow-Private-Network", "false");
    res.set(beast_http::field::vary, "x");
    res.set(beast_http::field::content_type, "y");
    std::vector<bool> owned;
    // Beast iterates fields in insertion order, so the vector lines up with the three set calls.
    // The layer claims the private-network field whatever its value, and Vary, but not
    // Content-Type.
    for (auto const& field : res) owned.push_back(is_layer_header(field));
    EXPECT_EQ(owned, (std::vector<bool>{true, true, false}));
}

// Same content-type table as in extract_test.cpp, with the same accepted and refused forms.
TEST(Extract, JsonContentTypes) {
    struct Case {
        std::string_view value;
        bool json;
    };
    Case const cases[] = {{"application/json", true},
                          {"application/json; charset=utf-8", true},
                          {"Application/JSON", true},
                          {"application/vnd.api+json", true},
                          {"application/+json", false},
                          {"text/json", false},
                          {"text/plain", false},
                          {"application/jsonx", false},
                          {"", false}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(is_json_content_type(c.value), c.json);
    }
}

TEST(Extract, QueryDecoding) {
    // The query holds a repeated key, an empty pair from the doubled ampersand, a key without '=',
    // and broken percent escapes.
    Request req{beast_http::verb::get, "/runs/x?token=a%20b+c&max_bytes=10&&flag&token=z&bad=%FF%2",
                11};
    auto pairs = query_pairs(req);
    // For a repeated key, query_param returns the last value, while query_count counts both
    // occurrences.
    EXPECT_EQ(query_param(pairs, "token"), "z");
    EXPECT_EQ(query_count(pairs, "token"), 2u);
    EXPECT_EQ(query_param(pairs, "max_bytes"), "10");
    // A key with no '=' reads as present with an empty value, unlike a missing key, which yields
    // an empty optional.
    EXPECT_EQ(query_param(pairs, "flag"), "");
    // The %FF escape is replaced and the truncated %2 is kept as written, instead of the whole
    // query failing.
    EXPECT_EQ(query_param(pairs, "bad"), "\xEF\xBF\xBD%2");
    EXPECT_FALSE(query_param(pairs, "missing").has_value());
    // Pairs keep their query order, and '+' decodes to a space just as %20 does, so the first
    // token is "a b c".
    EXPECT_EQ(pairs.front().second, "a b c");
}

// Repeats the BodyReader table: optional fields accept null or absence, while a missing, repeated
// or wrongly typed required field sets the reader's failure.
TEST(Extract, BodyReaderFailures) {
    auto read = [](std::string_view text) {
        auto parsed = util::parse_json(text);
        EXPECT_TRUE(parsed.has_value());
        BodyReader reader(*parsed);
        auto skill = reader.required_string("skill_id");
        auto version = reader.optional_u64("version_number");
        auto slug = reader.optional_string("slug");
        (void)skill, (void)version, (void)slug;
        return reader.failure ? reader.failure->body() : std::string("ok");
    };
    EXPECT_EQ(read(R"({"skill_id":"s"})"), "ok");
    EXPECT_EQ(read(R"({"skill_id":"s","slug":null,"version_number":null})"), "ok");
    EXPECT_EQ(read(R"({})"),
              "Failed to deserialize the JSON body into the target type: missing field `skill_id`");
    EXPECT_EQ(read(R"({"skill_id":"a","skill_id":"b"})"),
              "Failed to deserialize the JSON body into the target type: duplicate field `skill_id`");
    EXPECT_NE(read(R"({"skill_id":1})").find("invalid type: an integer, expected a string"),
              std::string::npos);
    EXPECT_NE(read(R"({"skill_id":"s","version_number":-1})").find("expected u64"),
              std::string::npos);
    EXPECT_NE(read(R"([1])").find("expected a map"), std::string::npos);
}

} // namespace
} // namespace orvantel_helper::http

#include <gtest/gtest.h>

#include "http/extract.hpp"

namespace orvantel_helper::http {
namespace {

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

TEST(Extract, TheTargetsPathAndAuthorityInBothForms) {
    struct Case {
        std::string_view target;
        std::string_view path;
        std::optional<std::string_view> authority;
    };
    Case const cases[] = {
        {"/runs/a?token=x", "/runs/a", std::nullopt},
        {"/", "/", std::nullopt},
        {"http://127.0.0.1:7842/runs/a?token=x", "/runs/a", "127.0.0.1:7842"},
        {"HTTPS://localhost/health", "/health", "localhost"},
        {"http://localhost:7842", "/", "localhost:7842"},
        {"http://localhost?x=/y", "/", "localhost"},
        {"http://", "/", ""},
        {"ftp://localhost/health", "ftp://localhost/health", std::nullopt},
        {"*", "*", std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(target_path(c.target), c.path);
        EXPECT_EQ(target_authority(c.target), c.authority);
    }
}

TEST(Extract, QueryDecoding) {
    Request req{beast_http::verb::get, "/runs/x?token=a%20b+c&max_bytes=10&&flag&token=z&bad=%FF%2",
                11};
    auto pairs = query_pairs(req);
    EXPECT_EQ(query_param(pairs, "token"), "z");
    EXPECT_EQ(query_count(pairs, "token"), 2u);
    EXPECT_EQ(query_param(pairs, "max_bytes"), "10");
    EXPECT_EQ(query_param(pairs, "flag"), "");
    EXPECT_EQ(query_param(pairs, "bad"), "\xEF\xBF\xBD%2");
    EXPECT_FALSE(query_param(pairs, "missing").has_value());
    EXPECT_EQ(pairs.front().second, "a b c");
}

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

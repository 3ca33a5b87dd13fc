/*
 * Checks two request-extraction helpers against tables: is_json_content_type sorts Content-Type
 * values, and BodyReader pulls typed fields from a parsed JSON body and records a failure whose
 * body text is compared. Each row is wrapped in SCOPED_TRACE, so a failed expectation names its
 * input.
 */
#include <gtest/gtest.h>

#include "http/extract.hpp"

namespace orvantel_helper::http {
namespace {

TEST(Extract, JsonContentTypes) {
    struct Case {
        std::string_view value;
        bool json;
    };
    // Accepted are the exact type with or without parameters, in any letter case, and a +json
    // suffix after a non-empty subtype. A bare +json, another top-level type, a longer subtype and
    // the empty string are refused.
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

TEST(Extract, BodyReaderFailures) {
    // Reads the same three fields from every body, so a row fails when any of them is missing,
    // repeated or of the wrong type; the lambda returns "ok" only when no failure was set.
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
    // An explicit null counts the same as an absent optional field.
    EXPECT_EQ(read(R"({"skill_id":"s","slug":null,"version_number":null})"), "ok");
    EXPECT_EQ(read(R"({})"),
              "Failed to deserialize the JSON body into the target type: missing field `skill_id`");
    // A repeated key is reported as a failure, rather than one of its values silently winning.
    EXPECT_EQ(read(R"({"skill_id":"a","skill_id":"b"})"),
              "Failed to deserialize the JSON body into the target type: duplicate field `skill_id`");
    // Type errors are matched by substring only, so extra context in the message does not break
    // these rows.
    EXPECT_NE(read(R"({"skill_id":1})").find("invalid type: an integer, expected a string"),
              std::string::npos);
    EXPECT_NE(read(R"({"skill_id":"s","version_number":-1})").find("expected u64"),
              std::string::npos);
    // A top-level array is refused as a whole, with a message about expecting a map, not about any
    // one field.
    EXPECT_NE(read(R"([1])").find("expected a map"), std::string::npos);
}

} // namespace
} // namespace orvantel_helper::http

#include "util/json.hpp"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/env.hpp"

namespace orvantel_helper::util {
namespace {

TEST(Json, DepthIsBounded) {
    auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    EXPECT_TRUE(parse_json(nested(128)).has_value());
    auto too_deep = parse_json(nested(129));
    ASSERT_FALSE(too_deep.has_value());
    EXPECT_FALSE(parse_json(nested(100000)).has_value());
    EXPECT_FALSE(parse_json(std::string(100000, '{')).has_value());
}

TEST(Json, RepeatedTopLevelKeysAndTrailingText) {
    auto parsed = parse_json(R"({"a":1,"b":{"a":2,"a":3},"a":4})");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->repeated_keys, std::set<std::string>{"a"});
    EXPECT_EQ(parsed->value["a"], 4);
    EXPECT_FALSE(parse_json(R"({"a":1} x)").has_value());
    EXPECT_FALSE(parse_json("").has_value());
    EXPECT_TRUE(parse_json(" {} \n").has_value());
}

TEST(Json, DumpReplacesInvalidUtf8) {
    EXPECT_EQ(dump_compact(nlohmann::json{{"b", 1}, {"a", "x\xFFy"}}),
              "{\"a\":\"x\xEF\xBF\xBDy\",\"b\":1}");
}

// The string writer against dump_compact of the lossy text, with each byte that needs care at
// every position of the first 40, so it falls inside, at the start and at the end of the
// sixteen-byte blocks the writer scans, and in the byte-by-byte rest.
TEST(Json, StringWriterMatchesDumpWhereverTheSpecialByteFalls) {
    std::vector<std::string> const specials = {"\"",         "\\",         "\n",
                                               std::string(1, '\0'), "\x1F",       "\x7F",
                                               "\xC3\xA9",   "\xE2\x80\xA8", "\xF0\x9F\x98\x80",
                                               "\xFF",       "\xE2\x82",    "\x80"};
    for (auto const& special : specials) {
        for (std::size_t at = 0; at < 40; ++at) {
            for (std::size_t after : {0, 1, 15, 16, 17}) {
                auto text = std::string(at, 'a') + special + std::string(after, 'b');
                SCOPED_TRACE(testing::PrintToString(text));
                std::string out = "x";
                append_json_string(out, text);
                EXPECT_EQ(out, "x" + dump_compact(nlohmann::json(utf8_lossy(text))));
            }
        }
    }
}

} // namespace
} // namespace orvantel_helper::util

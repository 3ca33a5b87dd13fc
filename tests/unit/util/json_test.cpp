#include "util/json.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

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

} // namespace
} // namespace orvantel_helper::util

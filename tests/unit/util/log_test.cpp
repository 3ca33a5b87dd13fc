#include <chrono>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "util/log.hpp"

namespace orvantel_helper::log {
namespace {

TEST(LogFilter, DirectivesDecideByMostSpecificTarget) {
    auto d = parse_directives("warn,orvantel_helper::routes=debug,orvantel_helper::routes::runs=off");
    ASSERT_TRUE(d.has_value());
    EXPECT_TRUE(allows(*d, Level::Warn, "orvantel_helper"));
    EXPECT_FALSE(allows(*d, Level::Info, "orvantel_helper"));
    EXPECT_TRUE(allows(*d, Level::Debug, "orvantel_helper::routes::pairing"));
    EXPECT_FALSE(allows(*d, Level::Trace, "orvantel_helper::routes::pairing"));
    EXPECT_FALSE(allows(*d, Level::Error, "orvantel_helper::routes::runs"));

    auto bare_target = parse_directives("orvantel_helper::state");
    ASSERT_TRUE(bare_target.has_value());
    EXPECT_TRUE(allows(*bare_target, Level::Trace, "orvantel_helper::state"));
    EXPECT_FALSE(allows(*bare_target, Level::Error, "orvantel_helper"));

    auto debug = parse_directives("DEBUG");
    ASSERT_TRUE(debug.has_value());
    EXPECT_TRUE(allows(*debug, Level::Debug, "orvantel_helper::routes::runs"));
}

TEST(LogFilter, InvalidListsAreRefused) {
    for (auto text : {"orvantel_helper=loud", "info,=debug", "a b", "", " , ", "x=debug=info"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_directives(text).has_value());
    }
}

TEST(LogFormat, TextLine) {
    auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1738314902)) +
             std::chrono::microseconds(123456);
    EXPECT_EQ(format_text_line(t, Level::Info, "orvantel_helper", "[helper] hi", false),
              "2025-01-31T09:15:02.123456Z  INFO orvantel_helper: [helper] hi");
    EXPECT_EQ(format_text_line(t, Level::Error, "orvantel_helper::x", "m", false),
              "2025-01-31T09:15:02.123456Z ERROR orvantel_helper::x: m");
    auto colored = format_text_line(t, Level::Warn, "orvantel_helper", "m", true);
    EXPECT_NE(colored.find("\x1b["), std::string::npos);
    EXPECT_NE(colored.find(" WARN"), std::string::npos);
}

TEST(LogFormat, JsonLineKeysInOrder) {
    auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1738314902));
    EXPECT_EQ(format_json_line(t, Level::Warn, "orvantel_helper::routes", "a \"q\"\xFF"),
              R"({"timestamp":"2025-01-31T09:15:02.000000Z","level":"WARN","fields":{"message":"a \"q\")"
              "\xEF\xBF\xBD"
              R"("},"target":"orvantel_helper::routes"})");
}

} // namespace
} // namespace orvantel_helper::log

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

// Where the line holds a raw C0 control, DEL or C1 control (as UTF-8), or npos.
std::size_t first_raw_control(std::string_view line) {
    for (std::size_t i = 0; i < line.size(); ++i) {
        auto b = static_cast<unsigned char>(line[i]);
        if (b < 0x20 || b == 0x7F) return i;
        if (b == 0xC2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) < 0xA0)
            return i;
    }
    return std::string_view::npos;
}

// No raw control character from a message reaches a line: C0 (tab included) and DEL as \xNN, C1
// code points as \u{NN} in text lines; JSON lines escape DEL and C1 as \u007f–\u009f beside the
// controls JSON itself escapes. Other characters stay as they are; ill-formed UTF-8 becomes
// U+FFFD in both.
TEST(LogFormat, ControlCharactersOfTheMessageAreEscaped) {
    struct Case {
        std::string_view message;
        std::string_view text;
        std::string_view json; // the message as the JSON line writes it; none for ill-formed UTF-8
    };
    Case const cases[] = {
        {"plain ascii ~!", "plain ascii ~!", "plain ascii ~!"},
        {"a\nb\r\n", "a\\x0ab\\x0d\\x0a", "a\\nb\\r\\n"},
        {"\ttab", "\\x09tab", "\\ttab"},
        {std::string_view("nul\0x", 5), "nul\\x00x", "nul\\u0000x"},
        {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m", "\\u001b[31mred\\u001b[0m"},
        {"del\x7f", "del\\x7f", "del\\u007f"},
        {"c1 \xC2\x80 \xC2\x85 \xC2\x9B \xC2\x9F", "c1 \\u{80} \\u{85} \\u{9b} \\u{9f}",
         "c1 \\u0080 \\u0085 \\u009b \\u009f"},
        // Bytes 0x80–0x9F inside other characters, and characters just past C1, are kept.
        {"\xC2\xA0nbsp \xC3\xA9 \xE2\x80\xA6 \xE2\x80\xA8 \xF0\x9F\x98\x80 \xC4\x80",
         "\xC2\xA0nbsp \xC3\xA9 \xE2\x80\xA6 \xE2\x80\xA8 \xF0\x9F\x98\x80 \xC4\x80",
         "\xC2\xA0nbsp \xC3\xA9 \xE2\x80\xA6 \xE2\x80\xA8 \xF0\x9F\x98\x80 \xC4\x80"},
        // Ill-formed: a lone continuation byte (not a C1 control), a truncated sequence, a lone
        // lead byte before a newline, an overlong encoding of ESC.
        {"x\x85y \xE2\x80 \xC2\n \xC0\x9B",
         "x\xEF\xBF\xBDy \xEF\xBF\xBD \xEF\xBF\xBD\\x0a \xEF\xBF\xBD\xEF\xBF\xBD", {}},
        {"back\\slash \"q\"", "back\\slash \"q\"", "back\\\\slash \\\"q\\\""},
        // A long clean run and a control just past a word boundary.
        {"0123456789abcdef0123456789abcdef\x01", "0123456789abcdef0123456789abcdef\\x01",
         "0123456789abcdef0123456789abcdef\\u0001"},
    };
    auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1738314902));
    std::string const text_prefix = "2025-01-31T09:15:02.000000Z  WARN orvantel_helper: ";
    for (auto const& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(format_text_line(t, Level::Warn, "orvantel_helper", c.message, false),
                  text_prefix + std::string(c.text));
        // Clean text is exactly the text that escaping leaves as it was.
        EXPECT_EQ(is_clean_text(c.message), c.text == c.message);
        auto json = format_json_line(t, Level::Warn, "orvantel_helper", c.message);
        EXPECT_EQ(first_raw_control(json), std::string::npos) << json;
        // Still JSON; a well-formed message reads back as it was.
        auto back = nlohmann::json::parse(json);
        if (c.json.data() != nullptr) {
            auto field = R"("message":")" + std::string(c.json) + R"("})";
            EXPECT_NE(json.find(field), std::string::npos) << json;
            EXPECT_EQ(back["fields"]["message"].get<std::string>(), c.message);
        }
    }
}

// The colours are the logger's own and stay; the same codes inside a message do not.
TEST(LogFormat, ColoursStayAroundAnEscapedMessage) {
    auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1738314902));
    auto line = format_text_line(t, Level::Error, "orvantel_helper", "x\x1b[2Jy", true);
    EXPECT_EQ(line, "\x1b[2m2025-01-31T09:15:02.000000Z\x1b[0m \x1b[31mERROR\x1b[0m "
                    "\x1b[2morvantel_helper:\x1b[0m x\\x1b[2Jy");
}

} // namespace
} // namespace orvantel_helper::log

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/json_relay.hpp"

namespace orvantel_helper::util {
namespace {

std::optional<std::string> fast(std::string text, InvalidUtf8 invalid) {
    std::string const before = text;
    if (!relay_json(text, invalid)) {
        EXPECT_EQ(text, before) << "a refused text must be left as it was";
        return std::nullopt;
    }
    return text;
}

std::optional<std::string> plain(std::string text, InvalidUtf8 invalid) {
    if (!relay_json_plain(text, invalid)) return std::nullopt;
    return text;
}

// An object of `count` members in descending key order, then the first key again: sorting
// must keep the last value of a duplicate at its key's place (short objects are sorted in place,
// longer ones with a buffer).
std::string reversed_members(int count) {
    std::string out = "{";
    for (int i = count - 1; i >= 0; --i) out += "\"k" + std::to_string(100 + i) + "\": " + std::to_string(i) + ", ";
    return out + "\"k" + std::to_string(100 + count - 1) + "\": \"last\"}";
}

std::string nested(std::size_t depth) {
    std::string out;
    for (std::size_t i = 0; i < depth; ++i) out += i % 2 ? "[" : "{\"k\":";
    out += "1";
    for (std::size_t i = depth; i-- > 0;) out += i % 2 ? "]" : "}";
    return out;
}

// Every text goes through the fast way and the plain way (parse, then write), under both UTF-8
// rules, and the two must agree byte for byte, refusals included; the check that builds nothing
// gives the parser's verdict. `expected` pins the answer
// for the rows where the plain way's output is worth stating.
TEST(JsonRelay, WritesWhatParsingAndWritingWould) {
    struct Case {
        std::string text;
        std::optional<std::string> expected; // under Replace; "" for "not checked here"
    };
    std::string const none = "\x01"; // marks a row whose verdict is "not JSON"
    std::vector<Case> const cases = {
        // Already compact and sorted, and not.
        {R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})", R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})"},
        {" {\"b\" : 1 ,\t\"a\":\n[ 1 , 2 ]\r} ", R"({"a":[1,2],"b":1})"},
        {"[]", "[]"}, {"{}", "{}"}, {"[ ]", "[]"}, {"{ }", "{}"}, {"\"\"", "\"\""},
        // Duplicate keys: the last value, at the key's place; nested objects too.
        {R"({"b":1,"a":2,"b":3})", R"({"a":2,"b":3})"},
        {R"({"a":{"y":1,"x":2,"y":{"z":0}},"a":[{"q":1,"p":2}]})", R"({"a":[{"p":2,"q":1}]})"},
        {R"({"a":1,"a":1})", R"({"a":1})"},
        {reversed_members(3), R"({"k100":0,"k101":1,"k102":"last"})"},
        {reversed_members(16), ""}, {reversed_members(17), ""}, {reversed_members(40), ""},
        {"[" + reversed_members(3) + "," + reversed_members(20) + "]", ""},
        // Keys in byte order, escaped keys by the characters they stand for.
        {R"({"z":1,"é":2,"A":3,"":4})", R"({"":4,"A":3,"z":1,"é":2})"},
        {R"({"A":1,"\u001f":2})", R"({"\u001f":2,"A":1})"},
        {R"({"\u0041":1,"A":2})", R"({"A":2})"},
        {R"({"a\u0000b":1,"a":2})", R"({"a":2,"a\u0000b":1})"},
        // Numbers of every form.
        {"0", "0"}, {"-0", "0"}, {"-0.0", "-0.0"}, {"0.0", "0.0"}, {"1.0", "1.0"},
        {"1.50", "1.5"}, {"1.500", "1.5"}, {"-12.000", "-12.0"}, {"0.001", "0.001"},
        {"123456789012.125", "123456789012.125"}, {"1234567890123.5", "1234567890123.5"},
        {"0.1234", "0.1234"}, {"1e5", "100000.0"}, {"1E+5", "100000.0"}, {"1e-7", "1e-07"},
        {"1.5e300", "1.5e+300"}, {"-1e-999", "-0.0"}, {"123.456e2", "12345.6"},
        {"9007199254740993", "9007199254740993"},
        {"18446744073709551615", "18446744073709551615"},
        {"18446744073709551616", "1.8446744073709552e+19"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"-9223372036854775809", "-9.223372036854776e+18"},
        {"123456789012345678901234567890", "1.2345678901234568e+29"},
        {"1.7976931348623157e308", "1.7976931348623157e+308"}, {"5e-324", "5e-324"},
        {"[0.1,0.2,1e1,-5,2.50]", "[0.1,0.2,10.0,-5,2.5]"},
        {"1e999", none}, {"-1e400", none}, {"01", none}, {"1.", none}, {".5", none}, {"-", none},
        {"+1", none}, {"1e", none}, {"1e+", none}, {"--1", none}, {"1.e5", none}, {"0x10", none},
        // Escapes.
        {R"("a\/b")", R"("a/b")"}, {R"("\u00e9\u00E9")", "\"\xC3\xA9\xC3\xA9\""},
        {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""}, {R"("\uD83D\uDE00")", "\"\xF0\x9F\x98\x80\""},
        {R"("\u001f\u001F\u0008\b\u000a\u0022\u005c\u0000\u007f")",
         "\"\\u001f\\u001f\\b\\b\\n\\\"\\\\\\u0000\x7F\""},
        {R"("\"\\\b\f\n\r\t")", R"("\"\\\b\f\n\r\t")"},
        {R"("\ud83d")", none}, {R"("\ud83dx")", none}, {R"("\ud83d\u0041")", none},
        {R"("\ude00")", none}, {R"("\x")", none}, {R"("\u12")", none}, {R"("\u12g4")", none},
        {"\"\\", none}, {"\"abc", none},
        // Characters as they stand: DEL, U+2028, non-ASCII.
        {"\"\x7F\xE2\x80\xA8\xC3\xA9\"", "\"\x7F\xE2\x80\xA8\xC3\xA9\""},
        {"\"tab\there\"", none}, {std::string("\"nul\0\"", 6), none},
        // Invalid UTF-8: U+FFFD inside strings when replacing; never JSON outside them.
        {"\"\xff\"", "\"\xEF\xBF\xBD\""},
        {"{\"k\xC3\":\"\xE2\x82\"}", "{\"k\xEF\xBF\xBD\":\"\xEF\xBF\xBD\"}"},
        {"\"\xC0\xAF\xED\xA0\x80\xF4\x90\x80\x80\"", ""},
        {"\"\xF0\x9F\x98\"", "\"\xEF\xBF\xBD\""},
        {"\"\xE2\\n\"", "\"\xEF\xBF\xBD\\n\""},
        {"[1,\xff]", none}, {"\xff", none},
        // Byte order mark, literals, what surrounds the value.
        {"\xEF\xBB\xBF{\"a\":1}", R"({"a":1})"}, {"\xEF\xBB{}", none}, {"{}\xEF\xBB\xBF", none},
        {"true", "true"}, {"tru", none}, {"truex", none}, {"nul", none}, {"[true false]", none},
        {"", none}, {"  ", none}, {"{} {}", none}, {"{},", none}, {"[1,]", none}, {"{\"a\"}", none},
        {"{\"a\":1,}", none}, {"{,}", none}, {"{1:2}", none}, {"[1 2]", none}, {"<html>", none},
        {"{\"a\":1}x", none}, {std::string("2\0x\0", 4), "2"}, {std::string("[1] \0]", 6), "[1]"},
        {std::string("[1,\0]", 5), none}, {std::string("\0", 1), none}, {"]", none}, {"[", none}, {"{\"a\":", none},
        // Nesting: 128 containers deep is read, 129 is not.
        {nested(128), ""}, {nested(129), none},
        {std::string(128, '[') + std::string(128, ']'), ""},
        {std::string(129, '[') + std::string(129, ']'), none},
        // Long strings cross the sixteen-byte steps at every offset.
        {"\"" + std::string(40, 'x') + "\\/" + std::string(17, 'y') + "\xE9" + "\"", ""},
        {"[\"" + std::string(31, 'a') + "\",\"" + std::string(15, 'b') + "\\u00e9\"]", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.text.substr(0, 80)));
        for (auto invalid : {InvalidUtf8::Replace, InvalidUtf8::Refuse}) {
            SCOPED_TRACE(invalid == InvalidUtf8::Replace ? "replace" : "refuse");
            auto const want = plain(c.text, invalid);
            EXPECT_EQ(fast(c.text, invalid), want);
            EXPECT_EQ(relay_json_copy(c.text, invalid), want);
            if (invalid == InvalidUtf8::Refuse) {
                EXPECT_EQ(is_json(c.text), want.has_value());
            }
            if (invalid != InvalidUtf8::Replace || c.expected == "") continue;
            if (c.expected == none) {
                EXPECT_EQ(want, std::nullopt);
            } else {
                EXPECT_EQ(want, c.expected);
            }
        }
    }
}

// An answer already in the output form is passed through: the same buffer, not a copy.
TEST(JsonRelay, PassesTheOutputFormThroughWithoutACopy) {
    std::string text = R"({"height":1080,"image":")" + std::string(1 << 20, 'Q') +
                       R"(","scale":1.5,"width":1920})";
    auto const* data = text.data();
    auto const before = text;
    ASSERT_TRUE(relay_json(text, InvalidUtf8::Replace));
    EXPECT_EQ(text.data(), data);
    EXPECT_EQ(text, before);

    std::string spaced = R"({"width": 1920, "image": ")" + std::string(1 << 20, 'Q') + R"("})";
    ASSERT_TRUE(relay_json(spaced, InvalidUtf8::Replace));
    EXPECT_EQ(spaced, R"({"image":")" + std::string(1 << 20, 'Q') + R"(","width":1920})");
}

} // namespace
} // namespace orvantel_helper::util

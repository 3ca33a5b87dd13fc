#include "util/text.hpp"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace orvantel_helper::util {
namespace {

// Every White_Space character once, as UTF-8.
constexpr std::string_view all_white_space =
    "\t\n\v\f\r \xc2\x85\xc2\xa0\xe1\x9a\x80"
    "\xe2\x80\x80\xe2\x80\x81\xe2\x80\x82\xe2\x80\x83\xe2\x80\x84\xe2\x80\x85\xe2\x80\x86"
    "\xe2\x80\x87\xe2\x80\x88\xe2\x80\x89\xe2\x80\x8a\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaf"
    "\xe2\x81\x9f\xe3\x80\x80";

TEST(WhiteSpace, TrimBlankAndInnerFollowTheUnicodeProperty) {
    struct Case {
        std::string text;
        std::string_view trimmed;
        bool blank, has_space;
    };
    std::string const around = std::string(all_white_space) + "a b" + std::string(all_white_space);
    Case const cases[] = {
        {"", "", true, false},
        {" \t\r\n", "", true, true},
        {std::string(all_white_space), "", true, true},
        {"\u00a0\u2003\u3000", "", true, true},
        {around, "a b", false, true},
        {" a ", "a", false, true},
        {"a", "a", false, false},
        // Look-alikes that are not White_Space: zero-width space, U+2060, U+FEFF, U+180E.
        {"\u200b", "\u200b", false, false},
        {"\u2060x\ufeff", "\u2060x\ufeff", false, false},
        {"\u180e", "\u180e", false, false},
        // Ill-formed bytes are never white space, not even the tail bytes of U+0085 and U+00A0
        // on their own, or a sequence cut short.
        {"\xff", "\xff", false, false},
        {"\x85\xa0", "\x85\xa0", false, false},
        {" \xc2", "\xc2", false, true},
        {"\xe2\x80 ", "\xe2\x80", false, true},
        {"\xe3\x80\x80\xe2", "\xe2", false, true},
        // The last character is found by stepping back over continuation bytes.
        {"x\xe2\x80\x80", "x", false, true},
        {"x\xe2\x82\xac", "x\xe2\x82\xac", false, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.text));
        EXPECT_EQ(trim_white_space(c.text), c.trimmed);
        EXPECT_EQ(is_blank(c.text), c.blank);
        EXPECT_EQ(has_white_space(c.text), c.has_space);
    }
}

TEST(AsciiCase, OnlyAsciiLettersFold) {
    struct Case {
        std::string_view a, b;
        bool equal;
    };
    constexpr Case cases[] = {
        {"localhost", "LOCALHOST", true},
        {"Application", "application", true},
        {"", "", true},
        {"json", "jso", false},
        {"@[\\", "`{|", false}, // 0x20 apart like the letters, and still not the same
        {"\xc3\x89", "\xc3\xa9", false}, // É and é differ: only ASCII folds
        {"a-b", "A_B", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
        EXPECT_EQ(equals_ignoring_ascii_case(c.a, c.b), c.equal);
        EXPECT_EQ(equals_ignoring_ascii_case(c.b, c.a), c.equal);
    }
}

TEST(ConstantTimeEqual, EqualOnlyWhenEveryByteAndTheLengthMatch) {
    struct Case {
        std::string a, b;
        bool equal;
    };
    Case const cases[] = {
        {"", "", true},
        {"token", "token", true},
        {"token", "tokeN", false},
        {"Token", "token", false},
        {"token", "token ", false},
        {"token", "toke", false},
        {std::string("a\0b", 3), std::string("a\0c", 3), false},
        {std::string("a\0b", 3), "a", false},
        {"\xff\x80", "\xff\x80", true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.a) + " / " + ::testing::PrintToString(c.b));
        EXPECT_EQ(constant_time_equal(c.a, c.b), c.equal);
    }
}

TEST(OsErrorText, MessageThenNumber) {
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(os_error_text(EISDIR), "Is a directory (os error 21)");
    EXPECT_EQ(os_error_text(std::error_code(EACCES, std::system_category())),
              "Permission denied (os error 13)");
    EXPECT_EQ(os_error_text(std::make_error_code(std::errc::file_exists)),
              "File exists (os error 17)");
}

TEST(ReplaceAll, LeftToRightWithoutOverlaps) {
    struct Case {
        std::string_view text, from, to, out;
    };
    constexpr Case cases[] = {
        {R"(a\b"c)", "\\", "\\\\", R"(a\\b"c)"},
        {"aaa", "aa", "b", "ba"},
        {"abc", "", "x", "abc"},
        {"", "a", "b", ""},
        {"xax", "a", "", "xx"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(replace_all(c.text, c.from, c.to), c.out);
    }
}

// A quoted text is cut at the limit, backed up to the start of the character the cut falls in,
// and marked; the cut never backs up more than a character's length, even into ill-formed bytes.
TEST(QuoteForLog, CutsAtTheLimitOnACharacterBoundary) {
    std::string const a1023(1023, 'a'), a1022(1022, 'a'), a1021(1021, 'a');
    std::string const ellipsis = "\xE2\x80\xA6";
    struct Case {
        std::string name, text, quoted;
    };
    Case const cases[] = {
        {"short", "cloud said no", "cloud said no"},
        {"empty", "", ""},
        {"exactly the limit", a1023 + "b", a1023 + "b"},
        {"one byte over", a1023 + "bc", a1023 + "b" + ellipsis},
        {"two-byte character across the limit", a1023 + "\xC3\xA9z", a1023 + ellipsis},
        {"two-byte character ending at the limit", a1022 + "\xC3\xA9z",
         a1022 + "\xC3\xA9" + ellipsis},
        {"four-byte character across the limit", a1021 + "\xF0\x9F\x98\x80", a1021 + ellipsis},
        {"continuation bytes only", std::string(2000, '\x80'),
         std::string(1021, '\x80') + ellipsis},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(quote_for_log(c.text), c.quoted);
    }
    EXPECT_EQ(quote_for_log("abcdef", 3), "abc" + ellipsis);
}

} // namespace
} // namespace orvantel_helper::util

#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

// Small text helpers every layer uses. Pure functions; safe from any thread.
namespace orvantel_helper::util {

// White space is the Unicode White_Space property: ASCII blanks and controls 0x09–0x0D, U+0085,
// U+00A0, U+1680, U+2000–U+200A, U+2028, U+2029, U+202F, U+205F, U+3000, as UTF-8. A byte that is
// not part of a well-formed sequence is never white space.

// The text without white space at either end.
std::string_view trim_white_space(std::string_view text);

// True when the text is empty or made only of white space.
bool is_blank(std::string_view text);

// True when any character of the text is white space.
bool has_white_space(std::string_view text);

// The text without spaces and tabs at either end: HTTP's optional white space around a field
// value or a list element.
std::string_view trim_blanks(std::string_view text);

// True when the text is one or more ASCII digits and nothing else. Inline: the Host check reads
// a port and four octets on every request.
inline bool is_ascii_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// The value of a text of ASCII digits alone (leading zeros allowed), or nothing when the text is
// empty, holds anything else, or names a number above `max`.
inline std::optional<std::uint64_t>
parse_decimal(std::string_view digits,
              std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) {
    if (!is_ascii_digits(digits)) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        auto const digit = static_cast<std::uint64_t>(c - '0');
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// The value of one hexadecimal digit (either case), or -1.
int hex_digit_value(char c);

// True when both texts are equal once ASCII letters are folded to lower case; other bytes must
// match exactly.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// True when both texts are equal. Texts of equal length are compared in full whatever the first
// difference, so the time taken tells nothing about a secret; the length itself is not hidden.
bool constant_time_equal(std::string_view a, std::string_view b);

// The operating system's text for an error number, as callers report it:
// "Permission denied (os error 13)".
std::string os_error_text(int code);
std::string os_error_text(std::error_code ec);

// How much of a peer's text (an error answer's body) a log line quotes.
inline constexpr std::size_t log_quote_limit = 1024;

// A peer's text as a log line quotes it: whole when it fits in `limit` bytes, else its first
// `limit` bytes cut back to the start of the character the limit falls in, followed by "…". The
// logger escapes what it holds afterwards.
std::string quote_for_log(std::string_view text, std::size_t limit = log_quote_limit);

// Replaces every occurrence of `from`, scanning left to right without overlaps.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

} // namespace orvantel_helper::util

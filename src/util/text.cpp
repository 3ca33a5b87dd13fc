#include "util/text.hpp"

#include <fmt/format.h>

namespace orvantel_helper::util {

namespace {

// The length of the white-space character that starts at `pos`, or 0 when none does. Every byte
// it matches first is an ASCII byte or a lead byte, so a match is never the inside of another
// character.
std::size_t white_space_at(std::string_view s, std::size_t pos) {
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(pos);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (c == 0xC2 && pos + 1 < s.size() && (b(pos + 1) == 0x85 || b(pos + 1) == 0xA0)) return 2;
    if (pos + 2 >= s.size()) return 0;
    unsigned char d = b(pos + 1), e = b(pos + 2);
    if (c == 0xE1 && d == 0x9A && e == 0x80) return 3;
    if (c == 0xE2 && d == 0x80 && ((e >= 0x80 && e <= 0x8A) || e == 0xA8 || e == 0xA9 || e == 0xAF))
        return 3;
    if (c == 0xE2 && d == 0x81 && e == 0x9F) return 3;
    if (c == 0xE3 && d == 0x80 && e == 0x80) return 3;
    return 0;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

} // namespace

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string_view trim_white_space(std::string_view text) {
    while (!text.empty()) {
        std::size_t len = white_space_at(text, 0);
        if (len == 0) break;
        text.remove_prefix(len);
    }
    while (!text.empty()) {
        // Step back to the first byte of the last character, then test that character whole.
        std::size_t start = text.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        std::size_t len = white_space_at(text, start);
        if (len == 0 || start + len != text.size()) break;
        text.remove_suffix(len);
    }
    return text;
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

bool has_white_space(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i)
        if (white_space_at(text, i) != 0) return true;
    return false;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::string os_error_text(int code) {
    return os_error_text(std::error_code(code, std::generic_category()));
}

std::string os_error_text(std::error_code ec) {
    return fmt::format("{} (os error {})", ec.message(), ec.value());
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    if (from.empty()) return std::string(text);
    for (;;) {
        auto at = text.find(from);
        if (at == std::string_view::npos) break;
        out.append(text.substr(0, at));
        out.append(to);
        text.remove_prefix(at + from.size());
    }
    out.append(text);
    return out;
}

std::string quote_for_log(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    // A continuation byte at the cut means the cut falls inside a character: back up to its first
    // byte, at most three bytes, the longest a character can reach past it.
    std::size_t n = limit;
    auto continues = [&](std::size_t i) {
        return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
    };
    for (int i = 0; i < 3 && n > 0 && continues(n); ++i) --n;
    std::string out(text.substr(0, n));
    out += "\u2026";
    return out;
}

} // namespace orvantel_helper::util

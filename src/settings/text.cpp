/*
 * Provides UTF-8-aware trimming and literal substring replacement. trim_white_space strips whole
 * White_Space characters from the front one at a time, then from the back by stepping to each last
 * character's lead byte. white_space_at tests single-byte, two-byte and three-byte encodings.
 * replace_all copies the text between matches into a new string.
 */
#include "settings/text.hpp"

namespace orvantel_helper::settings {

namespace {

// The length of the White_Space character that starts at `pos`, or 0 when none does.
std::size_t white_space_at(std::string_view s, std::size_t pos) {
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(pos);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    // The two-byte White_Space characters, U+0085 and U+00A0, both start with C2.
    if (c == 0xC2 && pos + 1 < s.size() && (b(pos + 1) == 0x85 || b(pos + 1) == 0xA0)) return 2;
    // Three-byte forms need two bytes after pos: with size 3, pos 0 passes and pos 1 returns 0.
    if (pos + 2 >= s.size()) return 0;
    unsigned char d = b(pos + 1), e = b(pos + 2);
    if (c == 0xE1 && d == 0x9A && e == 0x80) return 3;
    if (c == 0xE2 && d == 0x80 && ((e >= 0x80 && e <= 0x8A) || e == 0xA8 || e == 0xA9 || e == 0xAF))
        return 3;
    if (c == 0xE2 && d == 0x81 && e == 0x9F) return 3;
    if (c == 0xE3 && d == 0x80 && e == 0x80) return 3;
    return 0;
}

} // namespace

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
        // The character must end exactly at the text's end: "a\xC2\xA0" backs up to index 1, gets
        // length 2, and 1+2 equals 3, so it is removed.
        if (len == 0 || start + len != text.size()) break;
        text.remove_suffix(len);
    }
    return text;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    // An empty pattern would match at offset 0 forever, so the text comes back unchanged.
    if (from.empty()) return std::string(text);
    for (;;) {
        auto at = text.find(from);
        if (at == std::string_view::npos) break;
        out.append(text.substr(0, at));
        out.append(to);
        // Resumes after the match, so replacements are never rescanned: "aaa" with "aa"→"b" gives
        // "ba".
        text.remove_prefix(at + from.size());
    }
    out.append(text);
    return out;
}

} // namespace orvantel_helper::settings

#include "settings/auth.hpp"

#include <fstream>
#include <iterator>

#include "settings/paths.hpp"
#include "util/env.hpp"

namespace orvantel_helper::settings {

namespace {

bool is_unicode_space(std::string_view s, std::size_t pos, std::size_t& len) {
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(pos);
    len = 1;
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return true;
    // Multi-byte White_Space: U+0085, U+00A0, U+1680, U+2000–U+200A, U+2028, U+2029, U+202F,
    // U+205F, U+3000.
    if (c == 0xC2 && pos + 1 < s.size() && (b(pos + 1) == 0x85 || b(pos + 1) == 0xA0)) {
        len = 2;
        return true;
    }
    if (pos + 2 >= s.size()) return false;
    unsigned char d = b(pos + 1), e = b(pos + 2);
    len = 3;
    if (c == 0xE1 && d == 0x9A && e == 0x80) return true;
    if (c == 0xE2 && d == 0x80 && ((e >= 0x80 && e <= 0x8A) || e == 0xA8 || e == 0xA9 || e == 0xAF))
        return true;
    if (c == 0xE2 && d == 0x81 && e == 0x9F) return true;
    if (c == 0xE3 && d == 0x80 && e == 0x80) return true;
    return false;
}

std::optional<std::string> read_token_file(std::filesystem::path const& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || !util::is_valid_utf8(text)) return std::nullopt;
    std::string_view view = text;
    std::size_t len = 0;
    while (!view.empty() && is_unicode_space(view, 0, len)) view.remove_prefix(len);
    // Trailing white space: walk back to the start of the last character and test it.
    while (!view.empty()) {
        std::size_t start = view.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(view[start]) & 0xC0) == 0x80) --start;
        if (!is_unicode_space(view, start, len) || start + len != view.size()) break;
        view.remove_suffix(len);
    }
    if (view.empty()) return std::nullopt;
    return std::string(view);
}

} // namespace

std::optional<std::string> read_token() { return read_token_file(secrets_token()); }

std::optional<std::string> read_ai_gateway_token() { return read_token_file(ai_gateway_token()); }

} // namespace orvantel_helper::settings

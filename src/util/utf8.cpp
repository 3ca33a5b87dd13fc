/*
 * Classifies UTF-8 sequences by hand, checking the allowed byte range for each position.
 * utf8_sequence is the only decoder here. is_valid_utf8 walks the text with it and stops at the
 * first failure. utf8_lossy uses its `bad` length to replace each ill-formed run with a single
 * U+FFFD and then carries on.
 */
#include "util/utf8.hpp"

#include <cstdint>

namespace orvantel_helper::util {

std::size_t utf8_sequence(std::string_view s, std::size_t& bad) {
    auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
    std::uint8_t c = b(0);
    bad = 1;
    if (c < 0x80) return 1;
    std::size_t need = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        // Narrowing the second byte's range rejects overlong forms after E0 and F0, UTF-16
        // surrogates after ED, and values above U+10FFFF after F4.
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t i = 1; i <= need; ++i) {
        if (i >= s.size()) return 0;
        std::uint8_t x = b(i);
        std::uint8_t l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
        if (x < l || x > h) return 0;
        // `bad` counts the bytes accepted so far. For E2 82 41 it stops at 2, so the lossy copy
        // replaces E2 82 and then reads the 41 normally.
        bad = i + 1;
    }
    return need + 1;
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t bad = 0;
    while (!bytes.empty()) {
        std::size_t n = utf8_sequence(bytes, bad);
        if (n == 0) return false;
        bytes.remove_prefix(n);
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t bad = 0;
    while (!bytes.empty()) {
        std::size_t n = utf8_sequence(bytes, bad);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            bytes.remove_prefix(bad);
        } else {
            out.append(bytes.substr(0, n));
            bytes.remove_prefix(n);
        }
    }
    return out;
}

} // namespace orvantel_helper::util

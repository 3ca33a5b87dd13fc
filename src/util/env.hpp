#pragma once

#include <cstddef>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace orvantel_helper::util {

// The raw bytes of an environment variable, or nothing when it is unset. Read afresh every call.
inline std::optional<std::string> env_raw(char const* name) {
    char const* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// An environment variable that must be valid UTF-8 text; nothing when unset or not valid text.
std::optional<std::string> env_text(char const* name);

// Length of the well-formed UTF-8 sequence at the start of s (not empty), or 0 when it is
// ill-formed. On an ill-formed sequence `bad` receives the length of its maximal subpart (at
// least 1).
std::size_t utf8_sequence(std::string_view s, std::size_t& bad);

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Replaces every ill-formed UTF-8 sequence with U+FFFD (maximal subparts, as the Unicode standard
// recommends), so the text can be written as JSON.
std::string utf8_lossy(std::string_view bytes);

} // namespace orvantel_helper::util

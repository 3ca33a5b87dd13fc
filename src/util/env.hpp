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

} // namespace orvantel_helper::util

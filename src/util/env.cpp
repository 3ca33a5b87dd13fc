/*
 * Reads an environment variable through env_raw, keeping it only when its bytes are valid UTF-8.
 */
#include "util/env.hpp"

#include "util/utf8.hpp"

namespace orvantel_helper::util {

std::optional<std::string> env_text(char const* name) {
    auto value = env_raw(name);
    // Unset and invalid values both give nullopt, so callers cannot tell them apart.
    if (!value || !is_valid_utf8(*value)) return std::nullopt;
    return value;
}

} // namespace orvantel_helper::util

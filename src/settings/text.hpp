#pragma once

#include <string>
#include <string_view>

// Text helpers shared by the token files and the settings file.
namespace orvantel_helper::settings {

// Removes Unicode White_Space (ASCII blanks and controls 0x09–0x0D, U+0085, U+00A0, U+1680,
// U+2000–U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) from both ends of UTF-8 text.
std::string_view trim_white_space(std::string_view text);

// Replaces every occurrence of `from`, scanning left to right without overlaps.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

} // namespace orvantel_helper::settings

#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// UTF-8 checks and repair, for text that comes from peers, files and the environment. Pure
// functions; safe from any thread.
namespace orvantel_helper::util {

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

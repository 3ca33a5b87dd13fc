#pragma once

#include <cstddef>
#include <string>

namespace orvantel_helper::util {

// n bytes from the operating system's CSPRNG as 2n lowercase hexadecimal digits. Tokens are
// capabilities, so nothing predictable (time, counters, process ids) goes into them.
std::string random_hex(std::size_t n);

} // namespace orvantel_helper::util

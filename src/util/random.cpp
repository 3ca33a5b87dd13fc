#include "util/random.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <vector>

#if defined(__linux__)
#include <sys/random.h>
#else
#include <stdlib.h> // arc4random_buf
#endif

namespace orvantel_helper::util {

namespace {

void fill_random(std::uint8_t* out, std::size_t n) {
#if defined(__linux__)
    while (n > 0) {
        ssize_t got = getrandom(out, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            std::abort(); // no entropy source: issuing a guessable token would be worse
        }
        out += got;
        n -= static_cast<std::size_t>(got);
    }
#else
    arc4random_buf(out, n);
#endif
}

} // namespace

std::string random_hex(std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::vector<std::uint8_t> bytes(n);
    fill_random(bytes.data(), n);
    std::string out(2 * n, '0');
    for (std::size_t i = 0; i < n; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0F];
    }
    return out;
}

} // namespace orvantel_helper::util

#include "util/random.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "util/platform.hpp"
#if ORVANTEL_HAS_GETRANDOM
#include <sys/random.h>
#else
#include <stdlib.h> // arc4random_buf
#endif

namespace orvantel_helper::util {

namespace {

void os_random(std::uint8_t* out, std::size_t n) {
#if ORVANTEL_HAS_GETRANDOM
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

// The CSPRNG's bytes, fetched 256 at a time per thread and each handed out once, wiped from the
// batch as it goes: POST /runs draws a run id and a stream token, and a getrandom call apiece was
// two of its six system calls. The daemon never forks, so no two processes share a batch.
void fill_random(std::uint8_t* out, std::size_t n) {
    thread_local std::array<std::uint8_t, 256> batch;
    thread_local std::size_t left = 0;
    while (n > 0) {
        if (left == 0) {
            os_random(batch.data(), batch.size());
            left = batch.size();
        }
        auto const take = std::min(n, left);
        auto* from = batch.data() + (batch.size() - left);
        std::memcpy(out, from, take);
        volatile std::uint8_t* wipe = from;
        for (std::size_t i = 0; i < take; ++i) wipe[i] = 0;
        out += take;
        n -= take;
        left -= take;
    }
}

} // namespace

std::string random_hex(std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(2 * n, '0');
    std::uint8_t bytes[64];
    for (std::size_t done = 0; done < n;) {
        auto const chunk = std::min(n - done, sizeof bytes);
        fill_random(bytes, chunk);
        for (std::size_t i = 0; i < chunk; ++i) {
            out[2 * (done + i)] = digits[bytes[i] >> 4];
            out[2 * (done + i) + 1] = digits[bytes[i] & 0x0F];
        }
        done += chunk;
    }
    return out;
}

} // namespace orvantel_helper::util

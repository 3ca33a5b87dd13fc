#include "util/large_buffer.hpp"

#include <cstdint>

#include "util/platform.hpp"

#if ORVANTEL_HAS_HUGE_PAGE_ADVICE
#include <sys/mman.h>
#endif

namespace orvantel_helper::util {

void prefer_huge_pages(void* data, std::size_t size) {
#if ORVANTEL_HAS_HUGE_PAGE_ADVICE && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t huge = 2 * 1024 * 1024;
    auto const begin = reinterpret_cast<std::uintptr_t>(data);
    auto const first = (begin + huge - 1) & ~(huge - 1);
    auto const last = (begin + size) & ~(huge - 1);
    // The advice is a hint: where it is refused the buffer keeps its ordinary pages.
    if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
#endif
}

} // namespace orvantel_helper::util

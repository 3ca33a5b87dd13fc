/*
 * Implements the huge-page hint and the process-wide text buffer store. prefer_huge_pages advises
 * the kernel only on the whole 2 MiB blocks inside a buffer, the pool hooks let KeptBuffers start
 * its sweeper and hand off frees, and the text-buffer functions all forward to one
 * KeptBuffers<std::string>.
 */
#include "util/large_buffer.hpp"

#include <cstdint>

#include "util/blocking_pool.hpp"
#include "util/platform.hpp"

#if ORVANTEL_HAS_HUGE_PAGE_ADVICE
#include <sys/mman.h>
#endif

namespace orvantel_helper::util {

void prefer_huge_pages(void* data, std::size_t size) {
#if ORVANTEL_HAS_HUGE_PAGE_ADVICE && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t huge = 2 * 1024 * 1024;
    auto const begin = reinterpret_cast<std::uintptr_t>(data);
    // Rounds the start up and the end down to 2 MiB: begin 0x1F0000 with size 4 MiB gives first
    // 0x200000 and last 0x400000, one block advised.
    auto const first = (begin + huge - 1) & ~(huge - 1);
    auto const last = (begin + size) & ~(huge - 1);
    // The advice is a hint: where it is refused the buffer keeps its ordinary pages.
    if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
#endif
}

void run_on_blocking_pool(std::function<void()> work) { BlockingPool::instance().submit(std::move(work)); }

bool may_free_large_buffers_here() { return BlockingPool::on_pool_thread(); }

KeptBuffers<std::string>& large_text_buffers() {
    // The function-local static is initialised once even under concurrent first calls; the heap
    // object is never deleted.
    static auto* kept = new KeptBuffers<std::string>;
    return *kept;
}

std::string take_large_buffer(std::size_t capacity) { return large_text_buffers().take(capacity); }

void give_back_large_buffer(std::string&& text) { large_text_buffers().give_back(std::move(text)); }

void release_large_buffers() { large_text_buffers().release(); }

std::size_t kept_large_buffer_bytes() { return large_text_buffers().kept_bytes(); }

void set_large_buffer_idle(std::chrono::milliseconds idle) { large_text_buffers().set_idle(idle); }

} // namespace orvantel_helper::util

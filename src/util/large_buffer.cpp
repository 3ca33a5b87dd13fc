#include "util/large_buffer.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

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
    auto const first = (begin + huge - 1) & ~(huge - 1);
    auto const last = (begin + size) & ~(huge - 1);
    // The advice is a hint: where it is refused the buffer keeps its ordinary pages.
    if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
#endif
}

namespace {

using Clock = std::chrono::steady_clock;

struct Kept {
    std::mutex mutex;
    std::vector<std::string> buffers; // at most large_buffer_count
    Clock::time_point last_use{};
    bool sweeper = false; // a pool thread waits to free the buffers once they go unused
    std::atomic<std::int64_t> idle_ms{large_buffer_idle.count()};
};

Kept& kept() {
    static Kept* k = new Kept; // never destroyed: pool threads may still use it at exit
    return *k;
}

// Runs on the blocking pool while buffers are kept: frees them once unused for the idle time.
void sweep() {
    auto& k = kept();
    std::unique_lock lock(k.mutex);
    for (;;) {
        auto const idle = std::chrono::milliseconds(k.idle_ms.load());
        auto const due = k.last_use + idle;
        if (k.buffers.empty() || Clock::now() >= due) break;
        lock.unlock();
        std::this_thread::sleep_until(due);
        lock.lock();
    }
    std::vector<std::string> freed;
    freed.swap(k.buffers);
    k.sweeper = false;
    lock.unlock();
    // `freed` goes here, outside the lock.
}

} // namespace

std::string take_large_buffer(std::size_t capacity) {
    if (capacity >= large_buffer_min && capacity <= large_buffer_max) {
        auto& k = kept();
        std::lock_guard lock(k.mutex);
        auto best = k.buffers.end();
        for (auto it = k.buffers.begin(); it != k.buffers.end(); ++it)
            if (it->capacity() >= capacity && (best == k.buffers.end() || it->capacity() < best->capacity()))
                best = it;
        if (best != k.buffers.end()) {
            std::string out = std::move(*best);
            k.buffers.erase(best);
            k.last_use = Clock::now();
            return out;
        }
    }
    std::string out;
    out.reserve(capacity);
    prefer_huge_pages(out.data(), out.capacity());
    return out;
}

void give_back_large_buffer(std::string&& text) {
    std::string buffer = std::move(text);
    text.clear();
    if (buffer.capacity() < large_buffer_min || buffer.capacity() > large_buffer_max) return;
    buffer.clear();
    auto& k = kept();
    std::unique_lock lock(k.mutex);
    k.last_use = Clock::now();
    if (k.buffers.size() >= large_buffer_count) {
        // Full: keep the larger of this one and the smallest kept, so large answers still fit.
        auto smallest = std::min_element(k.buffers.begin(), k.buffers.end(),
                                         [](auto const& a, auto const& b) { return a.capacity() < b.capacity(); });
        if (smallest->capacity() >= buffer.capacity()) return; // `buffer` is freed outside the lock
        std::swap(*smallest, buffer);
    } else {
        k.buffers.push_back(std::move(buffer));
    }
    if (k.sweeper) return;
    k.sweeper = true;
    lock.unlock();
    BlockingPool::instance().submit([] { sweep(); });
}

void release_large_buffers() {
    std::vector<std::string> freed;
    auto& k = kept();
    std::lock_guard lock(k.mutex);
    freed.swap(k.buffers);
}

std::size_t kept_large_buffer_bytes() {
    auto& k = kept();
    std::lock_guard lock(k.mutex);
    std::size_t total = 0;
    for (auto const& b : k.buffers) total += b.capacity();
    return total;
}

void set_large_buffer_idle(std::chrono::milliseconds idle) { kept().idle_ms = idle.count(); }

} // namespace orvantel_helper::util

#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvantel_helper::util {

// Asks the system to back a large, freshly reserved buffer with huge pages where it offers them
// on request (Linux transparent huge pages in "madvise" mode): the whole 2 MiB blocks inside
// [data, data + size) then fault in once each instead of 512 times. Measured on the 2-core bench
// machine: filling a fresh 4 MiB buffer cost 14 ms in 4 KiB page faults, 0.4 ms with huge pages.
// Buffers under 2 MiB, and systems without the feature, are left as they are. Never fails.
void prefer_huge_pages(void* data, std::size_t size);

// Large buffers of one kind kept between calls, so that relaying the nested runtime's answers
// writes into memory that is already mapped. A fresh multi-megabyte buffer comes from mmap and
// costs one page fault per 4 KiB as it is first written (about 15 µs each on the bench machine:
// most of the CPU of relaying a 4 MiB answer); a reused one costs none.
//
// Bounded: only buffers of large_buffer_min to large_buffer_max bytes of capacity are kept, at most
// large_buffer_count of them, and all of them are freed once none has been taken or given back for
// the idle time (one pool thread waits for that while buffers are kept; none when idle). `Buffer`
// is std::string or a std::vector of a trivially copyable type. Safe from any thread. An instance
// must outlive its sweeper: make it once and never destroy it.
inline constexpr std::size_t large_buffer_min = 512 * 1024;
inline constexpr std::size_t large_buffer_max = 8 * 1024 * 1024;
inline constexpr std::size_t large_buffer_count = 4;
inline constexpr std::chrono::milliseconds large_buffer_idle{1000};

// Runs `work` on the blocking pool: KeptBuffers' sweeper, and the frees it hands off.
void run_on_blocking_pool(std::function<void()> work);

// True where freeing a large buffer may wait: a blocking-pool thread.
bool may_free_large_buffers_here();

template <class Buffer> class KeptBuffers {
public:
    // An empty buffer with room for at least `count` elements: a kept buffer when one fits (the
    // smallest that does), otherwise a new one (with huge pages preferred).
    Buffer take(std::size_t count) {
        auto const bytes = count * sizeof(typename Buffer::value_type);
        if (bytes >= large_buffer_min && bytes <= large_buffer_max) {
            std::lock_guard lock(mutex_);
            auto best = buffers_.end();
            for (auto it = buffers_.begin(); it != buffers_.end(); ++it)
                if (it->capacity() >= count && (best == buffers_.end() || it->capacity() < best->capacity()))
                    best = it;
            if (best != buffers_.end()) {
                Buffer out = std::move(*best);
                buffers_.erase(best);
                last_use_ = Clock::now();
                return out;
            }
        }
        Buffer out;
        out.reserve(count);
        prefer_huge_pages(out.data(), out.capacity() * sizeof(typename Buffer::value_type));
        return out;
    }

    // Keeps the memory of `buffer` for a later take when it is within the bounds above; frees it
    // otherwise. `buffer` is left empty either way.
    void give_back(Buffer&& buffer) {
        Buffer kept = std::move(buffer);
        buffer.clear();
        auto const bytes = bytes_of(kept);
        if (bytes < large_buffer_min) return;
        if (bytes <= large_buffer_max) {
            kept.clear();
            std::unique_lock lock(mutex_);
            last_use_ = Clock::now();
            if (buffers_.size() >= large_buffer_count) {
                // Full: keep the larger of this one and the smallest kept, so large answers still
                // fit; the other is freed below.
                auto smallest = std::min_element(buffers_.begin(), buffers_.end(),
                                                 [](auto const& a, auto const& b) { return a.capacity() < b.capacity(); });
                if (smallest->capacity() < kept.capacity()) std::swap(*smallest, kept);
            } else {
                buffers_.push_back(std::move(kept));
            }
            bool const start_sweeper = !sweeper_;
            sweeper_ = true;
            lock.unlock();
            if (start_sweeper) run_on_blocking_pool([this] { sweep(); });
            if (bytes_of(kept) < large_buffer_min) return; // kept, or moved into the list
        }
        // A large buffer goes back to the system with munmap, which waits for the process's
        // memory map while other threads fault pages in (tens of milliseconds under 8 concurrent
        // relays). A server thread hands that wait to the pool.
        if (may_free_large_buffers_here()) return; // `kept` is freed here, outside the lock
        run_on_blocking_pool([doomed = std::move(kept)] {});
    }

    // Frees every kept buffer now.
    void release() {
        std::vector<Buffer> freed;
        std::lock_guard lock(mutex_);
        freed.swap(buffers_);
    }

    // The bytes of capacity kept now (for tests and the bench).
    std::size_t kept_bytes() {
        std::lock_guard lock(mutex_);
        std::size_t total = 0;
        for (auto const& b : buffers_) total += bytes_of(b);
        return total;
    }

    void set_idle(std::chrono::milliseconds idle) { idle_ms_ = idle.count(); }

private:
    using Clock = std::chrono::steady_clock;

    static std::size_t bytes_of(Buffer const& b) { return b.capacity() * sizeof(typename Buffer::value_type); }

    // Runs on the blocking pool while buffers are kept: frees them once unused for the idle time.
    void sweep() {
        std::unique_lock lock(mutex_);
        for (;;) {
            auto const due = last_use_ + std::chrono::milliseconds(idle_ms_.load());
            if (buffers_.empty() || Clock::now() >= due) break;
            lock.unlock();
            std::this_thread::sleep_until(due);
            lock.lock();
        }
        std::vector<Buffer> freed;
        freed.swap(buffers_);
        sweeper_ = false;
        lock.unlock();
        // `freed` goes here, outside the lock.
    }

    std::mutex mutex_;
    std::vector<Buffer> buffers_; // at most large_buffer_count
    Clock::time_point last_use_{};
    bool sweeper_ = false; // a pool thread waits to free the buffers once they go unused
    std::atomic<std::int64_t> idle_ms_{large_buffer_idle.count()};
};

// The text buffers: they move from curl's receive buffer to the relay's output to the response's
// body, and the connection gives each back once its answer has gone. Never destroyed: pool threads
// may still use it at exit.
KeptBuffers<std::string>& large_text_buffers();

// large_text_buffers().take(capacity): an empty string whose capacity is at least `capacity`.
std::string take_large_buffer(std::size_t capacity);

// large_text_buffers().give_back(text).
void give_back_large_buffer(std::string&& text);

// Frees every kept text buffer now.
void release_large_buffers();

// The bytes of capacity kept now in text buffers (for tests and the bench).
std::size_t kept_large_buffer_bytes();

// Sets how long the text buffers are kept unused (tests shorten it); the default is
// large_buffer_idle.
void set_large_buffer_idle(std::chrono::milliseconds idle);

} // namespace orvantel_helper::util

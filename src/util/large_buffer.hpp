#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace orvantel_helper::util {

// Asks the system to back a large, freshly reserved buffer with huge pages where it offers them
// on request (Linux transparent huge pages in "madvise" mode): the whole 2 MiB blocks inside
// [data, data + size) then fault in once each instead of 512 times. Measured on the 2-core bench
// machine: filling a fresh 4 MiB buffer cost 14 ms in 4 KiB page faults, 0.4 ms with huge pages.
// Buffers under 2 MiB, and systems without the feature, are left as they are. Never fails.
void prefer_huge_pages(void* data, std::size_t size);

// A few large text buffers kept between calls, so that relaying the nested runtime's answers
// writes into memory that is already mapped. A fresh multi-megabyte buffer comes from mmap and
// costs one page fault per 4 KiB as it is first written (about 15 µs each on the bench machine:
// most of the CPU of relaying a 4 MiB answer); a reused one costs none. The buffers move from
// curl's receive buffer to the relay's output to the response's body, and the connection gives
// each back once its answer has gone.
//
// Bounded: only buffers of large_buffer_min to large_buffer_max bytes of capacity are kept, at most
// large_buffer_count of them, and all of them are freed once none has been taken or given back for
// large_buffer_idle (one pool thread waits for that while buffers are kept; none when idle).
// Safe from any thread.
inline constexpr std::size_t large_buffer_min = 512 * 1024;
inline constexpr std::size_t large_buffer_max = 8 * 1024 * 1024;
inline constexpr std::size_t large_buffer_count = 4;
inline constexpr std::chrono::milliseconds large_buffer_idle{1000};

// An empty string whose capacity is at least `capacity`: a kept buffer when one fits (the
// smallest that does), otherwise a new one (with huge pages preferred).
std::string take_large_buffer(std::size_t capacity);

// Keeps the buffer of `text` for a later take_large_buffer when it is within the bounds above;
// frees it otherwise. `text` is left empty either way.
void give_back_large_buffer(std::string&& text);

// Frees every kept buffer now.
void release_large_buffers();

// The bytes of capacity kept now (for tests and the bench).
std::size_t kept_large_buffer_bytes();

// Sets how long the buffers are kept unused (tests shorten it); the default is large_buffer_idle.
void set_large_buffer_idle(std::chrono::milliseconds idle);

} // namespace orvantel_helper::util

#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

namespace orvantel_helper::util {

// Records of one size kept on pages of their own, mapped from the system apart from the heap.
// For objects that are made in a burst and then kept for the life of their owner, so that they do
// not pin the heap pages the rest of the burst freed: Asio's epoll reactor keeps the record of
// every socket it ever had open at once (util/asio_impl.cpp), and after a flood of 4,096
// connections those 176-byte records, one every few kilobytes, held 10 MiB of heap that
// malloc_trim could not give back (1.4 MiB of it in use).
//
// A freed record is reused by the next allocate; the pages go back to the system when the last
// record is freed. Thread-safe.
class RecordSlab {
public:
    explicit RecordSlab(std::size_t record_size);
    ~RecordSlab();
    RecordSlab(RecordSlab const&) = delete;
    RecordSlab& operator=(RecordSlab const&) = delete;

    // Memory for one record, aligned for any fundamental type; throws std::bad_alloc.
    void* allocate();
    void deallocate(void* record) noexcept;

    std::size_t pages_for_test() const;

    // Bytes mapped at a time.
    static constexpr std::size_t block_bytes = 64 * 1024;

private:
    void release_blocks_locked() noexcept;

    std::size_t const record_size_;
    mutable std::mutex mutex_;
    std::vector<void*> blocks_;
    std::size_t used_in_block_ = block_bytes; // of the last block
    void* free_ = nullptr;                    // freed records, linked through their first word
    std::size_t live_ = 0;
};

} // namespace orvantel_helper::util

/*
 * Hands out fixed-size records carved from anonymous mmap blocks, all under one mutex. A freed
 * record joins a free list linked through its own first bytes and is reused before fresh space.
 * Blocks are unmapped only all together, once the live count reaches zero.
 */
#include "util/record_slab.hpp"

#include <algorithm>
#include <new>

#include <sys/mman.h>

namespace orvantel_helper::util {

namespace {

constexpr std::size_t alignment = alignof(std::max_align_t);

std::size_t rounded(std::size_t size) {
    // A free record stores the next link, so it needs room for a pointer. The size is then rounded
    // up to max_align_t's alignment: with 16, a 40-byte record takes 48.
    size = std::max(size, sizeof(void*));
    return (size + alignment - 1) / alignment * alignment;
}

} // namespace

RecordSlab::RecordSlab(std::size_t record_size) : record_size_(rounded(record_size)) {
    if (record_size_ > block_bytes) throw std::bad_alloc();
}

RecordSlab::~RecordSlab() { release_blocks_locked(); }

void* RecordSlab::allocate() {
    std::lock_guard lock(mutex_);
    if (free_ != nullptr) {
        void* record = free_;
        free_ = *static_cast<void**>(record);
        ++live_;
        return record;
    }
    // This also holds after release_blocks_locked, which marks the space as used up.
    if (used_in_block_ + record_size_ > block_bytes) {
        void* block = ::mmap(nullptr, block_bytes, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED) throw std::bad_alloc();
        // If the block cannot be recorded, it is unmapped rather than lost.
        try {
            blocks_.push_back(block);
        } catch (...) {
            ::munmap(block, block_bytes);
            throw;
        }
        used_in_block_ = 0;
    }
    void* record = static_cast<char*>(blocks_.back()) + used_in_block_;
    used_in_block_ += record_size_;
    ++live_;
    return record;
}

void RecordSlab::deallocate(void* record) noexcept {
    if (record == nullptr) return;
    std::lock_guard lock(mutex_);
    *static_cast<void**>(record) = free_;
    free_ = record;
    // Every record is back, so all blocks go and the free list empties.
    if (--live_ == 0) release_blocks_locked();
}

std::size_t RecordSlab::pages_for_test() const {
    std::lock_guard lock(mutex_);
    return blocks_.size() * (block_bytes / 4096);
}

void RecordSlab::release_blocks_locked() noexcept {
    for (void* block : blocks_) ::munmap(block, block_bytes);
    blocks_.clear();
    blocks_.shrink_to_fit();
    free_ = nullptr;
    used_in_block_ = block_bytes;
}

} // namespace orvantel_helper::util

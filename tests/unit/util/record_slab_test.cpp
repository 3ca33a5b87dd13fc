#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "util/record_slab.hpp"

namespace orvantel_helper::util {
namespace {

// Records are distinct, aligned and writable in full; more than a block's worth maps more blocks;
// a freed record is the next one handed out; the pages go back when the last record is freed, and
// the slab then starts again.
TEST(RecordSlab, HandsOutRecordsOnItsOwnPagesAndGivesThemBackWhenEmpty) {
    constexpr std::size_t size = 176;
    RecordSlab slab(size);
    EXPECT_EQ(slab.pages_for_test(), 0u);

    std::size_t const per_block = RecordSlab::block_bytes / size;
    std::vector<void*> records;
    std::set<std::uintptr_t> seen;
    for (std::size_t i = 0; i < per_block * 3 + 1; ++i) {
        void* r = slab.allocate();
        ASSERT_EQ(reinterpret_cast<std::uintptr_t>(r) % alignof(std::max_align_t), 0u);
        std::memset(r, static_cast<int>(i & 0xff), size);
        records.push_back(r);
        seen.insert(reinterpret_cast<std::uintptr_t>(r));
    }
    EXPECT_EQ(seen.size(), records.size());
    // No record overlaps the next one (sorted addresses at least a record apart).
    std::uintptr_t previous = 0;
    for (auto at : seen) {
        if (previous != 0) {
            EXPECT_GE(at - previous, size);
        }
        previous = at;
    }
    EXPECT_EQ(slab.pages_for_test(), 4 * (RecordSlab::block_bytes / 4096));
    // Each record kept what was written into it.
    for (std::size_t i = 0; i < records.size(); ++i)
        EXPECT_EQ(static_cast<unsigned char*>(records[i])[size - 1], i & 0xff);

    void* freed = records[5];
    slab.deallocate(freed);
    EXPECT_EQ(slab.allocate(), freed);

    for (void* r : records) slab.deallocate(r);
    EXPECT_EQ(slab.pages_for_test(), 0u);
    void* again = slab.allocate();
    EXPECT_NE(again, nullptr);
    EXPECT_EQ(slab.pages_for_test(), RecordSlab::block_bytes / 4096);
    slab.deallocate(again);
}

// Two threads allocating and freeing at once never get the same record.
TEST(RecordSlab, IsSafeFromSeveralThreads) {
    RecordSlab slab(64);
    auto churn = [&](unsigned char mark, std::vector<void*>& kept) {
        for (int round = 0; round < 200; ++round) {
            std::vector<void*> batch;
            for (int i = 0; i < 50; ++i) {
                auto* r = static_cast<unsigned char*>(slab.allocate());
                std::memset(r, mark, 64);
                batch.push_back(r);
            }
            for (void* r : batch)
                if (static_cast<unsigned char*>(r)[63] != mark) {
                    ADD_FAILURE() << "record shared";
                }
            for (std::size_t i = 1; i < batch.size(); ++i) slab.deallocate(batch[i]);
            kept.push_back(batch[0]);
        }
    };
    std::vector<void*> a, b;
    std::thread other(churn, static_cast<unsigned char>(1), std::ref(a));
    churn(2, b);
    other.join();
    std::set<void*> all(a.begin(), a.end());
    all.insert(b.begin(), b.end());
    EXPECT_EQ(all.size(), a.size() + b.size());
    for (void* r : a) slab.deallocate(r);
    for (void* r : b) slab.deallocate(r);
    EXPECT_EQ(slab.pages_for_test(), 0u);
}

} // namespace
} // namespace orvantel_helper::util

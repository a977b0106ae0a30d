#include "base/slabpool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace {

// The pool itself, even in sanitizer builds (where the engine's types bypass it).
using Pool = SlabPool<48, false>;

TEST(SlabPool, BlocksAreDistinctAlignedAndReused)
{
    std::vector<void*> blocks;
    std::set<std::uintptr_t> seen;
    // More than one slab's worth.
    const int n = static_cast<int>(Pool::kSlabBytes / 48) * 2 + 7;
    for (int i = 0; i < n; ++i) {
        void* p = Pool::allocate();
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % alignof(std::max_align_t), 0u);
        // Every byte is the caller's: writing them all must not disturb another block.
        std::memset(p, i & 0xFF, 48);
        blocks.push_back(p);
        seen.insert(reinterpret_cast<std::uintptr_t>(p));
    }
    EXPECT_EQ(seen.size(), blocks.size());
    for (int i = 0; i < n; ++i)
        EXPECT_EQ(static_cast<unsigned char*>(blocks[i])[47], static_cast<unsigned char>(i & 0xFF));

    // Given back, blocks are handed out again before any new slab is carved.
    const int slabs = Pool::slabCount();
    for (void* p : blocks)
        Pool::release(p);
    for (int i = 0; i < n; ++i)
        blocks[i] = Pool::allocate();
    EXPECT_EQ(Pool::slabCount(), slabs);
    for (void* p : blocks)
        Pool::release(p);
    Pool::release(nullptr);
    // A thread keeps at most two batches for itself; the rest is shared.
    EXPECT_LT(Pool::threadFreeCount(), 2 * Pool::kBatch);
}

// Blocks freed on another thread, and the lists of threads that end, come back to the others.
TEST(SlabPool, BlocksMoveBetweenThreads)
{
    using Other = SlabPool<32, false>;
    std::vector<void*> made;
    std::thread maker([&made] {
        for (int i = 0; i < 3 * Other::kBatch; ++i)
            made.push_back(Other::allocate());
    });
    maker.join();
    // The maker ended with blocks it had carved but not handed out: they were shared.
    const int sharedAfterMaker = Other::sharedFreeCount();
    EXPECT_GT(sharedAfterMaker, 0);

    std::thread freer([&made] {
        for (void* p : made)
            Other::release(p);
    });
    freer.join();
    EXPECT_EQ(Other::sharedFreeCount(), sharedAfterMaker + static_cast<int>(made.size()));

    // This thread takes from the shared list before carving a slab of its own.
    std::set<void*> freed(made.begin(), made.end());
    std::vector<void*> again;
    int reused = 0;
    for (int i = 0; i < Other::kBatch; ++i) {
        again.push_back(Other::allocate());
        reused += freed.count(again.back()) ? 1 : 0;
    }
    EXPECT_GT(reused, 0);
    for (void* p : again)
        Other::release(p);
}

} // namespace

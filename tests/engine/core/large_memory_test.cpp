// Large zeroed memory: zero bytes, no mapping left behind, and the policy that refuses it.
#include "allocation_failures.h"
#include "core/large_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// A large block in huge pages starts on a huge page boundary, out of a larger mapping: once it
// is freed, none of that mapping may stay behind, whatever the block's length (a desktop
// session makes one for every create). Nor of one in small pages.
TEST(LargeMemory, LeavesNoMappingBehind) {
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    for (bool huge : {true, false}) {
        for (std::size_t size : {std::size_t{5} << 20, (std::size_t{5} << 20) + 4}) {
            varn::large_memory block;
            ASSERT_TRUE(block.allocate(size, huge));
            auto *p = static_cast<unsigned char *>(block.data());
            p[size - 1] = 1;
            auto from = reinterpret_cast<std::uintptr_t>(p);
            block.release();
            // madvise fails with ENOMEM on pages that are not mapped. In huge pages, the page
            // behind the block's last one was always part of the larger mapping; in small
            // pages another mapping may lie there.
            std::uintptr_t behind = (from + size + page - 1) / page * page;
            for (std::uintptr_t a = from; huge ? a <= behind : a < behind; a += page) {
                errno = 0;
                ASSERT_NE(madvise(reinterpret_cast<void *>(a), page, MADV_NORMAL), 0)
                    << size << " bytes: page " << (static_cast<std::intptr_t>(a - from))
                    << " mapped";
                ASSERT_EQ(errno, ENOMEM);
            }
        }
    }
}

// A block reads as zeros whatever its pages, and the pages given back inside it read as zeros
// again; pages put in ahead keep what was written.
TEST(LargeMemory, ZeroedAndGivenBackAsZeros) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    for (bool huge : {true, false}) {
        varn::large_memory block;
        const std::size_t size = (std::size_t{6} << 20) + 5;
        ASSERT_TRUE(block.allocate(size, huge));
        EXPECT_EQ(block.size(), size);
        auto *p = static_cast<unsigned char *>(block.data());
        EXPECT_TRUE(std::all_of(p, p + size, [](unsigned char c) { return c == 0; }));
        block.fault_in(0, size);
        std::memset(p, 9, size);
        varn::give_back_pages(p + page / 2, 4 * page);
        EXPECT_EQ(std::count(p, p + size, 9), static_cast<std::ptrdiff_t>(size - 3 * page));
        EXPECT_EQ(p[page - 1], 9);
        EXPECT_EQ(p[page], 0);
        EXPECT_EQ(p[4 * page - 1], 0);
        EXPECT_EQ(p[4 * page], 9);
    }
}

// A refused allocation holds nothing, and the block held before is gone: allocate always
// starts afresh. The policy is asked once an allocation.
TEST(LargeMemory, APolicyRefusesAsTheSystemWould) {
    test::allocation_failures policy;
    varn::large_memory block;
    policy.fail_at(2);
    ASSERT_TRUE(block.allocate(4096, true, &policy));
    EXPECT_TRUE(policy.pending());
    EXPECT_FALSE(block.allocate(8192, true, &policy));
    EXPECT_FALSE(policy.pending());
    EXPECT_EQ(block.data(), nullptr);
    EXPECT_EQ(block.size(), 0u);
    EXPECT_TRUE(block.allocate(8192, true, &policy));
    EXPECT_NE(block.data(), nullptr);
}

} // namespace

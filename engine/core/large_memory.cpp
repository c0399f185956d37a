/*
 * Takes zeroed memory straight from the system with mmap and hands it back with munmap. A large
 * block is mapped with slack, trimmed to a huge page boundary and then advised; other blocks are
 * kept as mapped. Allocating releases the block held before, so one object holds at most one
 * block.
 */
#include "core/large_memory.h"

#include "core/pages.h"

#include <cstdint>
#include <sys/mman.h>

namespace varn {

bool large_memory::allocate(std::size_t bytes, bool huge_pages, allocation_policy *policy) {
    release();
    std::size_t size = bytes ? bytes : 1;
    bool huge = huge_pages && size >= 2 * huge_page_bytes;
    // The slack guarantees size bytes behind the boundary wherever mmap places the block, since
    // rounding up skips less than huge_page_bytes.
    std::size_t asked = huge ? size + huge_page_bytes : size;
    void *p = refused(policy, size) ? MAP_FAILED
                                    : mmap(nullptr, asked, PROT_READ | PROT_WRITE,
                                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        return false;
    }
    size_ = bytes;
    if (!huge) {
        if (!huge_pages) {
            madvise(p, size, MADV_NOHUGEPAGE); // also where the system gives them unasked
        }
        data_ = p;
        mapped_ = page_ceil(size);
        return true;
    }
    auto start = reinterpret_cast<std::uintptr_t>(p);
    auto aligned = (start + huge_page_bytes - 1) & ~(huge_page_bytes - 1);
    if (aligned > start) {
        munmap(p, aligned - start);
    }
    // Whole pages only: the block's last page stays, the rest behind it goes.
    std::uintptr_t used_end = page_ceil(aligned + size);
    std::uintptr_t mapped_end = page_ceil(start + asked);
    if (mapped_end > used_end) {
        munmap(reinterpret_cast<void *>(used_end), mapped_end - used_end);
    }
    madvise(reinterpret_cast<void *>(aligned), size, MADV_HUGEPAGE); // only advice, as above
    data_ = reinterpret_cast<void *>(aligned);
    // Counts from the aligned start, as the pages in front are already unmapped and release() must
    // not unmap them again.
    mapped_ = used_end - aligned;
    return true;
}

void large_memory::release() {
    if (data_) {
        munmap(data_, mapped_);
    }
    data_ = nullptr;
    mapped_ = size_ = 0;
}

void large_memory::fault_in(std::size_t from, std::size_t to) const {
    to = to < size_ ? to : size_;
    if (data_ && to > from) {
        fault_in_pages(static_cast<unsigned char *>(data_) + from, to - from);
    }
}

void fault_in_pages(void *p, std::size_t bytes) {
#ifndef MADV_POPULATE_WRITE
    constexpr int MADV_POPULATE_WRITE = 23; // Linux 5.14 and later; earlier ones refuse it
#endif
    auto from = page_floor(reinterpret_cast<std::uintptr_t>(p));
    auto to = page_ceil(reinterpret_cast<std::uintptr_t>(p) + bytes);
    if (p && bytes > 0) {
        madvise(reinterpret_cast<void *>(from), to - from, MADV_POPULATE_WRITE);
    }
}

// Rounds inward, where fault_in_pages rounds outward: a page shared with neighbouring bytes would
// lose their contents too. With 4096-byte pages, offsets 100 to 9000 in a block give back only
// 4096 to 8192.
void give_back_pages(void *p, std::size_t bytes) {
    auto from = page_ceil(reinterpret_cast<std::uintptr_t>(p));
    auto to = page_floor(reinterpret_cast<std::uintptr_t>(p) + bytes);
    if (p && to > from) {
        madvise(reinterpret_cast<void *>(from), to - from, MADV_DONTNEED);
    }
}

} // namespace varn

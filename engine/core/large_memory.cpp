#include "core/large_memory.h"

#include "core/pages.h"

#include <cstdint>
#include <sys/mman.h>

namespace varn {

namespace {
constexpr std::size_t huge_page = std::size_t{2} << 20;
} // namespace

bool large_memory::allocate(std::size_t bytes) {
    release();
    std::size_t want = page_ceil(bytes ? bytes : 1);
    std::size_t mapped = want + huge_page;
    void *p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        return false;
    }
    auto start = reinterpret_cast<std::uintptr_t>(p);
    std::uintptr_t aligned = (start + huge_page - 1) / huge_page * huge_page;
    mapping_ = p;
    mapped_ = mapped;
    data_ = reinterpret_cast<void *>(aligned);
    size_ = bytes;
    if (want >= 2 * huge_page) {
        madvise(data_, want, MADV_HUGEPAGE); // only advice: without huge pages it works the same
    }
    return true;
}

void large_memory::release() {
    if (mapping_) {
        munmap(mapping_, mapped_);
    }
    mapping_ = data_ = nullptr;
    mapped_ = size_ = 0;
}

void large_memory::fault_in(std::size_t from, std::size_t to) const {
#ifndef MADV_POPULATE_WRITE
    constexpr int MADV_POPULATE_WRITE = 23; // Linux 5.14 and later; earlier ones refuse it
#endif
    to = to < size_ ? to : size_;
    auto first = page_floor(reinterpret_cast<std::uintptr_t>(data_) + from);
    auto last = page_ceil(reinterpret_cast<std::uintptr_t>(data_) + to);
    if (data_ && last > first) {
        madvise(reinterpret_cast<void *>(first), last - first, MADV_POPULATE_WRITE);
    }
}

} // namespace varn

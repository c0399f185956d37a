// The system's page size, and addresses or lengths rounded to whole pages.
#pragma once

#include <cstdint>
#include <unistd.h>

namespace varn {

inline std::uint64_t page_size() {
    return static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

inline std::uint64_t page_floor(std::uint64_t n, std::uint64_t page = page_size()) {
    return n / page * page;
}
inline std::uint64_t page_ceil(std::uint64_t n, std::uint64_t page = page_size()) {
    return page_floor(n + page - 1, page);
}

// A huge page of the system's memory, as x86-64 and arm64 (with 4 KiB pages) map them: a
// mapping aligned to it can be backed by huge pages, and a file mapped off such a boundary
// cannot be.
inline constexpr std::uintptr_t huge_page_bytes = std::uintptr_t{2} << 20;

} // namespace varn

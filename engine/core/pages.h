// The system's page size, and addresses or lengths rounded to whole pages.
#pragma once

#include <cstdint>
#include <unistd.h>

namespace varn {

// Read once at start-up, so that a signal handler may use it.
inline const auto page_bytes = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));

inline std::uint64_t page_floor(std::uint64_t n) {
    return n / page_bytes * page_bytes;
}
inline std::uint64_t page_ceil(std::uint64_t n) {
    return page_floor(n + page_bytes - 1);
}

// A huge page of the system's memory, as x86-64 and arm64 (with 4 KiB pages) map them: a
// mapping aligned to it can be backed by huge pages, and a file mapped off such a boundary
// cannot be.
inline constexpr std::uintptr_t huge_page_bytes = std::uintptr_t{2} << 20;

} // namespace varn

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

} // namespace varn

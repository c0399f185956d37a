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

} // namespace varn

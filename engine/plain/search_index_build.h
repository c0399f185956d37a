// The index's build, shared by the build one block at a time (search_index.cpp) and the
// threaded one (search_partitions.cpp): where an entry goes, and the build's scratch.
#pragma once

#include "core/large_memory.h"
#include "core/messages.h"
#include "core/report.h"
#include "core/run.h"
#include "plain/search_index.h"
#include "plain/table.h"

#include <cstddef>
#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace varn::index_build {

constexpr std::uint32_t slot_ahead = 16; // slots asked for ahead of their write

// The first free slot from `at` up to `end`, or end; the slots from `low` up to end are the
// caller's to read. The slots of crowded keys lie in long runs that other keys' entries must
// pass on their way to a free slot, so four are looked at a time, four that never straddle
// two lines of memory (a line not yet asked for costs more than the look saves). The first
// four are those around `at`, those before it left out: looked at one by one, they cost a
// mispredicted branch or two per entry (the threads' entering of typescript's blocks took
// 12 % longer).
inline std::uint32_t first_free(const std::uint32_t *slots, std::uint32_t at, std::uint32_t end,
                                std::uint32_t low) {
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    std::uint32_t four_from = at & ~3u;
    if (at < end && four_from >= low && end - four_from >= 4) {
        __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i *>(slots + four_from));
        auto free = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi32(four, zero))) >>
                    ((at - four_from) * 4);
        if (free != 0) {
            return at + static_cast<std::uint32_t>(__builtin_ctz(free)) / 4;
        }
        at = four_from + 4;
    }
    for (; at < end && at % 4 != 0; ++at) {
        if (search_index::free_slot(slots[at])) {
            return at;
        }
    }
    for (; end - at >= 4; at += 4) {
        __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i *>(slots + at));
        auto free = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi32(four, zero)));
        if (free != 0) {
            return at + static_cast<std::uint32_t>(__builtin_ctz(free)) / 4;
        }
    }
#endif
    while (at < end && !search_index::free_slot(slots[at])) {
        ++at;
    }
    return at;
}

// Scratch of the build: fresh zeroed pages, in huge pages as the index's are. Memory the build
// cannot do without is reported when it is not to be had; the threads' is not.
template <class T> struct scratch_array {
    // Reports through `report` when it is set.
    bool allocate(std::size_t count, bool huge_pages, allocation_policy *policy,
                  run *report = nullptr) {
        if (!memory.allocate((count ? count : 1) * sizeof(T), huge_pages, policy)) {
            if (report) {
                varn_error(*report, msg_out_of_memory, nullptr);
            }
            return false;
        }
        data = static_cast<T *>(memory.data());
        return true;
    }
    large_memory memory;
    T *data = nullptr;
};

} // namespace varn::index_build

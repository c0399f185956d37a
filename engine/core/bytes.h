// Comparing byte ranges, as both searches do per position.
#pragma once

#include "core/little_endian.h"

#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace varn {

// The number of leading bytes in which a and b agree, of the first n.
inline std::uint64_t common_prefix(const unsigned char *a, const unsigned char *b,
                                   std::uint64_t n) {
    std::uint64_t i = 0;
#if defined(__SSE2__)
    while (n - i >= 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a + i));
        __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + i));
        auto same = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y)));
        if (same != 0xFFFFu) {
            return i + static_cast<std::uint64_t>(__builtin_ctz(~same));
        }
        i += 16;
    }
#endif
    while (n - i >= 8) {
        std::uint64_t x = load64(a + i), y = load64(b + i);
        if (x != y) {
            return i + static_cast<std::uint64_t>(__builtin_ctzll(x ^ y) / 8);
        }
        i += 8;
    }
    while (i < n && a[i] == b[i]) {
        ++i;
    }
    return i;
}

} // namespace varn

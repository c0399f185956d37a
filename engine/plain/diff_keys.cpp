#include "plain/diff_keys.h"

#include "plain/crc32.h"

namespace varn::detail {

std::uint32_t passing_windows(const search_index &index, const spent_keys &spent,
                              const unsigned char *p, std::uint32_t n, std::uint32_t *keys,
                              std::uint32_t *hit, std::uint32_t *hitkeys, std::uint64_t *passing,
                              std::uint64_t at) {
    keys[0] = crc32_sliced(p);
    index.prefetch_filter(keys[0]);
    // Window j loses byte p[j - 1] and gains enters[j]. Indexed from a pointer of its own, the
    // byte it gains is found without the 32-bit sum j - 1 + 16, which the compiler must let
    // wrap: a call from another file tells it nothing of n.
    const unsigned char *enters = p + (block_size - 1);
    for (std::uint32_t j = 1; j < n; ++j) {
        keys[j] = crc32_roll(keys[j - 1], p[j - 1], enters[j]);
        index.prefetch_filter(keys[j]);
    }
    std::uint32_t hits = 0;
    for (std::uint32_t j = 0; j < n; ++j) {
        hit[hits] = j;
        hitkeys[hits] = keys[j];
        bool present = index.may_hold(keys[j]);
        if (passing && present) {
            passing[(at + j) / 64] |= std::uint64_t{1} << ((at + j) % 64);
        }
        hits += present && !spent.holds(keys[j]) ? 1 : 0;
    }
    return hits;
}

} // namespace varn::detail

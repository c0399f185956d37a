/*
 * Adds up the cached bytes twice, once along the linked list from top and once through the array
 * of nodes, and compares the totals. The order of the nodes does not matter, since the unsigned
 * sums wrap modulo 2^32.
 */
#include "cache_check.h"

#include <cstdio>

namespace test {

std::int32_t checkcache(const varn::MEM_CACHE *cache) {
    auto sum_of = [](const varn::MEM_CACHENODE *node, std::uint32_t &sum) {
        for (std::uint32_t k = 0; k < node->end - node->start; ++k) {
            // The byte is sign-extended before it is added, so 0xFF counts as -1 and 0x7F as 127.
            sum += static_cast<std::uint32_t>(
                static_cast<std::int32_t>(static_cast<signed char>(node->buf[k])));
        }
    };
    std::uint32_t sum1 = 0, sum2 = 0;
    for (const varn::MEM_CACHENODE *node = cache->top; node; node = node->next) {
        sum_of(node, sum1);
    }
    for (std::int32_t i = 0; i < cache->size; ++i) {
        sum_of(cache->cache[i], sum2);
    }
    if (sum1 == sum2) {
        return 1;
    }
    std::printf("checkcache(%s): %d vs %d (FAILED!)\n",
                cache->bufsize == varn::from_block_size ? "from" : "to",
                static_cast<std::int32_t>(sum1), static_cast<std::int32_t>(sum2));
    return 0;
}

} // namespace test

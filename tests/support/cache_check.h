// A check of a file cache's own bookkeeping, for the cache tests: the engine never needs it.
#pragma once

#include "plain/cache.h"

#include <cstdint>

namespace test {

// 1 when the most-recently-used list and the block array hold the same bytes (compared by a
// signed byte sum); otherwise prints "checkcache(from|to): %d vs %d (FAILED!)" to standard
// output and returns 0.
std::int32_t checkcache(const varn::MEM_CACHE *cache);

} // namespace test

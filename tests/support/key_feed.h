#pragma once

// Keys for the indexed positions of an original, handed to search_index::build chunk by
// chunk as the search's hashing gives them: for the index tests and the benchmark, which
// build indexes from made-up keys.

#include "plain/search_index.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace test {

struct key_list {
    varn::index_positions at;
    std::vector<std::uint32_t> keys;
};

// A key_source over a key_list.
inline bool feed(void *context, std::uint32_t first, std::uint32_t chunks, std::uint32_t *keys) {
    const auto &list = *static_cast<key_list *>(context);
    std::size_t from = std::size_t{first} * list.at.per_chunk();
    std::size_t to = std::min(list.keys.size(), from + std::size_t{chunks} * list.at.per_chunk());
    std::copy(list.keys.begin() + static_cast<long>(from),
              list.keys.begin() + static_cast<long>(to), keys);
    return true;
}

} // namespace test

// What the tests of the copy's rewriters share.
#pragma once

#include "compact/exe_transform.h"
#include "core/tasks.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace test {

// The copy of a `length`-byte original that w makes one `chunk` at a time, the chunks taken
// in a shuffled order on 8 threads at once.
inline std::string copy_by_shuffled_chunks(varn::compact::source_rewriter &w, std::uint64_t length,
                                           std::uint64_t chunk, std::mt19937 &rng) {
    std::vector<std::uint64_t> order((length + chunk - 1) / chunk);
    for (std::uint64_t c = 0; c < order.size(); ++c) {
        order[c] = c;
    }
    std::shuffle(order.begin(), order.end(), rng);
    std::string copy(length, '\0');
    varn::run_tasks(order.size(), 8, nullptr, [&](std::size_t k, unsigned) {
        std::uint64_t from = order[k] * chunk;
        std::uint64_t to = std::min<std::uint64_t>(length, from + chunk);
        w.rewrite(from, to, reinterpret_cast<unsigned char *>(copy.data()) + from);
        return true;
    });
    return copy;
}

} // namespace test

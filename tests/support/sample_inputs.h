// Seeded pairs of an original and a modified file, of the kinds a patch meets: scattered
// edits, moved pieces, repetitive data, long runs of zeros, executable-like code whose
// addresses shift when something is inserted, and empty or tiny files. The same kind, seed
// and size give the same pair.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace test {

enum class sample_kind {
    edits,     // bytes changed, inserted and deleted here and there
    moves,     // the original's pieces in another order, some twice
    repeats,   // a short motif repeated with variations: crowded keys
    zero_runs, // data between long runs of zeros, the runs grown and shrunk
    shifted,   // code with little-endian addresses, shifted behind an insertion
    unrelated, // two files with nothing in common
    tiny,      // a few bytes each
    empty_original,
    empty_modified,
};

struct sample_pair {
    std::string original;
    std::string modified;
};

sample_pair make_sample(sample_kind kind, std::uint32_t seed, std::size_t size);
const char *sample_name(sample_kind kind);

} // namespace test

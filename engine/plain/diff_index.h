// Creating a patch, the first stage: the index of the original, built before the scan.
//
// Takes the original as the run holds it (mapped, held whole by its cache, or its stream
// alone) and the step of its indexed positions. Every indexed position (every step-th one of
// each 4096-byte chunk, position 0 of every chunk included) is recorded under the hash of
// the true 16 bytes of the original there, zeros only behind the end of the file, so that
// every indexed window can be found. Runs on the run's thread; an original in memory is
// hashed by up to search_threads(r) threads at once, its stream by the run's thread alone.
// The index is the same for every lookup whatever the number.
#pragma once

#include "core/io.h"
#include "plain/search_index.h"

#include <cstdint>

namespace varn::detail {

// Where the index reads the original: from memory (mapped, or held whole by its cache with
// zeros behind it), or from its stream.
struct original_source {
    const unsigned char *data; // nullptr: read fromfp
    bool padded;               // data has at least 16 zero bytes behind the file
    std::uint32_t flen;
    std::uint32_t step;
    const mapped_file *mapping; // pages read are given back behind the reading, if set
};

// Builds `index` over the indexed positions of the original that `source` reads, in about
// `budget` bytes (the smaller of the original's length and the run's budget), for a modified
// file of `tolen` bytes, whose length decides whether huge pages back the index. Returns
// false after a report (a read failure, exhausted memory), or on a cancel request.
bool build_search_index(run &r, search_index &index, const original_source &source,
                        std::uint32_t budget, std::uint32_t tolen);

} // namespace varn::detail

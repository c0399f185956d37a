// The compact create's quick pass for files that are mostly unchanged: fingerprints of the
// original's aligned blocks, looked up by a rolling hash over the modified file, each hit
// verified and extended byte by byte into an exact run. Where the runs leave little of the
// modified file uncovered, the thorough search (search.h) works only in the gaps, against an
// index of only the original's parts they may come from: those near where the gaps'
// neighbouring runs take their bytes, and those no run takes. Any copy of at least twice the
// block's length is found by the runs, wherever it moved.
//
// The modified file is scanned in segments, one thread a segment, and the alignments found
// are the same whatever the number of threads.
#pragma once

#include "compact/encode.h"
#include "core/io.h"

#include <cstdint>
#include <vector>

namespace varn::compact {

// The bytes of each fingerprinted block of the original.
constexpr std::uint64_t quick_block = 64;
// The quick pass is tried for originals of at least this many bytes; below, indexing the
// whole original costs too little to save.
constexpr std::uint64_t quick_minimum = std::uint64_t{1} << 20;
// The runs stand in for the whole index where they leave at most one byte in quick_share of
// the modified file uncovered.
constexpr std::uint64_t quick_share = 100;

// The quick pass over `in` with `threads` threads, reporting the progress up to 60 percent.
// Where its runs leave at most a quick_share-th of the modified file uncovered, *near is set
// and *found holds the alignments (sorted, none overlapping); else *near is cleared, *found is
// left as it is, and the caller searches the whole file. Gives back the pages of
// `modified_map` (the modified file, when mapped) behind each segment scanned. False when
// memory ran out (*out_of_memory) or a cancel was asked.
bool find_quick_alignments(run &r, const inputs &in, unsigned threads,
                           const mapped_file *modified_map, std::vector<alignment> *found,
                           bool *near, bool *out_of_memory);

} // namespace varn::compact

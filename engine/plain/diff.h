// Creating a patch: a greedy single pass over the modified file with a sparse block index
// of the original.
//
// Every indexed position of the original (every position, or every step-th one within each
// 4096-byte chunk for large originals) is recorded under the hash of the 16 bytes there. The
// modified file is scanned from its first byte: the 16 bytes at the scan position are looked
// up, every recorded position with the same hash is checked byte for byte and extended
// forward while both files agree, and the longest match of at least 16 bytes wins (the
// earliest in the original among equals). The bytes skipped since the last match become an
// addition command, the match a match command, and the scan jumps behind it; without a match
// it moves on by one byte. A match shorter than 32 bytes removes its index entry, so a short
// piece of the original is used once. Matches grow forward only; there is no second pass.
#pragma once

#include "core/run.h"

#include <cstdint>

namespace varn {

// The distance between indexed positions within a chunk for an original of flen bytes and a
// budget of `budget` bytes: about 17 * flen / budget + 1, so that the index holds about
// budget / 17 positions at most. 1 up to 3700856 bytes with the first run's budget.
std::uint32_t index_step(std::uint32_t flen, std::uint32_t budget);

// How many threads a run may use for the work that does not change its result (building
// the index): the run's thread count (core/threads.h), up to the index's own limit. Every
// patch is the same whatever the number.
unsigned search_threads(const run &r);

// The index's memory budget in bytes is the session's (run::owner, else one of the run's own):
// every run first raises it by half (32-bit, wrapping) and the session keeps the raised value
// for its next run: 62914560 for the first.
//
// Writes to patchfp a patch that rebuilds tofp's file from fromfp's, ending in the trailer
// that records fromname, toname (both cut to their last path component, a '|' in them written
// as '_') and the original's length. Requires fromfp and tofp open for reading, patchfp open
// for writing and empty, and the three names set.
//
// Returns 0 with patchfp closed and set to nullptr; fromfp and tofp stay open, and both caches
// of the session (plain/session.h) stay filled until its next run. Returns -1 after a report:
// - "These files have nothing much in common.\n" when no match was found: patchfp has been
//   closed and set to nullptr, without a trailer;
// - a read failure, a write failure (patchfp is then closed), exhausted memory or an input of
//   4 GiB or more: patchfp is left open for the caller, holding no usable patch.
// A cancel request ends the run at the next progress point with -1 and no report, patchfp
// left open. The index is released on every path.
std::int32_t varndiff(run &r);

} // namespace varn

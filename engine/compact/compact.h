// engine/compact: the compact patch, our own format: a header with both files' lengths and
// checksums, blocks of zstd-compressed streams, a checksum of the whole patch. format.h has
// its layout; checking and applying it (the engine_compact_apply library) need nothing of
// creating it (engine_compact: the search and the writer). It uses core/, the C++ standard
// library, libzstd and libxxhash; nothing of plain/.
//
// The entry points work on the run they are given, as the plain ones do: a front end opens
// the streams and sets the names, calls one entry point, and closes what is left open. Each
// reports a failure once through varn_error and returns -1 (compact::test_patch: 0).
#pragma once

#include "core/run.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace varn {

// Whether fp's file starts with the compact patch's magic (fp is left at offset 0; false
// when it cannot be read). A front end asks this first and takes any other file for a
// plain patch.
bool is_compact_patch(FILE *fp);

// What a checked compact patch records.
struct compact_summary {
    std::uint16_t version = 0;
    std::uint64_t original_length = 0;
    std::uint64_t modified_length = 0;
    unsigned char original_sum[16] = {};
    unsigned char modified_sum[16] = {};
    unsigned char patch_sum[16] = {};
    std::uint32_t block_size = 0;
    std::uint32_t block_count = 0;
    std::string original_name;
    std::string modified_name;
    // The transform of the original that the blocks were made against (from version 2; 0 for
    // none), and its parameters: their coding, raw length and where they are stored.
    std::uint8_t transform = 0;
    std::uint8_t transform_coding = 0;
    std::uint32_t transform_raw = 0;
    std::uint32_t transform_stored = 0;
    std::uint64_t transform_at = 0;
    std::uint64_t patch_length = 0;
    // Per stream (ops, lengths, offsets, diffs, literals), over every block.
    std::uint64_t raw[5] = {};
    std::uint64_t stored[5] = {};
    // Operations by kind (copy, diff, add, seek) and the bytes the first three make; filled
    // only by compact::summarize_patch.
    std::uint64_t op_count[4] = {};
    std::uint64_t op_bytes[3] = {};
};

// The entry points, named as the plain format's are (plain/patch.h, plain/diff.h): the two
// formats' test_patch, varnpatch, summarize_patch and varndiff do the same for their format.
namespace compact {

// Checks patchfp as a compact patch: its magic and version, that it is whole, its checksum
// and the layout of its header and blocks. On success (1) toname holds an owned copy of the
// recorded modified name, *checked what the patch records, and patchfp stands at
// offset 0. On failure (0) the reason has been reported with patchname. Requires patchfp
// open for reading and patchname set; leaves patchfp open.
std::int32_t test_patch(run &r, compact_summary *checked);

// After a successful test_patch: rebuilds the modified file from fromfp into tofp.
// The original's length and checksum are checked before anything is written, the rebuilt
// file's checksum before the run reports success. Returns 0 with fromfp, tofp and patchfp
// closed (and set to nullptr); -1 after a reported failure or a cancel, the streams still
// open being the caller's to close.
std::int32_t varnpatch(run &r, const compact_summary &checked);

// After a successful test_patch: decodes every block without an original, to count
// its operations into checked's op_count and op_bytes. Returns 0, or -1 after a
// report. Leaves patchfp open.
std::int32_t summarize_patch(run &r, compact_summary *checked);

// Writes to patchfp a compact patch that rebuilds tofp's file from fromfp's, recording
// fromname and toname (their last path components) and both files' lengths and checksums.
// Requires fromfp and tofp open for reading, patchfp open for writing and empty, the three
// names set. Returns 0 with patchfp closed and set to nullptr (fromfp and tofp stay open);
// -1 after a report or a cancel, patchfp holding no usable patch: left open for the caller,
// or closed and set to nullptr after a failed write.
std::int32_t varndiff(run &r);

} // namespace compact

} // namespace varn

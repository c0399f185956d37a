// engine/plain: the plain patch format, the default, written byte for byte as it always has. This
// header and patch.cpp are its checking, applying and describing (the engine_apply library,
// which needs nothing of creating); diff.h is creating it, through the block hash (crc32.h),
// the index (table.h, search_index.h), the file caches (cache.h), the regions of the original
// read lately (read_regions.h) and the difference search, one stage a file: diff.cpp runs
// them, diff_index.h builds the index of the original, diff_marks.h marks positions ahead of
// the scan, diff_scan.h scans (reading through diff_inputs.h, asking about keys through
// diff_keys.h, taking entries as removed through diff_removals.h), diff_segments.h scans
// segments side by side, and diff_writer.h writes the patch; session.h is what outlives a
// create in a front end's session (the index budget, the file caches). Every entry point
// takes the run it works on (core/run.h). It uses core/ and the C++ standard library only.
//
// Checking and applying a patch.
//
// A patch is a command stream followed by a text trailer:
//   "VarnPatch|<original name>|<modified name>|<original length>|" then that text's length
//   in decimal, left-justified and blank-padded to five characters.
// There is no header, checksum or version; the trailer is found from the end of the file and
// the commands run from offset 0 up to the trailer. A match command copies a range of the
// original, an addition command carries new bytes:
//   command byte bit 0x01 set: match; offset field 1 byte (0x02), 2 bytes (0x04) or 4;
//     then length field 1 byte (0x08), 2 bytes (0x10) or 4.
//   bit 0x01 clear: addition; length field 1 byte (0x02), 2 bytes (0x04) or 4, then the data.
// When both width bits of a field are set the 1-byte width wins.
#pragma once

#include "core/run.h"

#include <cstdint>

namespace varn {

inline constexpr const char patch_magic[] = "VarnPatch";
constexpr unsigned cmd_match = 0x01;
constexpr unsigned cmd_offset8 = 0x02; // in an addition: the length field
constexpr unsigned cmd_offset16 = 0x04;
constexpr unsigned cmd_length8 = 0x08;
constexpr unsigned cmd_length16 = 0x10;

// The entry points work on the run they are given: its streams, names and numbers are the
// ones named below.
//
// Checks that patchfp ends in a well-formed trailer and splits it in tbuf. On success (1):
// patchlen is the command stream's length, ofilelen the recorded original length (0 when
// none is recorded), toname an owned copy of the recorded modified name, and patchfp stands
// at offset 0. On failure (0) the reason has been reported through varn_error with
// patchname. Requires patchfp open for reading and patchname set; leaves patchfp open.
std::int32_t test_patch(run &r);

// After a successful test_patch: the original's name as recorded in the trailer (in tbuf).
const char *recorded_original_name(const run &r);

// Rebuilds the modified file: checks the original's length against ofilelen (when that is
// not 0), then executes the command stream of patchfp, appending to tofp. Returns 0 with
// fromfp, tofp and patchfp closed (and set to nullptr). Returns -1 after a reported failure
// (a different original, a damaged command stream, a read or write error), or when a
// cancel was requested; the streams that are still open are then the caller's to close.
// Requires a successful test_patch on the same patchfp.
std::int32_t varnpatch(run &r);

// What a checked patch holds, for display: walked without an original.
struct patch_summary {
    std::uint32_t match_commands = 0;
    std::uint64_t match_bytes = 0;
    std::uint32_t addition_commands = 0;
    std::uint64_t addition_bytes = 0;
    std::uint64_t rebuilt_length = 0;
};

// Walks the command stream of patchfp after a successful test_patch. Returns 0, or -1 after
// reporting a damaged stream or a read error. Leaves patchfp open.
std::int32_t summarize_patch(run &r, patch_summary *summary);

} // namespace varn

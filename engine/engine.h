// The engine's one interface over the patch formats, for every front end: the command line,
// the desktop app and the library. The format is chosen here and nowhere else: a patch is
// recognised by its first bytes, a create is asked for by format. Checking, describing and
// applying (engine_patch) build without creating (engine_create).
//
// Layout of engine/, each part building on the ones before it:
//   core/     the run context and what every format uses
//   plain/    the plain patch: checking, applying, creating
//   compact/  the compact patch: checking, applying, creating
//   this      the interface over both
//   folders/  the folder patch, a tree's worth, on compact's entry points (folders/folders.h):
//             apart from this interface, which refuses a folder patch as no patch of a file
#pragma once

#include "compact/compact.h"
#include "core/run.h"
#include "plain/patch.h"
#include "plain/session.h"

#include <cstdint>
#include <string>

namespace varn {

enum class patch_format { plain = 0, compact = 1 };

// What a checked patch records, whatever its format.
struct description {
    patch_format format = patch_format::plain;
    std::string original_name;
    std::string modified_name;
    bool original_length_known = false; // a plain patch may record none
    std::uint64_t original_length = 0;
    bool modified_length_known = false; // a plain patch's, only once describe has walked it
    std::uint64_t modified_length = 0;
    // Whether an apply checks the original and the rebuilt file: a compact patch carries
    // checksums of both, a plain one carries none.
    bool checked = false;
    std::uint64_t patch_length = 0; // plain: the command stream's; compact: the whole file's
    patch_summary plain;            // plain, filled by describe
    compact_summary compact;        // compact: what the header records; counts by describe
};

// Checks r.patchfp as a patch of either format (r.patchname names it in messages): that it is
// whole and well formed, and for a compact patch that it matches its checksum. On success
// *d holds what it records, r.toname the recorded modified name, and r.patchfp stands at
// offset 0, ready for apply. Closes nothing.
result check(run &r, description *d);

// check, then walks the whole patch without an original to count what it holds into d->plain
// or d->compact. Closes nothing.
result describe(run &r, description *d);

// After a successful check of the same run: rebuilds the modified file from r.fromfp into
// r.tofp (r.fromname and r.toname name them in messages). A compact patch's original is
// checked before anything is written and the rebuilt file before the run reports success.
// On success all three streams are closed, and the last percentage reported is 100.
result apply(run &r, const description &d);

// Writes to r.patchfp a patch of `format` that rebuilds r.tofp's file from r.fromfp's,
// recording r.fromname and r.toname. On success r.patchfp is closed, r.fromfp and r.tofp stay
// open, and the last percentage reported is 100.
result create(run &r, patch_format format);

} // namespace varn

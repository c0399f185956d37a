// engine/folders: the folder patch, which rebuilds a whole tree (files, folders, symbolic
// links and their rwx bits) from an old one, into a new folder or in place. format.h has its
// layout; the listing of both trees (listing.h) says what becomes of each path, and one
// embedded compact patch rebuilds every file written, from the old files it reads. Checking
// and applying (engine_folders_apply) need nothing of creating (engine_folders). It uses
// core/ and compact/'s entry points, the C++ standard library, the system's calls, libzstd
// and libxxhash; nothing of plain/.
//
// No entry is ever written or read through a symbolic link: every path is opened beneath its
// tree's folder without following any (tree.h).
//
// The entry points take the run they are given: its sinks, console, cancel, threads and
// guard. Each reports a failure once through the run and returns a failed result.
#pragma once

#include "core/run.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace varn {

// Whether fp's file starts with the folder patch's magic (fp is left at offset 0; false when
// it cannot be read).
bool is_folder_patch(FILE *fp);

// One path of a folder patch's listing as describe_folder shows it.
struct folder_change {
    enum what { unchanged, changed, renamed, added, removed };
    what change = unchanged;
    std::string path;         // relative, '/' between components; bytes, not text
    char kind = 'f';          // in the new tree (for a removed entry, the old): 'f', 'd' or 'l'
    std::uint32_t mode = 0;   // rwx bits in the new tree; 0 for links and removed entries
    std::string target;       // a link's target in the new tree
    bool written = false;     // its contents are rebuilt (a file) or made (a link)
    std::uint64_t length = 0; // a written file's bytes
};

// What a checked folder patch records.
struct folder_summary {
    std::uint16_t version = 0;
    std::uint64_t entries = 0;  // paths listed
    std::uint64_t unlisted = 0; // unchanged paths the patch leaves out: counted, not listed
    // Paths by what becomes of them. A path in both trees is changed when its kind, mode,
    // contents or target differ; a renamed one is new with the contents of another old file.
    std::uint64_t unchanged = 0, changed = 0, renamed = 0, added = 0, removed = 0;
    std::uint64_t files = 0, folders = 0, links = 0; // in the new tree, of the paths listed
    std::uint64_t written_files = 0;                 // files the patch writes
    std::uint64_t written_bytes = 0;                 // their bytes
    std::uint64_t read_files = 0;                    // old files the patch reads
    std::uint64_t read_bytes = 0;                    // their bytes
    std::uint64_t listing_raw = 0, listing_stored = 0;
    std::uint64_t embedded_length = 0; // the compact patch's bytes
    std::uint64_t patch_length = 0;    // the whole file's
    unsigned char tree_sum[16] = {};
    unsigned char patch_sum[16] = {};
    std::vector<folder_change> list; // every path listed, in order: describe_folder
};

// A checked folder patch, ready to apply: what it records, read from r.patchfp.
struct folder_listing;
struct folder_patch {
    folder_patch();
    ~folder_patch();
    folder_patch(const folder_patch &) = delete;
    folder_patch &operator=(const folder_patch &) = delete;

    folder_summary summary;
    folder_listing *listing = nullptr; // owned
};

// Checks r.patchfp (named by r.patchname) as a folder patch: magic, version, that it is
// whole, its checksums, the listing (every path relative, without empty, "." or ".."
// components, sorted, each within a folder of its tree) and the embedded compact patch.
// Fills *p. Leaves r.patchfp open at offset 0.
result check_folder(run &r, folder_patch *p);

// check_folder, then lists every path into p->summary.list.
result describe_folder(run &r, folder_patch *p);

// What an apply did.
struct folder_outcome {
    bool up_to_date = false;   // in place: nothing was left to do, and nothing was changed
    std::uint64_t written = 0; // files and links written
    std::uint64_t removed = 0; // entries removed
    std::uint64_t kept = 0;    // removed folders left in place: they hold unlisted files
};

// After a successful check_folder of r.patchfp: rebuilds the new tree from old_dir.
// Every old file the patch reads is checked first (a missing or different one is named and
// nothing is written), every rebuilt file before it is moved into place.
// Without in_place: writes the tree into new_dir, which must not exist or be an empty folder;
// it is built beside it under a hidden name and moved into place once whole and checked
// against the tree's checksum. With in_place (new_dir unused): updates old_dir itself; each
// file is written and checked in a staging folder inside old_dir, then moved over its target;
// removals come last; an interrupted run leaves every file wholly old or wholly new, and a new
// run of the same patch finishes the job. Leaves r.patchfp open.
result apply_folder(run &r, const folder_patch &p, const char *old_dir, const char *new_dir,
                    bool in_place, folder_outcome *outcome);

// Writes to r.patchfp a folder patch that rebuilds new_dir's tree from old_dir's. Neither
// tree's links are followed; a device, named pipe or socket in either is refused, named. On
// success r.patchfp is closed and set to nullptr.
result create_folder(run &r, const char *old_dir, const char *new_dir);

} // namespace varn

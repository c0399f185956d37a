// The listing of a folder patch: every path of the old and the new tree, in one sorted list,
// with what becomes of it, coded as format.h and docs/folder-format.md describe.
#pragma once

#include "compact/compact.h"
#include "folders/folders.h"
#include "folders/format.h"
#include "folders/tree.h"

#include <cstdint>
#include <string>
#include <vector>

namespace varn::folders {

struct entry {
    std::string path;
    unsigned old_kind = none;
    unsigned new_kind = none;
    bool same = false;        // the new entry is the old one: same kind, same contents or target
    bool mode_same = false;   // and the same mode bits
    bool read = false;        // the old file is read by the embedded patch
    bool renamed = false;     // written with the contents of another old file
    std::uint32_t mode = 0;   // the new entry's rwx bits (files and folders)
    std::string target;       // a new link's target, unless same
    std::uint64_t length = 0; // a written file's length and checksum
    unsigned char sum[16] = {};
    std::uint64_t old_length = 0; // a read file's length and checksum
    unsigned char old_sum[16] = {};

    // A file whose bytes the embedded patch rebuilds.
    bool written_file() const { return new_kind == file && !same; }
    // A link made by the apply.
    bool written_link() const { return new_kind == link && !same; }
};

// Sorted by path bytes, as unsigned bytes: a folder comes before everything within it.
bool path_less(const std::string &a, const std::string &b);

// Whether `path` may name an entry: not empty, relative, at most max_path bytes, no NUL,
// no empty, "." or ".." component.
bool valid_path(const std::string &path);

// The raw listing of `entries`, which must be sorted and valid.
std::string encode(const std::vector<entry> &entries);

// Decodes `count` records from raw and checks them: each path valid and after the one
// before, each flag consistent with its kinds, each entry within a folder of its tree. False
// when anything breaks the format.
bool decode(const unsigned char *raw, std::size_t length, std::uint64_t count,
            std::vector<entry> *entries);

// What info counts a path as.
folder_change::what change_of(const entry &e);

// The running checksum of the new tree, in the canonical order: each new entry, in the
// listing's order, as its path, kind, mode and then a file's length and bytes or a link's
// target (see docs/folder-format.md).
void tree_entry_prefix(const entry &e, std::string *out);

} // namespace varn::folders

namespace varn {
struct folder_listing {
    std::vector<folders::entry> entries;
    // The embedded compact patch, copied out of the folder patch into a temporary file, and
    // what its check found; none when the patch writes no file.
    folders::fd_holder embedded;
    compact_summary embedded_summary;
};
} // namespace varn

// A second writer of the folder patch, sharing no code with the engine, written from
// docs/folder-format.md: it writes whatever listing a test gives it, with valid checksums, so
// that a hostile patch reaches the checks behind them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace folder_test {

// One record of the listing as the format has it. Kinds: 0 none, 1 file, 2 folder, 3 link.
struct record {
    std::string path;
    unsigned old_kind = 0;
    unsigned new_kind = 0;
    bool same = false;
    bool mode_same = false;
    bool renamed = false;
    unsigned mode = 0644;
    std::string contents;   // a written file's bytes
    std::string listed_sum; // its checksum in the listing, when not empty: not its bytes' own
    std::string target;     // a written link's target
    std::string old_bytes;  // a read old file's bytes (read when not empty)
};

// The whole patch: header, listing, an embedded compact patch rebuilding every written file
// from every read one (made by the engine's compact writer), footer.
std::string write_patch(const std::vector<record> &records);

// XXH3-128 in canonical form.
std::string checksum(const std::string &bytes);

} // namespace folder_test

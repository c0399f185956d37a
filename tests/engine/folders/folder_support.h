// Trees for the folder patch tests: building one from a description, reading one back as a
// map of its entries (kinds, modes, bytes and link targets), and one engine run that records
// its reports.
#pragma once

#include "core/run.h"
#include "folders/folders.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace folder_test {

struct node {
    char kind = 'f';      // 'f' file, 'd' folder, 'l' link
    unsigned mode = 0644; // rwx bits (not for links)
    std::string bytes;    // a file's contents, a link's target
    bool operator==(const node &o) const {
        return kind == o.kind && (kind == 'l' || mode == o.mode) && bytes == o.bytes;
    }
};

// Paths relative to the tree's folder, '/' between components.
using tree = std::map<std::string, node>;

node file(std::string bytes, unsigned mode = 0644);
node folder(unsigned mode = 0755);
node link(std::string target);

// Makes `t` in the folder `root` (which exists), parents before what they hold; folders get
// their bits last.
void build(const std::string &root, const tree &t);
// Makes the folders old_dir and new_dir and builds old_t and new_t in them.
void build_pair(const std::string &old_dir, const tree &old_t, const std::string &new_dir,
                const tree &new_t);
// Reads the tree beneath root back, without following links.
tree read_tree(const std::string &root);
// Every name in root and beneath it, hidden ones too, for "nothing left behind" checks.
std::vector<std::string> all_names(const std::string &root);

// A line per entry, for failure messages.
std::string show(const tree &t);

// One engine run with recording sinks.
struct engine_run {
    engine_run();
    varn::run r;
    std::vector<std::string> errors;
    std::vector<std::string> messages;
    std::vector<std::int32_t> percents;
};

// Creates the folder patch of old_dir -> new_dir at `patch` on `threads` threads (0: the
// default); the errors reported, if any.
bool create(const std::string &old_dir, const std::string &new_dir, const std::string &patch,
            std::vector<std::string> *errors = nullptr, unsigned threads = 0);
// Applies `patch` to old_dir, into new_dir or in place; the errors reported, if any.
bool apply(const std::string &old_dir, const std::string &patch, const std::string &new_dir,
           bool in_place, std::vector<std::string> *errors = nullptr,
           varn::folder_outcome *outcome = nullptr);

// Random bytes of a given length from a seed.
std::string noise(std::size_t length, unsigned seed);

} // namespace folder_test

// What the folder patch's reader and writer share: its messages, the nested run that works
// the embedded compact patch, and reading files whole through a checksum.
#pragma once

#include "compact/checksum.h"
#include "core/output.h"
#include "core/run.h"
#include "folders/tree.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace varn::folders {

// The messages of folder patches; each "%s" is a path, shown as the run shows names.
inline constexpr const char msg_cut[] = "\"%s\" is incomplete: the folder patch ends too soon.\n";
inline constexpr const char msg_damaged[] = "\"%s\" is damaged: it does not match its checksum.\n";
inline constexpr const char msg_newer[] =
    "\"%s\" needs a newer VarnPatch: it is a folder patch of a later version.\n";
inline constexpr const char msg_invalid[] =
    "\"%s\" is damaged: its contents break the folder patch format.\n";
inline constexpr const char msg_old_file_differs[] =
    "'%s' is different from the one used to create this patch\n";
inline constexpr const char msg_special[] =
    "\"%s\" is a device, a named pipe or a socket: a folder patch holds only files, folders "
    "and symbolic links.\n";
inline constexpr const char msg_through_link[] =
    "\"%s\" lies behind a symbolic link: nothing is written through one.\n";
inline constexpr const char msg_in_the_way[] =
    "\"%s\" is in the way: the folder holds something else there than the patch expects.\n";
inline constexpr const char msg_missing_folder[] =
    "\"%s\" is missing: the patch was made from a tree that has this folder.\n";
inline constexpr const char msg_holds_unlisted[] =
    "\"%s\" holds files the patch does not mention: it cannot become a file or a link.\n";
inline constexpr const char msg_up_to_date[] = "\"%s\" is already up to date.\n";
inline constexpr const char msg_tree_differs[] =
    "The rebuilt folder does not match the patch: \"%s\" is different from the one used to "
    "create this patch.\n";
inline constexpr const char msg_not_rebuilt[] = "\"%s\" was not rebuilt as the patch records it.\n";
inline constexpr const char msg_not_empty[] = "\"%s\" already exists and is not an empty folder.\n";
inline constexpr const char msg_changed_meanwhile[] =
    "\"%s\" changed while the patch was being made.\n";
inline constexpr const char msg_not_a_folder[] = "\"%s\" is not a folder.\n";
inline constexpr const char msg_kept[] =
    "Kept the folder \"%s\": it holds files the patch does not mention.\n";
inline constexpr const char msg_working_on[] = "%s\n";
inline constexpr const char msg_cannot_write[] = "Could not write \"%s\".\n";
inline constexpr const char msg_cannot_read[] = "Could not read \"%s\".\n";

// A run of its own for the embedded compact patch, lent the outer run's console, error sink,
// threads and guard. Its percentages take the outer run from `from` to `to`, and a cancel of
// the outer run reaches it at its next progress point.
class nested_run {
  public:
    nested_run(run &outer, std::int32_t from, std::int32_t to);
    ~nested_run();
    nested_run(const nested_run &) = delete;
    nested_run &operator=(const nested_run &) = delete;
    run &get() { return inner_; }
    // Hands the console's line state back to the outer run.
    void done();
    // From here on the nested run's reports are kept instead of passed on (nor written to the
    // console): a failure that the folder code can name better (an old file that differs, a
    // file it could not write) is reported in their place. pass_on_held passes the first kept
    // report on to the outer run, as it would have gone.
    void hold_reports();
    void pass_on_held();

  private:
    static void error(void *user, const char *format, std::va_list args);
    static void percent(void *user, std::int32_t percent);
    static void message(void *, const char *, std::va_list) {}
    run &outer_;
    run inner_;
    bool holding_ = false;
    bool held_ = false;            // a report is kept
    const char *format_ = nullptr; // its message, and the name it carries unless it has none
    std::string name_;
    bool named_ = false;
};

// One file of a tree in a stream of several: its path, and the length and checksum it must
// have (16 bytes, kept by the caller).
struct stream_part {
    const std::string *path = nullptr;
    std::uint64_t length = 0;
    const unsigned char *sum = nullptr;
};

// Why gather_files failed.
struct gather_failure {
    enum problem { none, differs, behind_link, unreadable, no_room };
    problem why = none;
    std::size_t part = 0; // the file that is not as recorded
    int error = 0;        // errno of a failed read or of the room that could not be had
};

// Gathers the files `parts` beneath the folder `root`, one after another, into one temporary
// file: what the embedded compact patch takes as an input, so that the patch's engine maps it
// instead of reading its own copy. Each file is opened beneath root without following links
// and checked in the same pass that reads it: a regular file of its length whose bytes have
// its checksum. The files are read side by side on up to `threads` threads. (A file on the
// disk, not in memory: the system's cache holds a file's pages in large pieces, and memory of
// the process's own would be made a page at a time, which took twice as long.) Returns its
// descriptor, or -1 with *failure saying why (a cancel leaves it at none).
int gather_files(int root, const std::vector<stream_part> &parts, unsigned threads,
                 const std::atomic<bool> *cancel, gather_failure *failure);

// A create keeps the bytes of each new file up to create_keeps_up_to long from the one reading
// that sums it, for the new tree's checksum and the embedded patch's modified file; a longer
// one is read on its own. Its readers stay at most create_keeps_at_once of kept bytes ahead of
// the listing that takes them.
inline constexpr std::uint64_t create_keeps_up_to = std::uint64_t{64} << 20;
inline constexpr std::uint64_t create_keeps_at_once = std::uint64_t{64} << 20;

// Reads fd from its start to its end through the checksum, and into `copy` unless it is -1.
// False with errno set; *length holds the bytes read. A cancel of `r`, when given, is heard
// after every MiB: false with errno ECANCELED.
bool hash_file(int fd, unsigned char sum[16], std::uint64_t *length, int copy = -1,
               const run *r = nullptr);

// Whether a name for the progress message should go out now: at most one every 50 ms.
class pacer {
  public:
    bool due();

  private:
    std::int64_t last_ = -1;
};

} // namespace varn::folders

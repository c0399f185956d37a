// The file system beneath a tree's folder, never through a symbolic link: every path is
// opened from the tree's own descriptor with openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS),
// or, where the system lacks it, one component at a time with O_NOFOLLOW. The last component
// is then worked on with the *at calls, which do not follow it either.
#pragma once

#include "core/run.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace varn::folders {

// A descriptor closed when it goes.
class fd_holder {
  public:
    fd_holder() = default;
    explicit fd_holder(int fd) : fd_(fd) {}
    fd_holder(fd_holder &&other) noexcept : fd_(other.release()) {}
    fd_holder &operator=(fd_holder &&other) noexcept;
    fd_holder(const fd_holder &) = delete;
    fd_holder &operator=(const fd_holder &) = delete;
    ~fd_holder() { reset(); }
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// Opens `path` (relative, checked by valid_path, or empty for the root itself) beneath the
// folder `root` with `flags` (O_CLOEXEC added; O_CREAT is not allowed), no symbolic link
// followed on the way or at its end. Returns the descriptor, or -1 with errno set: ELOOP or
// EXDEV for a link on the way.
int open_beneath(int root, const std::string &path, int flags);

// The same one component at a time with O_NOFOLLOW, as open_beneath does where the system
// lacks openat2: ELOOP for a link on the way or at the end.
int open_beneath_by_walk(int root, const std::string &path, int flags);

// The folder that holds `path`, opened as O_PATH beneath root, and the last component.
int open_parent(int root, const std::string &path, std::string *name);

// The last component of a path, and the part before it ("" for a top-level entry).
std::string name_part(const std::string &path);
std::string parent_part(const std::string &path);

// Removes the entry `name` in folder `dir` and, for a folder, everything within it, without
// following links. Returns 0 or an errno value.
int remove_tree(int dir, const std::string &name);

// A temporary file for one run: unnamed where the file system allows, in folder `dir`, else a
// name there removed at once. Open for reading and writing; -1 with errno set.
int temporary_file(int dir);
// The same in $TMPDIR (else /tmp).
int temporary_file();

// An entry of a tree on the disk.
struct tree_node {
    std::string path;
    unsigned kind = 0;      // format.h's file, folder or link
    std::uint32_t mode = 0; // rwx bits; 0 for a link
    std::uint64_t size = 0; // a file's
    std::string target;     // a link's
};

// `path` of the tree given as `shown`, for messages.
std::string shown_path(const std::string &shown, const std::string &path);

// Lists every entry beneath the folder `root`, following no link, sorted by path_less. A
// device, named pipe or socket is refused, and so is a path or a target too long for the
// format; each is reported with the tree's `shown` name and the path. False after a report,
// or on a cancel of r.
bool list_tree(run &r, int root, const std::string &shown, std::vector<tree_node> *nodes);

// Why a listing failed: the message and the shown path it names; no message for a cancel.
struct tree_failure {
    const char *message = nullptr;
    std::string name;
};

// The same on any thread, without a run: a failure is left in *failure for the caller to
// report, and `cancel` (when given) is heard between entries.
bool list_tree(int root, const std::string &shown, const std::atomic<bool> *cancel,
               std::vector<tree_node> *nodes, tree_failure *failure);

// Writes all of `length` bytes; false with errno set.
bool write_all(int fd, const void *data, std::size_t length);

} // namespace varn::folders

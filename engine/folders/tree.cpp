/*
 * Works on a tree through a descriptor of its folder: lists it, opens paths in it without
 * following links, removes parts of it and makes nameless temporary files. Opening asks the kernel
 * to resolve the whole path at once and falls back on a walk by components where that is refused.
 * Listing goes depth first and sorts just once, at the end, into the order the patch's listing
 * uses. Descriptors returned belong to the caller.
 */
#include "folders/tree.h"

#include "core/report.h"
#include "folders/common.h"
#include "folders/format.h"
#include "folders/listing.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace varn::folders {

fd_holder &fd_holder::operator=(fd_holder &&other) noexcept {
    if (this != &other) {
        reset(other.release());
    }
    return *this;
}

// Closes the descriptor held and owns fd from then on. fd must not be the one already held, which
// would be closed and then kept.
void fd_holder::reset(int fd) {
    if (fd_ >= 0) {
        close(fd_);
    }
    fd_ = fd;
}

namespace {

int openat2_beneath(int root, const char *path, int flags) {
#ifdef SYS_openat2
    // Zeroed as a whole: openat2 demands a mode of 0 when flags create no file.
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(flags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(syscall(SYS_openat2, root, path, &how, sizeof how));
#else
    (void)root;
    (void)path;
    (void)flags;
    // The same answer a kernel without the call gives, so open_beneath takes the walk in both
    // cases.
    errno = ENOSYS;
    return -1;
#endif
}

// The same one component at a time, each opened with O_NOFOLLOW: a link anywhere fails with
// ELOOP (or ENOTDIR on the way, which is turned into ELOOP when it is a link).
int walk_beneath(int root, const std::string &path, int flags) {
    // A duplicate, because dir closes each folder as the walk leaves it and root must stay open
    // for the caller.
    fd_holder dir(fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (!dir) {
        return -1;
    }
    std::size_t start = 0;
    while (true) {
        std::size_t slash = path.find('/', start);
        std::string part =
            path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        bool last = slash == std::string::npos;
        // O_PATH on the folders along the way needs no read permission on them. For "a/b/c", a and
        // b are opened like this and c with the caller's flags.
        int f = last ? flags : O_PATH | O_DIRECTORY;
        int next = openat(dir.get(), part.c_str(), f | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            if (errno == ENOTDIR) {
                struct stat st {};
                if (fstatat(dir.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISLNK(st.st_mode)) {
                    errno = ELOOP;
                }
            }
            return -1;
        }
        if (last) {
            // O_PATH | O_NOFOLLOW opens a link itself: no entry is taken through one.
            struct stat st {};
            if (fstat(next, &st) == 0 && S_ISLNK(st.st_mode)) {
                close(next);
                errno = ELOOP;
                return -1;
            }
            return next;
        }
        dir.reset(next);
        start = slash + 1;
    }
}

// What the recursion of walk shares. It refers to the caller's objects and lasts for one list_tree
// call.
struct tree {
    const std::string &shown;
    std::vector<tree_node> &nodes;
    const std::atomic<bool> *cancel;
    tree_failure &failure;
};

// Returns false so that a caller can record and fail in one statement. The walk stops at once on
// every level, so the first failure is the one kept.
bool report(tree &t, const char *message, const std::string &path) {
    t.failure.message = message;
    t.failure.name = shown_path(t.shown, path);
    return false;
}

// Lists the folder `dir` (whose path in the tree is `prefix`) into t.nodes, depth first.
bool walk(tree &t, int dir, const std::string &prefix) {
    // Opened anew instead of duplicated: a duplicate would share its read position with the
    // caller's descriptor, and one opened with O_PATH cannot be read.
    int fd = openat(dir, prefix.empty() ? "." : name_part(prefix).c_str(),
                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return report(t, msg_cannot_read, prefix);
    }
    DIR *d = fdopendir(fd);
    if (!d) {
        close(fd);
        return report(t, msg_cannot_read, prefix);
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error, and errno alone tells them apart, so
    // it is cleared before each call.
    errno = 0;
    while (dirent *de = readdir(d)) {
        std::string n = de->d_name;
        if (n != "." && n != "..") {
            names.push_back(std::move(n));
        }
        errno = 0;
    }
    if (errno != 0) {
        closedir(d);
        return report(t, msg_cannot_read, prefix);
    }
    bool ok = true;
    for (const std::string &n : names) {
        // Cancelling fails without a message, which is how callers tell it from an error.
        if (t.cancel && t.cancel->load(std::memory_order_relaxed)) {
            ok = false;
            break;
        }
        tree_node e;
        e.path = prefix.empty() ? n : prefix + "/" + n;
        if (e.path.size() > max_path) {
            ok = report(t, msg_invalid, e.path);
            break;
        }
        struct stat st {};
        if (fstatat(dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = report(t, msg_cannot_read, e.path);
            break;
        }
        // Drops the file type and the set-id and sticky bits: 0104755 becomes 0755.
        e.mode = st.st_mode & mode_bits;
        if (S_ISREG(st.st_mode)) {
            e.kind = file;
            e.size = static_cast<std::uint64_t>(st.st_size);
        } else if (S_ISDIR(st.st_mode)) {
            e.kind = folder;
        } else if (S_ISLNK(st.st_mode)) {
            e.kind = link;
            e.mode = 0;
            // Larger than the limit because readlinkat cuts a long target without saying so: a
            // result above max_target shows that it was too long. No NUL is added, hence the
            // assign by length.
            char to[max_target + 2];
            ssize_t n2 = readlinkat(dirfd(d), n.c_str(), to, sizeof to);
            if (n2 <= 0 || static_cast<std::size_t>(n2) > max_target) {
                ok = report(t, msg_cannot_read, e.path);
                break;
            }
            e.target.assign(to, static_cast<std::size_t>(n2));
        } else {
            ok = report(t, msg_special, e.path);
            break;
        }
        bool is_folder = e.kind == folder;
        // A copy, as e is moved away and the recursion may reallocate t.nodes, which would leave a
        // reference into it dangling.
        std::string path = e.path;
        t.nodes.push_back(std::move(e));
        // d stays open during the recursion, so each level of depth costs a descriptor. max_path
        // bounds the depth.
        if (is_folder && !walk(t, dirfd(d), path)) {
            ok = false;
            break;
        }
    }
    closedir(d);
    return ok;
}

} // namespace

std::string shown_path(const std::string &shown, const std::string &path) {
    std::string base = shown;
    // "out//" with "a/b" shows as "out/a/b". A lone "/" is kept, not emptied.
    while (base.size() > 1 && base.back() == '/') {
        base.pop_back();
    }
    return path.empty() ? base : base + "/" + path;
}

bool list_tree(int root, const std::string &shown, const std::atomic<bool> *cancel,
               std::vector<tree_node> *nodes, tree_failure *failure) {
    nodes->clear();
    *failure = tree_failure();
    tree t{shown, *nodes, cancel, *failure};
    if (!walk(t, root, "")) {
        return false;
    }
    // Depth-first order would not do even with each folder's names sorted: "a-b" belongs between
    // "a" and "a/b".
    std::sort(nodes->begin(), nodes->end(),
              [](const tree_node &a, const tree_node &b) { return path_less(a.path, b.path); });
    return true;
}

bool list_tree(run &r, int root, const std::string &shown, std::vector<tree_node> *nodes) {
    tree_failure failure;
    if (list_tree(root, shown, &r.cancel, nodes, &failure)) {
        return true;
    }
    if (failure.message) {
        varn_error(r, failure.message, failure.name.c_str());
    }
    return false;
}

int open_beneath(int root, const std::string &path, int flags) {
    // The empty path is the root itself. The duplicate keeps the access root was opened with;
    // flags play no part.
    if (path.empty()) {
        return fcntl(root, F_DUPFD_CLOEXEC, 0);
    }
    flags |= O_CLOEXEC | O_NOFOLLOW;
    int fd = openat2_beneath(root, path.c_str(), flags);
    // A link where a folder should be fails as "not a folder"; the walk tells it for a link.
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM && errno != ENOTDIR)) {
        // With O_PATH and O_NOFOLLOW a final link is opened itself instead of failing, so it is
        // turned into the ELOOP that other flags give.
        if (fd >= 0 && (flags & O_PATH)) {
            struct stat st {};
            if (fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) {
                close(fd);
                errno = ELOOP;
                return -1;
            }
        }
        return fd;
    }
    // Reached without openat2 in the kernel, when a system call filter answers EPERM, or to tell a
    // link from a plain file on the way.
    return walk_beneath(root, path, flags);
}

// Gives the walk alone, even where the kernel has openat2.
int open_beneath_by_walk(int root, const std::string &path, int flags) {
    if (path.empty()) {
        return fcntl(root, F_DUPFD_CLOEXEC, 0);
    }
    return walk_beneath(root, path, flags | O_CLOEXEC | O_NOFOLLOW);
}

std::string name_part(const std::string &path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A path without a slash gives "", which open_beneath takes as the root.
std::string parent_part(const std::string &path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The last component is neither opened nor checked, so what is then done with *name on this
// descriptor must itself not follow links.
int open_parent(int root, const std::string &path, std::string *name) {
    *name = name_part(path);
    return open_beneath(root, parent_part(path), O_PATH | O_DIRECTORY);
}

// Returns 0 or an errno value. A name that does not exist counts as removed, so a removal cut
// short can be run again.
int remove_tree(int dir, const std::string &name) {
    struct stat st {};
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? 0 : errno;
    }
    if (!S_ISDIR(st.st_mode)) {
        // A link is removed itself; what it points to is untouched.
        return unlinkat(dir, name.c_str(), 0) == 0 ? 0 : errno;
    }
    int fd = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // A folder without read or search permission is ours to open: give them back first.
        if (errno != EACCES || fchmodat(dir, name.c_str(), 0700, 0) != 0) {
            return errno;
        }
        fd = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            return errno;
        }
    }
    // Removing entries needs write and search permission on their folder: 0555 becomes 0755.
    // Should this fail, the removals below report it.
    if (!(st.st_mode & S_IWUSR) || !(st.st_mode & S_IXUSR)) {
        fchmod(fd, (st.st_mode & 07777) | 0700);
    }
    DIR *d = fdopendir(fd);
    if (!d) {
        int error = errno;
        close(fd);
        return error;
    }
    // All names are read before the first removal, since changing a folder while reading it may
    // make readdir skip entries.
    std::vector<std::string> names;
    while (dirent *de = readdir(d)) {
        std::string n = de->d_name;
        if (n != "." && n != "..") {
            names.push_back(n);
        }
    }
    int error = 0;
    for (const std::string &n : names) {
        // Goes on after a failure to remove as much as it can; the last error is returned and the
        // folder itself is then left.
        if (int e = remove_tree(dirfd(d), n)) {
            error = e;
        }
    }
    closedir(d);
    if (error) {
        return error;
    }
    return unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

// O_TMPFILE makes a file that has no name at all. The three errors let through are those of a file
// system or kernel without it; others are returned as they are.
int temporary_file(int dir) {
    int fd = openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != ENOENT)) {
        return fd;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned long bits = 0;
        if (getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits)) {
            // Without random bits, the process and attempt numbers still give each try another
            // name. O_EXCL keeps a guessed name from opening an existing file.
            bits = static_cast<unsigned long>(getpid()) * 7919u + static_cast<unsigned>(attempt);
        }
        char name[40];
        std::snprintf(name, sizeof name, ".varnpatch-tmp-%016lx", bits);
        fd = openat(dir, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            // Unlinked at once, so the file vanishes with its last descriptor even if the process
            // is killed later.
            unlinkat(dir, name, 0);
            return fd;
        }
        if (errno != EEXIST) {
            return -1;
        }
    }
    return -1;
}

int temporary_file() {
    const char *folder = std::getenv("TMPDIR");
    if (!folder || !*folder) {
        folder = "/tmp";
    }
    // The folder's descriptor closes on return; the file made in it stays open.
    fd_holder dir(open(folder, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        return -1;
    }
    return temporary_file(dir.get());
}

// Writes at the descriptor's current position and goes on after a short write or a signal. After a
// failure, part of the data may already be written.
bool write_all(int fd, const void *data, std::size_t length) {
    const char *p = static_cast<const char *>(data);
    while (length > 0) {
        ssize_t n = write(fd, p, length);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        p += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace varn::folders

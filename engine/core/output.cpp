#include "core/output.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace varn {

namespace {

// The process's umask, read where the system shows it: umask() can only be read by setting
// it, which would race with any other thread creating a file. 022 where it is not shown.
mode_t process_umask() {
    mode_t mask = 022;
    if (FILE *status = std::fopen("/proc/self/status", "re")) {
        char line[256];
        while (std::fgets(line, sizeof line, status)) {
            unsigned value = 0;
            if (std::sscanf(line, "Umask: %o", &value) == 1) {
                mask = static_cast<mode_t>(value & 0777);
                break;
            }
        }
        std::fclose(status);
    }
    return mask;
}

std::string folder_of(const std::string &path) {
    std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string &path) {
    std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// ".<name>.XXXXXX" beside the target. The target's name is cut so that the hidden one stays
// within the longest name a folder takes: a target whose name is itself that long must work.
std::string hidden_template(const std::string &target) {
    std::string folder = folder_of(target);
    std::string name = name_of(target).substr(0, NAME_MAX - std::string("..XXXXXX").size());
    return (folder == "/" ? "" : folder) + "/." + name + ".XXXXXX";
}

// Moves `from` to `to`; without `replace` an existing `to` stays and the result is EEXIST.
int move_into_place(const std::string &from, const std::string &to, bool replace) {
    if (replace) {
        return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    }
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return errno;
    }
    // A file system without the no-replace move: a hard link refuses an existing name too.
    if (link(from.c_str(), to.c_str()) == 0) {
        unlink(from.c_str());
        return 0;
    }
    return errno;
}

// The path of the file that `path` names once symbolic links in its last component are
// followed, so that an output given as a link replaces the file behind it and the link
// stays. A link to nothing yet names the file to make. Empty, with errno set, for a loop.
std::string behind_links(std::string path) {
    for (int links = 0; links < 40; ++links) {
        char to[PATH_MAX];
        ssize_t n = readlink(path.c_str(), to, sizeof to);
        if (n < 0) {
            return path; // not a link, or nothing there: the path itself
        }
        if (n == static_cast<ssize_t>(sizeof to)) {
            errno = ENAMETOOLONG;
            return {};
        }
        std::string link(to, static_cast<std::size_t>(n));
        if (link.empty() || link[0] != '/') {
            link.insert(0, folder_of(path) + "/");
        }
        path = link;
    }
    errno = ELOOP;
    return {};
}

// Six characters for a hidden name, random on each call; a name taken already is tried again
// by the caller.
std::string unique_suffix() {
    unsigned long mix = 0;
    if (getrandom(&mix, sizeof mix, 0) != static_cast<ssize_t>(sizeof mix)) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        mix = static_cast<unsigned long>(now.tv_nsec) ^
              (static_cast<unsigned long>(getpid()) << 16) ^ reinterpret_cast<std::uintptr_t>(&now);
    }
    static const char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string suffix(6, 'x');
    for (char &c : suffix) {
        c = digits[mix % 36];
        mix /= 36;
    }
    return suffix;
}

} // namespace

bool fill_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // The lower ones are open by now, so /dev/null takes this number.
        int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null != fd) {
            if (null >= 0) {
                close(null);
            }
            return false;
        }
    }
    return true;
}

mode_t new_file_mode() {
    return 0666 & ~process_umask();
}

FILE *pending_open(pending_output &out, const std::string &asked, mode_t mode) {
    pending_discard(out);
    const std::string target = behind_links(asked);
    if (target.empty()) {
        return nullptr;
    }
    struct stat existing {};
    if (stat(target.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
        errno = EINVAL;
        return nullptr;
    }
    out.target = target;
    int fd = open(folder_of(target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0 && access("/proc/self/fd", X_OK) != 0) {
        close(fd); // without /proc an unnamed file could not be given its name later
        fd = -1;
    }
    if (fd < 0) {
        std::string temp = hidden_template(target);
        fd = mkostemp(temp.data(), O_CLOEXEC);
        if (fd < 0) {
            return nullptr;
        }
        out.temp = temp;
    }
    if (fchmod(fd, mode & 0777) != 0) {
        int saved = errno;
        close(fd);
        pending_discard(out);
        errno = saved;
        return nullptr;
    }
    int stream_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    FILE *fp = stream_fd >= 0 ? fdopen(stream_fd, "wb") : nullptr;
    if (!fp) {
        int saved = errno;
        if (stream_fd >= 0) {
            close(stream_fd);
        }
        close(fd);
        pending_discard(out);
        errno = saved;
        return nullptr;
    }
    out.fd = fd;
    return fp;
}

FILE *stream_on(int fd, const char *mode) {
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        return nullptr;
    }
    FILE *fp = fdopen(copy, mode);
    if (!fp) {
        int saved = errno;
        close(copy);
        errno = saved;
        return nullptr;
    }
    if (fseeko(fp, 0, SEEK_SET) != 0) {
        int saved = errno;
        std::fclose(fp);
        errno = saved;
        return nullptr;
    }
    return fp;
}

FILE *input_open(const char *path) {
    // Without O_NONBLOCK, opening a named pipe would wait for a writer.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    struct stat st {};
    int saved = EINVAL;
    if (fstat(fd, &st) != 0) {
        saved = errno;
    } else if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
        int flags = fcntl(fd, F_GETFL);
        if (flags != -1 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) {
            if (FILE *fp = fdopen(fd, "rb")) {
                return fp;
            }
        }
        saved = errno;
    }
    close(fd);
    errno = saved;
    return nullptr;
}

int pending_commit(pending_output &out, bool replace) {
    if (out.fd < 0) {
        return EBADF;
    }
    if (out.temp.empty()) {
        // Give the unnamed file a hidden name first: a link cannot replace an existing file.
        std::string proc = "/proc/self/fd/" + std::to_string(out.fd);
        for (int attempt = 0; attempt < 100 && out.temp.empty(); ++attempt) {
            std::string name = hidden_template(out.target);
            name.replace(name.size() - 6, 6, unique_suffix());
            if (linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                out.temp = name;
            } else if (errno != EEXIST) {
                int saved = errno;
                pending_discard(out);
                return saved;
            }
        }
        if (out.temp.empty()) {
            pending_discard(out);
            return EEXIST;
        }
    }
    int result = move_into_place(out.temp, out.target, replace);
    if (result != 0) {
        pending_discard(out);
        return result;
    }
    out.temp.clear();
    close(out.fd);
    out.fd = -1;
    return 0;
}

void pending_discard(pending_output &out) {
    if (!out.temp.empty()) {
        unlink(out.temp.c_str());
        out.temp.clear();
    }
    if (out.fd >= 0) {
        close(out.fd);
        out.fd = -1;
    }
}

} // namespace varn

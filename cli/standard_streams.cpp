#include "standard_streams.h"

#include "core/io.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace cli {

namespace {

// A new file in `folder` for reading and writing that is gone once its descriptor is closed:
// one without a name where the file system makes them, else one whose name is removed at once.
int unnamed_file(const std::string &folder) {
    int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
        return fd;
    }
    std::string name = folder + "/.varnpatch-input-XXXXXX";
    fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) {
        unlink(name.c_str());
    }
    return fd;
}

bool write_all(int fd, const char *p, std::size_t n) {
    while (n > 0) {
        ssize_t done = ::write(fd, p, n);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done <= 0) {
            if (done == 0) {
                errno = EIO;
            }
            return false;
        }
        p += done;
        n -= static_cast<std::size_t>(done);
    }
    return true;
}

} // namespace

spooled spool_input(FILE *in) {
    spooled result;
    const char *tmpdir = std::getenv("TMPDIR");
    result.folder = tmpdir && *tmpdir ? tmpdir : "/tmp";
    int fd = unnamed_file(result.folder);
    if (fd < 0) {
        result.error = errno;
        return result;
    }
    auto fail = [&](int error, bool reading) {
        close(fd);
        result.error = error;
        result.read_failed = reading;
        return result;
    };
    std::vector<char> buffer(std::size_t{1} << 20);
    std::uint64_t left = varn::max_file_length + 1;
    while (left > 0) {
        std::size_t want = left < buffer.size() ? static_cast<std::size_t>(left) : buffer.size();
        errno = 0;
        std::size_t got = std::fread(buffer.data(), 1, want, in);
        if (got > 0 && !write_all(fd, buffer.data(), got)) {
            return fail(errno, false);
        }
        left -= got;
        if (got < want) {
            if (std::ferror(in)) {
                return fail(errno ? errno : EIO, true);
            }
            break;
        }
    }
    if (lseek(fd, 0, SEEK_SET) != 0) {
        return fail(errno, false);
    }
    if (!(result.fp = fdopen(fd, "rb"))) {
        return fail(errno, false);
    }
    return result;
}

FILE *pass_through::open() {
    cookie_io_functions_t calls{};
    calls.write = &pass_through::write;
    calls.close = &pass_through::close;
    FILE *fp = fopencookie(this, "wb", calls);
    if (fp) {
        // `out` has a buffer of its own; the engine hands over large pieces anyway.
        std::setvbuf(fp, nullptr, _IONBF, 0);
    }
    return fp;
}

ssize_t pass_through::write(void *self, const char *bytes, std::size_t size) {
    auto *to = static_cast<pass_through *>(self);
    if (!to->out_) {
        to->written_ += size;
        return static_cast<ssize_t>(size);
    }
    // A short write is tried again for the rest, whose failure then gives the reason in errno
    // for the engine's message; a stream that gives none is taken for an I/O error.
    std::size_t n = 0;
    errno = 0;
    while (n < size) {
        std::size_t done = std::fwrite(bytes + n, 1, size - n, to->out_);
        n += done;
        if (done == 0) {
            break;
        }
    }
    if (n < size && errno == 0) {
        errno = EIO;
    }
    to->written_ += n;
    return static_cast<ssize_t>(n);
}

int pass_through::close(void *self) {
    FILE *out = static_cast<pass_through *>(self)->out_;
    if (!out) {
        return 0;
    }
    return std::fflush(out) == 0 && !std::ferror(out) ? 0 : EOF;
}

} // namespace cli

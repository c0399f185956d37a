/*
 * Supplies the stdio streams and the run lifecycle that the fuzz targets use. Input bytes reach
 * the engine through a cookie stream or a memory file, and what it writes comes back through a
 * collecting cookie stream. The collected bytes and the error count are globals of this file, not
 * members of engine_run, so starting any run resets them for all: use one run at a time.
 */
#include "fuzz_support.h"

#include "bus_guard.h"
#include "core/report.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

namespace fuzz {

namespace {

struct reader {
    std::string bytes;
    std::size_t at = 0;
};

ssize_t read_bytes(void *cookie, char *buf, std::size_t size) {
    auto *r = static_cast<reader *>(cookie);
    // seek_bytes accepts positions past the end; there this yields 0, end of input, instead of
    // letting the unsigned subtraction wrap. With 10 bytes, at 8 and size 4, n is 2.
    std::size_t n = r->at < r->bytes.size() ? std::min(size, r->bytes.size() - r->at) : 0;
    std::memcpy(buf, r->bytes.data() + r->at, n);
    r->at += n;
    return static_cast<ssize_t>(n);
}

int seek_bytes(void *cookie, off64_t *offset, int whence) {
    auto *r = static_cast<reader *>(cookie);
    off64_t base = whence == SEEK_SET   ? 0
                   : whence == SEEK_CUR ? static_cast<off64_t>(r->at)
                                        : static_cast<off64_t>(r->bytes.size());
    if (base + *offset < 0) {
        return -1;
    }
    // stdio expects the new absolute position back through offset, whatever whence was.
    r->at = static_cast<std::size_t>(base + *offset);
    *offset = base + *offset;
    return 0;
}

int close_reader(void *cookie) {
    delete static_cast<reader *>(cookie);
    return 0;
}

std::string collected;

ssize_t collect(void *, const char *buf, std::size_t size) {
    collected.append(buf, size);
    return static_cast<ssize_t>(size);
}

ssize_t discard(void *, const char *, std::size_t size) {
    // Claiming the full size keeps stdio from seeing a write error.
    return static_cast<ssize_t>(size);
}

std::size_t error_count = 0;

void count_error(void *, const char *, std::va_list) {
    ++error_count;
}

FILE *silent_console() {
    static FILE *console = fopencookie(nullptr, "w", {nullptr, discard, nullptr, nullptr});
    return console;
}

} // namespace

void check_failed(const char *condition, const char *file, int line) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
    std::abort();
}

bool split(const std::uint8_t *data, std::size_t size, std::string *first, std::string *second) {
    if (size < 2) {
        return false;
    }
    // For 9 bytes starting 05 00, first gets 5 and second the other 2; starting FF FF, length is
    // cut to 7 and second is empty.
    std::size_t length = std::min(data[0] | (std::size_t{data[1]} << 8), size - 2);
    const char *bytes = reinterpret_cast<const char *>(data) + 2;
    first->assign(bytes, length);
    second->assign(bytes + length, size - 2 - length);
    return true;
}

engine_run::engine_run() {
    begin();
}

void engine_run::begin() {
    collected.clear();
    error_count = 0;
    session_ = std::make_unique<varn::session>();
    run_ = std::make_unique<varn::run>();
    run_->owner = session_.get();
    run_->guard = frontend::bus_guard(); // as the programs' runs have it: files are mapped
    run_->sinks = {count_error, nullptr, nullptr, nullptr};
    varn::set_console(*run_, silent_console());
    checked_ = varn::compact_summary{};
}

engine_run::~engine_run() {
    end();
}

void engine_run::end() {
    // The run holds a raw pointer to the session, so it must go first.
    run_.reset(); // closes the streams still open
    session_.reset();
}

void engine_run::restart() {
    // Ending first lets bytes flushed by closing streams land in collected before begin() clears
    // it.
    end();
    begin();
}

FILE *engine_run::file(const std::string &bytes) {
    int fd = memfd_create("fuzz-input", MFD_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            close(fd);
            return nullptr;
        }
        done += static_cast<std::size_t>(n);
    }
    // The writes left the offset at the end, so rewind before reading. Once fdopen succeeds, the
    // stream owns fd.
    FILE *fp = lseek(fd, 0, SEEK_SET) == 0 ? fdopen(fd, "rb") : nullptr;
    if (!fp) {
        close(fd);
    }
    return fp;
}

FILE *engine_run::input(const std::string &bytes) {
    return fopencookie(new reader{bytes, 0}, "rb", {read_bytes, nullptr, seek_bytes, close_reader});
}

FILE *engine_run::output() {
    return fopencookie(nullptr, "wb", {nullptr, collect, nullptr, nullptr});
}

// The reference is to the shared buffer: copy it before another run begins.
const std::string &engine_run::written() const {
    return collected;
}

std::size_t engine_run::errors() const {
    return error_count;
}

} // namespace fuzz

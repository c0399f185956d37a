/*
 * Gives the engine its access to input bytes, by a mapping where a page guard can watch one and by
 * reads or a heap copy otherwise. A mapped_file owns one mapping and its guard entry, with data_
 * non-null exactly while it is mapped, and pages dropped from it are read from the file again when
 * next touched. input_bytes tries that mapping first, then either copies the stream or keeps a
 * descriptor for positioned reads, and remembers in lost_ that bytes went missing. Small helpers
 * measure streams, copy parts of them, clean up file names and notice an input that changed during
 * a run.
 */
#include "core/io.h"

#include "core/messages.h"
#include "core/pages.h"
#include "core/report.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

namespace varn {

namespace {

// Maps the file 64 KiB past a 2 MiB boundary of the address space, in room taken for it
// first; MAP_FAILED when there is no room. A huge page maps 2 MiB of a file at a 2 MiB
// boundary of both the file and the address space, so none can map any of this file: a fault
// maps the 64 KiB around it at most, and its pages can be given back 64 KiB at a time.
void *map_past_huge_pages(int fd, std::uint64_t length) {
    constexpr std::uintptr_t huge = huge_page_bytes;
    constexpr std::uintptr_t skew = std::uintptr_t{64} << 10;
    std::uintptr_t span = page_ceil(length);
    // The extra huge + skew covers the worst rounding: the start moves up by less than 2 MiB, then
    // by 64 KiB, and span bytes still fit behind it.
    std::size_t room = span + huge + skew;
    void *r = mmap(nullptr, room, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (r == MAP_FAILED) {
        return MAP_FAILED;
    }
    auto start = reinterpret_cast<std::uintptr_t>(r);
    // Rounded up to the boundary, then skewed: a reservation starting at 3 MiB puts the file at 4
    // MiB + 64 KiB.
    std::uintptr_t at = (start + huge - 1) / huge * huge + skew;
    // MAP_FIXED replaces pages of the reservation in place, so no other thread's mapping can take
    // the address between the two calls.
    void *p = mmap(reinterpret_cast<void *>(at), length, PROT_READ, MAP_PRIVATE | MAP_FIXED, fd, 0);
    if (p == MAP_FAILED) {
        munmap(r, room);
        return MAP_FAILED;
    }
    // The room on either side goes back.
    if (at > start) {
        munmap(r, at - start);
    }
    if (start + room > at + span) {
        munmap(reinterpret_cast<void *>(at + span), start + room - (at + span));
    }
    return p;
}

} // namespace

std::int32_t copypart(FILE *out, FILE *in, std::uint32_t off, std::uint32_t lenin) {
    char buf[1024];
    fseeko(in, static_cast<off_t>(off), SEEK_SET);
    std::uint32_t left = lenin;
    while (left > 0) {
        // A lenin of 2500 is copied in chunks of 1024, 1024 and 452 bytes.
        std::size_t chunk = left >= sizeof buf ? sizeof buf : left;
        std::size_t got = std::fread(buf, 1, chunk, in);
        if (got == 0) {
            break; // at the end of the input every further chunk reads nothing as well
        }
        std::fwrite(buf, 1, got, out);
        left -= static_cast<std::uint32_t>(chunk);
    }
    return static_cast<std::int32_t>(lenin);
}

void stripdir(char *str) {
    std::size_t len = std::strlen(str);
    // The scan runs from the end and stops before index 0, so "/name" stays as it is, while "a/bc"
    // becomes "bc" and "dir/" becomes empty.
    for (std::size_t i = len; i-- > 1;) {
        if (str[i] == '/') {
            std::memmove(str, str + i + 1, len - i); // with the terminating zero byte
            return;
        }
    }
}

// Measures by seeking, so the stream is left at its end and a reader must seek back first. A
// stream that cannot seek is reported as unreadable, and *length is then untouched.
bool stream_length(run &r, FILE *fp, const char *name, std::uint64_t *length) {
    off_t end = -1;
    if (fseeko(fp, 0, SEEK_END) == 0) {
        end = ftello(fp);
    }
    if (end < 0) {
        varn_error(r, msg_could_not_read, name ? name : "");
        return false;
    }
    *length = static_cast<std::uint64_t>(end);
    return true;
}

bool stream_length(run &r, FILE *fp, const char *name, std::uint32_t *length) {
    std::uint64_t end = 0;
    if (!stream_length(r, fp, name, &end)) {
        return false;
    }
    // Checked in 64 bits before narrowing, as a longer file would otherwise wrap to a small
    // length.
    if (end > max_file_length) {
        varn_error(r, msg_too_large, name ? name : "");
        return false;
    }
    *length = static_cast<std::uint32_t>(end);
    return true;
}

bool mapped_file::map(FILE *fp, std::uint64_t length, page_guard *guard, bool small_pages) {
    unmap();
    int fd = fileno(fp);
    // Unguarded, a mapping could kill the program: the stream is read instead.
    if (!guard) {
        return false;
    }
    struct stat st {};
    // The size must still be the one measured earlier: touching mapped pages beyond the file's end
    // raises a signal instead of returning an error. An empty file is refused too, since mmap
    // rejects a zero length.
    if (length == 0 || fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) != length) {
        return false;
    }
    void *p = small_pages ? map_past_huge_pages(fd, length) : MAP_FAILED;
    if (p == MAP_FAILED) {
        p = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
    }
    if (p == MAP_FAILED) {
        return false;
    }
    // The members are set only once the guard has accepted the range, so a failure here leaves the
    // object unmapped.
    if ((entry_ = guard->watch(p, length)) < 0) {
        munmap(p, length);
        return false;
    }
    guard_ = guard;
    data_ = static_cast<const unsigned char *>(p);
    length_ = length;
    return true;
}

void mapped_file::unmap() {
    if (data_) {
        // Unwatched while still mapped: after munmap the system may give the same addresses to
        // another mapping, which the guard would then take for this one.
        guard_->unwatch(entry_);
        guard_ = nullptr;
        entry_ = -1;
        munmap(const_cast<unsigned char *>(data_), length_);
        data_ = nullptr;
        length_ = 0;
    }
}

bool mapped_file::lost() const {
    return data_ && guard_->lost(entry_);
}

// Rounds inward, so a page shared with bytes outside the range is kept. With 4 KiB pages, 5000 to
// 13000 gives 8192 to 12288, and 100 to 4000 gives 4096 to 0, which callers must treat as empty.
mapped_file::range mapped_file::whole_pages(std::uint64_t from, std::uint64_t to) const {
    to = to < length_ ? to : length_;
    return range{page_ceil(from), page_floor(to)};
}

void mapped_file::drop(std::uint64_t from, std::uint64_t to) const {
    range r = whole_pages(from, to);
    if (data_ && r.from < r.to) {
        madvise(const_cast<unsigned char *>(data_) + r.from, r.to - r.from, MADV_DONTNEED);
    }
}

void mapped_file::drop_ranges(const range *ranges, std::size_t count) const {
    if (!data_ || count == 0) {
        return;
    }
    constexpr std::size_t most = ranges_per_call;
    iovec list[most];
#ifdef SYS_process_madvise
    // A system without the calls says so once; this mapping does not ask again.
    int self = -1;
    if (!without_lists_.load(std::memory_order_relaxed)) {
        self = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
        if (self < 0 && errno == ENOSYS) {
            without_lists_.store(true, std::memory_order_relaxed);
        }
    }
#else
    int self = -1;
#endif
    // Each round gathers up to `most` non-empty ranges; i advances inside the gathering loop, so
    // both the list call and the fallback finish a batch before the next begins.
    for (std::size_t i = 0; i < count;) {
        std::size_t n = 0;
        std::uint64_t bytes = 0;
        for (; i < count && n < most; ++i) {
            range r = whole_pages(ranges[i].from, ranges[i].to);
            if (r.from < r.to) {
                list[n].iov_base = const_cast<unsigned char *>(data_) + r.from;
                list[n++].iov_len = r.to - r.from;
                bytes += r.to - r.from;
            }
        }
        // An older system takes no list for MADV_DONTNEED, or only part of it: then one call
        // a range (giving a range back twice is giving it back once).
#ifdef SYS_process_madvise
        if (self >= 0 && n > 0 &&
            syscall(SYS_process_madvise, self, list, n, MADV_DONTNEED, 0) ==
                static_cast<long>(bytes)) {
            continue;
        }
#endif
        for (std::size_t j = 0; j < n; ++j) {
            madvise(list[j].iov_base, list[j].iov_len, MADV_DONTNEED);
        }
    }
    if (self >= 0) {
        close(self);
    }
}

input_watch::input_watch(FILE *fp) {
    struct stat st {};
    const int fd = fp ? fileno(fp) : -1;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return;
    }
    // A descriptor of its own keeps the check working after the caller closes the stream.
    fd_ = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    length_ = static_cast<std::uint64_t>(st.st_size);
    seconds_ = st.st_mtim.tv_sec;
    nanoseconds_ = st.st_mtim.tv_nsec;
}

input_watch::~input_watch() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

bool input_watch::changed() const {
    struct stat st {};
    if (fd_ < 0) {
        return false;
    }
    // A failing fstat counts as a change, whereas an input that was never watched counts as
    // unchanged.
    return fstat(fd_, &st) != 0 || static_cast<std::uint64_t>(st.st_size) != length_ ||
           st.st_mtim.tv_sec != seconds_ || st.st_mtim.tv_nsec != nanoseconds_;
}

std::string plain_file_name(const char *recorded) {
    std::string name = recorded ? recorded : "";
    std::string::size_type slash = name.rfind('/');
    if (slash != std::string::npos) {
        name.erase(0, slash + 1);
    }
    for (char &c : name) {
        // The cast matters where char is signed: bytes of a UTF-8 name from 0x80 up would be
        // negative and be replaced as control characters.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            c = '_';
        }
    }
    return name == "." || name == ".." ? std::string() : name;
}

void input_bytes::release() {
    // Must come before the unmapping, because the mapping reports no loss once its data_ is null.
    lost_.store(lost(), std::memory_order_relaxed);
    map_.unmap();
    std::free(copy_);
    copy_ = nullptr;
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
    length_ = 0;
}

bool input_bytes::load(run &r, FILE *fp, std::uint64_t length, const char *name) {
    release();
    lost_.store(false, std::memory_order_relaxed);
    length_ = length;
    if (length == 0 || map_.map(fp, length, r.guard)) {
        return true;
    }
    copy_ = static_cast<unsigned char *>(std::malloc(length));
    if (!copy_) {
        varn_error(r, msg_out_of_memory, nullptr);
        return false;
    }
    // The rewind is needed because measuring the length left the stream at its end.
    if (fseeko(fp, 0, SEEK_SET) != 0 || std::fread(copy_, 1, length, fp) != length) {
        varn_error(r, msg_could_not_read, name);
        return false;
    }
    return true;
}

bool input_bytes::open(run &r, FILE *fp, std::uint64_t length, const char *name) {
    release();
    lost_.store(false, std::memory_order_relaxed);
    length_ = length;
    if (length == 0 || map_.map(fp, length, r.guard)) {
        return true;
    }
    struct stat st {};
    const int fd = fileno(fp);
    // Positioned reads need a seekable input, so a pipe, for example, is loaded into memory
    // instead.
    if (fd < 0 || fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) ||
        (fd_ = fcntl(fd, F_DUPFD_CLOEXEC, 0)) < 0) {
        return load(r, fp, length, name);
    }
    return true;
}

// The caller keeps pos + n within the length, as the memory branch does not check it.
bool input_bytes::read(std::uint64_t pos, std::uint64_t n, unsigned char *out) const {
    if (const unsigned char *d = data()) {
        std::memcpy(out, d + pos, n);
        return true;
    }
    for (std::uint64_t done = 0; done < n;) {
        // pread may return fewer bytes than asked, hence the loop, and it leaves alone the file
        // offset that the duplicate shares with the stream.
        ssize_t got = pread(fd_, out + done, n - done, static_cast<off_t>(pos + done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            // The whole output is cleared, including bytes already read, so a failed read yields
            // zeros rather than a mixture.
            std::memset(out, 0, n);
            lost_.store(true, std::memory_order_relaxed);
            return false;
        }
        done += static_cast<std::uint64_t>(got);
    }
    return true;
}

} // namespace varn

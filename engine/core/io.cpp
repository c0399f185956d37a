#include "core/io.h"

#include "core/messages.h"
#include "core/pages.h"
#include "core/report.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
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
void *map_past_huge_pages(int fd, std::uint32_t length) {
    constexpr std::uintptr_t huge = huge_page_bytes;
    constexpr std::uintptr_t skew = std::uintptr_t{64} << 10;
    std::uintptr_t span = page_ceil(length);
    std::size_t room = span + huge + skew;
    void *r = mmap(nullptr, room, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (r == MAP_FAILED) {
        return MAP_FAILED;
    }
    auto start = reinterpret_cast<std::uintptr_t>(r);
    std::uintptr_t at = (start + huge - 1) / huge * huge + skew;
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

// Mapped files whose pages can vanish: a file cut short while it is mapped, or a page that
// cannot be read from its disk, raises SIGBUS at the first touch. Within a mapping listed
// here, the handler puts a page of zeros in its place and marks the mapping lost, so that
// the run goes on to its end and then fails with "Could not read", its output discarded,
// instead of the whole program (the desktop app too) being killed. Anything else goes to
// the handler that was there before.
struct guarded_range {
    std::atomic<bool> used{false};
    std::atomic<std::uintptr_t> begin{0}; // 0: not listed (yet)
    std::atomic<std::uintptr_t> end{0};
    std::atomic<bool> lost{false};
};
constexpr unsigned max_guarded = 32;
guarded_range guarded[max_guarded];
struct sigaction previous_bus_action {};

void on_bus_error(int signal, siginfo_t *info, void *context) {
    auto at = reinterpret_cast<std::uintptr_t>(info->si_addr);
    for (guarded_range &g : guarded) {
        std::uintptr_t begin = g.begin.load(std::memory_order_acquire);
        if (begin != 0 && at >= begin && at < g.end.load(std::memory_order_acquire)) {
            void *page = reinterpret_cast<void *>(page_floor(at));
            if (mmap(page, page_bytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) !=
                MAP_FAILED) {
                g.lost.store(true, std::memory_order_relaxed);
                return; // the read is made again, and finds zeros
            }
        }
    }
    if (previous_bus_action.sa_flags & SA_SIGINFO) {
        previous_bus_action.sa_sigaction(signal, info, context);
        return;
    }
    if (previous_bus_action.sa_handler != SIG_DFL && previous_bus_action.sa_handler != SIG_IGN) {
        previous_bus_action.sa_handler(signal);
        return;
    }
    // As it was: the faulting read, made again, ends the program as it always would.
    sigaction(SIGBUS, &previous_bus_action, nullptr);
}

bool install_bus_handler() {
    struct sigaction action {};
    action.sa_sigaction = on_bus_error;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGBUS, &action, &previous_bus_action) == 0;
}

// The entry for [begin, begin + length), or -1 when none is free or there is no handler.
int guard_range(const void *begin, std::uint32_t length) {
    static const bool installed = install_bus_handler();
    if (!installed) {
        return -1;
    }
    for (unsigned i = 0; i < max_guarded; ++i) {
        bool was = false;
        if (guarded[i].used.compare_exchange_strong(was, true)) {
            auto b = reinterpret_cast<std::uintptr_t>(begin);
            guarded[i].lost.store(false, std::memory_order_relaxed);
            guarded[i].end.store(b + page_ceil(length), std::memory_order_release);
            guarded[i].begin.store(b, std::memory_order_release);
            return static_cast<int>(i);
        }
    }
    return -1;
}

void unguard_range(int i) {
    guarded[i].begin.store(0, std::memory_order_release);
    guarded[i].end.store(0, std::memory_order_release);
    guarded[i].used.store(false, std::memory_order_release);
}

} // namespace

std::int32_t copypart(FILE *out, FILE *in, std::uint32_t off, std::uint32_t lenin) {
    char buf[1024];
    fseeko(in, static_cast<off_t>(off), SEEK_SET);
    std::uint32_t left = lenin;
    while (left > 0) {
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
    for (std::size_t i = len; i-- > 1;) {
        if (str[i] == '/') {
            std::memmove(str, str + i + 1, len - i); // with the terminating zero byte
            return;
        }
    }
}

bool stream_length(FILE *fp, const char *name, std::uint32_t *length) {
    off_t end = -1;
    if (fseeko(fp, 0, SEEK_END) == 0) {
        end = ftello(fp);
    }
    if (end < 0) {
        varn_error(msg_could_not_read, name ? name : "");
        return false;
    }
    if (static_cast<std::uint64_t>(end) > max_file_length) {
        varn_error(msg_too_large, name ? name : "");
        return false;
    }
    *length = static_cast<std::uint32_t>(end);
    return true;
}

bool mapped_file::map(FILE *fp, std::uint32_t length, bool small_pages) {
    unmap();
    int fd = fileno(fp);
    struct stat st {};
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
    // Unguarded, a mapping could kill the program: the stream is read instead.
    if ((guard_ = guard_range(p, length)) < 0) {
        munmap(p, length);
        return false;
    }
    data_ = static_cast<const unsigned char *>(p);
    length_ = length;
    return true;
}

void mapped_file::unmap() {
    if (data_) {
        unguard_range(guard_);
        guard_ = -1;
        munmap(const_cast<unsigned char *>(data_), length_);
        data_ = nullptr;
        length_ = 0;
    }
}

bool mapped_file::lost() const {
    return data_ && guarded[guard_].lost.load(std::memory_order_relaxed);
}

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
    // A system without the calls says so once; it is not asked again.
    static std::atomic<bool> without_lists{false};
    int self = -1;
    if (!without_lists.load(std::memory_order_relaxed)) {
        self = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
        if (self < 0 && errno == ENOSYS) {
            without_lists.store(true, std::memory_order_relaxed);
        }
    }
#else
    int self = -1;
#endif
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

std::string plain_file_name(const char *recorded) {
    std::string name = recorded ? recorded : "";
    std::string::size_type slash = name.rfind('/');
    if (slash != std::string::npos) {
        name.erase(0, slash + 1);
    }
    for (char &c : name) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            c = '_';
        }
    }
    return name == "." || name == ".." ? std::string() : name;
}

void input_bytes::release() {
    lost_ = lost();
    map_.unmap();
    std::free(copy_);
    copy_ = nullptr;
    length_ = 0;
}

bool input_bytes::load(FILE *fp, std::uint32_t length, const char *name) {
    release();
    lost_ = false;
    length_ = length;
    if (length == 0 || map_.map(fp, length)) {
        return true;
    }
    copy_ = static_cast<unsigned char *>(std::malloc(length));
    if (!copy_) {
        varn_error(msg_out_of_memory, nullptr);
        return false;
    }
    if (fseeko(fp, 0, SEEK_SET) != 0 || std::fread(copy_, 1, length, fp) != length) {
        varn_error(msg_could_not_read, name);
        return false;
    }
    return true;
}

} // namespace varn

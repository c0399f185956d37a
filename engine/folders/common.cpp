#include "folders/common.h"

#include "compact/checksum.h"
#include "core/report.h"
#include "core/tasks.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace varn::folders {

nested_run::nested_run(run &outer, std::int32_t from, std::int32_t to) : outer_(outer) {
    inner_.sinks = {error, percent, message, this};
    inner_.console = outer.console;
    inner_.console.progress = false;
    inner_.console.quiet = true;
    inner_.threads = outer.threads;
    inner_.guard = outer.guard;
    inner_.block_size = outer.block_size;
    inner_.memory = outer.memory; // the embedded patch is made within the outer run's budget
    // The embedded patch is part of the outer run: its allocations are asked of the same
    // policy, and a create belongs to the same session.
    inner_.allocations = outer.allocations;
    inner_.owner = outer.owner;
    outer.progress.stage(from, to, 100);
    if (outer.cancelled()) {
        inner_.cancel.store(true);
    }
}

nested_run::~nested_run() {
    close_streams(inner_);
}

void nested_run::done() {
    outer_.console.line_open = inner_.console.line_open;
    outer_.console.line_hidden = inner_.console.line_hidden;
}

void nested_run::hold_reports() {
    holding_ = true;
    inner_.console.fp = nullptr;
}

void nested_run::pass_on_held() {
    if (held_) {
        held_ = false;
        varn_error(outer_, format_, named_ ? name_.c_str() : nullptr);
    }
}

void nested_run::error(void *user, const char *format, std::va_list args) {
    auto *self = static_cast<nested_run *>(user);
    if (self->holding_) {
        // A report carries one name, or is passed as "%s" with the message as its argument.
        if (!self->held_) {
            self->held_ = true;
            const char *arg = va_arg(args, const char *);
            self->named_ = std::strcmp(format, "%s") != 0;
            self->format_ = self->named_ ? format : arg;
            self->name_ = self->named_ && arg ? arg : "";
        }
        return;
    }
    // The console has had its copy; the outer sink hears the same report.
    if (self->outer_.sinks.error) {
        self->outer_.sinks.error(self->outer_.sinks.user, format, args);
    }
}

void nested_run::percent(void *user, std::int32_t percent) {
    auto *self = static_cast<nested_run *>(user);
    if (!self->outer_.progress.at(static_cast<std::uint64_t>(percent))) {
        self->inner_.cancel.store(true);
    }
}

bool hash_file(int fd, unsigned char sum[16], std::uint64_t *length, int copy, const run *r) {
    compact::running_checksum hash;
    if (!hash.ready()) {
        errno = ENOMEM;
        return false;
    }
    constexpr std::size_t piece = std::size_t{1} << 20;
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[piece]);
    if (!buffer) {
        errno = ENOMEM;
        return false;
    }
    *length = 0;
    off_t at = 0;
    while (true) {
        if (r && r->cancelled()) {
            errno = ECANCELED;
            return false;
        }
        ssize_t n = pread(fd, buffer.get(), piece, at);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (n == 0) {
            break;
        }
        hash.add(buffer.get(), static_cast<std::size_t>(n));
        if (copy >= 0 && !write_all(copy, buffer.get(), static_cast<std::size_t>(n))) {
            return false;
        }
        at += n;
        *length += static_cast<std::uint64_t>(n);
    }
    hash.result(sum);
    return true;
}

namespace {

// Reads the whole part `p` through a buffer of its own into `out` at offset `at`, and checks it.
// A sparse file's holes read as zeros: they are summed as such and left as holes in `out`,
// which already has its whole length, so that a large file mostly unwritten takes neither
// the time nor the disk of its length.
gather_failure::problem read_part(int root, const stream_part &p, int out, std::uint64_t at,
                                  int *error) {
    fd_holder fd(open_beneath(root, *p.path, O_RDONLY));
    struct stat st {};
    if (!fd) {
        *error = errno;
        return *error == ELOOP || *error == EXDEV ? gather_failure::behind_link
                                                  : gather_failure::differs;
    }
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) != p.length) {
        return gather_failure::differs;
    }
    constexpr std::size_t piece = std::size_t{1} << 20;
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[piece]);
    compact::running_checksum hash;
    if (!buffer || !hash.ready()) {
        *error = ENOMEM;
        return gather_failure::no_room;
    }
    static const unsigned char zeros[std::size_t{64} << 10] = {};
    std::uint64_t got = 0, data_end = 0;
    while (got < p.length) {
        if (got >= data_end) {
            // Where the next data starts and ends; where the system cannot tell, all is data.
            off_t data = lseek(fd.get(), static_cast<off_t>(got), SEEK_DATA), hole = -1;
            if (data < 0 && errno == ENXIO) {
                data = hole = static_cast<off_t>(p.length); // a hole to the end
            } else if (data >= 0) {
                hole = lseek(fd.get(), data, SEEK_HOLE);
            }
            if (data < 0 || hole < 0) {
                data = static_cast<off_t>(got);
                hole = static_cast<off_t>(p.length);
            }
            std::uint64_t zeros_end =
                std::min<std::uint64_t>(static_cast<std::uint64_t>(data), p.length);
            while (got < zeros_end) {
                std::size_t n = static_cast<std::size_t>(
                    std::min<std::uint64_t>(sizeof zeros, zeros_end - got));
                hash.add(zeros, n);
                got += n;
            }
            data_end = std::min<std::uint64_t>(static_cast<std::uint64_t>(hole), p.length);
            if (data_end <= got) {
                data_end = p.length; // a hole reported at the data: read it
            }
            continue;
        }
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece, data_end - got));
        ssize_t n = pread(fd.get(), buffer.get(), want, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            *error = n < 0 ? errno : 0;
            return n < 0 ? gather_failure::unreadable : gather_failure::differs;
        }
        hash.add(buffer.get(), static_cast<std::size_t>(n));
        if (pwrite(out, buffer.get(), static_cast<std::size_t>(n), static_cast<off_t>(at + got)) !=
            n) {
            *error = errno ? errno : EIO;
            return gather_failure::no_room;
        }
        got += static_cast<std::uint64_t>(n);
    }
    unsigned char sum[16];
    hash.result(sum);
    return std::memcmp(sum, p.sum, 16) == 0 ? gather_failure::none : gather_failure::differs;
}

} // namespace

int gather_files(int root, const std::vector<stream_part> &parts, unsigned threads,
                 const std::atomic<bool> *cancel, gather_failure *failure) {
    *failure = gather_failure{};
    std::vector<std::uint64_t> starts;
    std::uint64_t total = 0;
    for (const stream_part &p : parts) {
        starts.push_back(total);
        total += p.length;
    }
    auto no_room = [&](int error) {
        failure->why = gather_failure::no_room;
        failure->error = error;
        return -1;
    };
    fd_holder fd(temporary_file());
    if (!fd || ftruncate(fd.get(), static_cast<off_t>(total)) != 0) {
        return no_room(errno);
    }
    std::vector<gather_failure::problem> found(parts.size(), gather_failure::none);
    std::vector<int> errors(parts.size(), 0);
    // The largest first, so that the longest reading does not come last.
    std::vector<std::size_t> order(parts.size());
    for (std::size_t k = 0; k < order.size(); ++k) {
        order[k] = k;
    }
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return parts[a].length > parts[b].length;
    });
    // A thread is worth starting for some 64 files or 1 MiB: starting one costs about as much
    // as reading either.
    const auto worth = static_cast<unsigned>(
        std::min<std::uint64_t>(threads, 1 + parts.size() / 64 + total / (std::uint64_t{1} << 20)));
    tasks_end ended = run_tasks(parts.size(), worth, cancel, [&](std::size_t t, unsigned) {
        std::size_t k = order[t];
        found[k] = read_part(root, parts[k], fd.get(), starts[k], &errors[k]);
        return true;
    });
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (found[k] != gather_failure::none) {
            failure->why = found[k];
            failure->part = k;
            failure->error = errors[k];
            return -1;
        }
    }
    if (ended != tasks_end::done) {
        return ended == tasks_end::out_of_memory ? no_room(ENOMEM) : -1;
    }
    return fd.release();
}

bool pacer::due() {
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
                   .count();
    if (last_ >= 0 && now - last_ < 50) {
        return false;
    }
    last_ = now;
    return true;
}

} // namespace varn::folders

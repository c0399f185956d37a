#include "folders/common.h"

#include "compact/checksum.h"
#include "core/report.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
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

void nested_run::error(void *user, const char *format, std::va_list args) {
    auto *self = static_cast<nested_run *>(user);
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
    std::vector<unsigned char> buffer(1 << 20);
    *length = 0;
    off_t at = 0;
    while (true) {
        if (r && r->cancelled()) {
            errno = ECANCELED;
            return false;
        }
        ssize_t n = pread(fd, buffer.data(), buffer.size(), at);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (n == 0) {
            break;
        }
        hash.add(buffer.data(), static_cast<std::size_t>(n));
        if (copy >= 0 && !write_all(copy, buffer.data(), static_cast<std::size_t>(n))) {
            return false;
        }
        at += n;
        *length += static_cast<std::uint64_t>(n);
    }
    hash.result(sum);
    return true;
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

// libvarnpatch: the C interface of varnpatch.h over the engine's one interface (engine.h).
// Each call builds a fresh engine run from the varn_run's settings, opens the files as the
// command line does (inputs read-only, outputs atomically), and ends by closing all it opened.
// The run lends the engine no console and no page guard: nothing is written to the process's
// standard streams, and no file is mapped (an apply of a compact patch reads its inputs a
// part at a time instead).
#include "varnpatch.h"

#include "core/output.h"
#include "engine.h"
#include "folders/folders.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

struct varn_run {
    int format = VARN_FORMAT_PLAIN;
    unsigned threads = 0;
    unsigned long long memory = 0; // 0: half the machine's
    bool overwrite = false;
    void (*progress)(void *user, int percent) = nullptr;
    void *progress_user = nullptr;
    // The plain index budget, raised by half by each plain create of this run. Only the budget
    // outlives a call: each call has a session of its own for the rest (the file caches of
    // the plain search, which hold the whole original), so that it gives back all its memory.
    std::uint32_t indexsize = varn::initial_indexsize;
    std::string message;
    // The names of the last description, which varn_description points to.
    std::string original_name;
    std::string modified_name;

    // varn_cancel's request and the engine run it reaches. A request stays pending until a
    // call settles (ends its cancellable part) and takes it; a call in progress is reached
    // through `current` as well.
    std::mutex cancel_lock;
    bool cancel_pending = false;
    varn::run *current = nullptr;
};

namespace {

// The text of one message, without the line breaks that end (or, for one, start) the
// engine's messages.
std::string trimmed(const std::string &text) {
    std::string::size_type begin = text.find_first_not_of('\n');
    if (begin == std::string::npos) {
        return {};
    }
    std::string::size_type end = text.find_last_not_of('\n');
    return text.substr(begin, end - begin + 1);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
std::string formatted(const char *format, std::va_list args) {
    std::va_list again;
    va_copy(again, args);
    int length = std::vsnprintf(nullptr, 0, format, again);
    va_end(again);
    if (length <= 0) {
        return {};
    }
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<std::size_t>(length));
    return text;
}
#pragma GCC diagnostic pop

// The last component of a path, trailing slashes not counted: the name a patch records.
std::string last_component(std::string path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos || path.size() == 1 ? path : path.substr(slash + 1);
}

// One call on a varn_run: the engine run it works with, its sinks bound to the varn_run,
// reachable by varn_cancel from the moment it exists until it settles.
class call {
  public:
    explicit call(varn_run &owner) : owner_(owner) {
        owner_.message.clear();
        engine.sinks.error = error_sink;
        engine.sinks.percent = percent_sink;
        engine.sinks.user = this;
        engine.threads = owner_.threads;
        engine.memory = owner_.memory;
        session.indexsize = owner_.indexsize;
        engine.owner = &session;
        std::lock_guard<std::mutex> held(owner_.cancel_lock);
        if (owner_.cancel_pending) {
            engine.cancel.store(true, std::memory_order_relaxed);
        }
        owner_.current = &engine;
    }
    call(const call &) = delete;
    call &operator=(const call &) = delete;
    ~call() {
        settle();
        owner_.indexsize = session.indexsize;
    }

    varn_run &owner() { return owner_; }

    // Whether a cancel has been asked for; a call that sees one settles and returns
    // cancelled() at once.
    bool cancel_asked() const { return engine.cancelled(); }

    // Ends the part of the call that a cancel reaches: from here on a request waits for the
    // next call. True when a request came before: it is taken, and the call must end as
    // cancelled without writing anything.
    bool settle() {
        std::lock_guard<std::mutex> held(owner_.cancel_lock);
        if (!owner_.current) {
            return false;
        }
        owner_.current = nullptr;
        const bool asked = owner_.cancel_pending || engine.cancelled();
        owner_.cancel_pending = false;
        return asked;
    }

    int cancelled() {
        owner_.message = "cancelled; nothing was written";
        return VARN_CANCELLED;
    }

    // A failure the library finds itself, worded as the command line words it: `format` has
    // one "%s" for the path; error, when not 0, is appended as the system describes it.
    int fail(const char *format, const char *path, int error = 0) {
        if (owner_.message.empty()) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
            int length = std::snprintf(nullptr, 0, format, path);
            std::string text(static_cast<std::size_t>(length > 0 ? length : 0) + 1, '\0');
            std::snprintf(text.data(), text.size(), format, path);
#pragma GCC diagnostic pop
            text.resize(text.size() - 1);
            if (error) {
                text += ": ";
                text += std::strerror(error);
            }
            owner_.message = text;
        }
        return VARN_FAILED;
    }

    // The status of a call whose engine entry point failed: cancelled, or failed with the
    // engine's report.
    int engine_failed() {
        if (settle()) {
            return cancelled();
        }
        if (owner_.message.empty()) {
            owner_.message = "the operation failed";
        }
        return VARN_FAILED;
    }

    varn::session session; // before the engine run, which may use it until it ends
    varn::run engine;

  private:
    // The first report of a call is its message: later ones follow from it.
    static void error_sink(void *user, const char *format, std::va_list args) {
        varn_run &owner = static_cast<call *>(user)->owner_;
        if (owner.message.empty()) {
            try {
                owner.message = trimmed(formatted(format, args));
            } catch (...) {
                owner.message.clear();
            }
        }
    }
    static void percent_sink(void *user, std::int32_t percent) {
        auto *c = static_cast<call *>(user);
        if (c->owner_.progress) {
            c->owner_.progress(c->owner_.progress_user, percent);
        }
    }

    varn_run &owner_;
};

// Opens an input for reading, as the command line does: only a regular file or a block
// device will do. nullptr after the call's failure message.
FILE *open_input(call &c, const char *path) {
    struct stat st {};
    if (stat(path, &st) != 0) {
        c.fail("cannot open \"%s\"", path, errno);
        return nullptr;
    }
    if (S_ISDIR(st.st_mode)) {
        c.fail("\"%s\" is a folder, not a file", path);
        return nullptr;
    }
    FILE *fp = varn::input_open(path);
    if (!fp) {
        if (errno == EINVAL) {
            c.fail("\"%s\" is not a regular file", path);
        } else {
            c.fail("cannot read \"%s\"", path, errno);
        }
    }
    return fp;
}

// An output written beside its target and moved over it only by commit().
class output_file {
  public:
    output_file() = default;
    output_file(const output_file &) = delete;
    output_file &operator=(const output_file &) = delete;
    ~output_file() { varn::pending_discard(pending_); }

    // Opens the new file for `path` with the permission bits `mode`: a folder or a device at
    // the path is refused, and so is an existing file unless the run overwrites. nullptr
    // after the call's failure message.
    FILE *open(call &c, const char *path, mode_t mode) {
        struct stat st {};
        if (stat(path, &st) == 0) {
            if (S_ISDIR(st.st_mode)) {
                c.fail("\"%s\" is a folder; name a file to write", path);
                return nullptr;
            }
            if (!S_ISREG(st.st_mode)) {
                c.fail("\"%s\" is not a regular file; name a file to write", path);
                return nullptr;
            }
            if (!c.owner().overwrite) {
                c.fail("\"%s\" already exists (set overwrite to replace it)", path);
                return nullptr;
            }
        }
        FILE *fp = varn::pending_open(pending_, path, mode);
        if (!fp) {
            c.fail("cannot write \"%s\"", path, errno);
        }
        return fp;
    }

    // After a successful engine run, with the output's stream closed: settles the call and
    // moves the file into place, unless a cancel came first.
    int commit(call &c) {
        if (c.settle()) {
            varn::pending_discard(pending_);
            return c.cancelled();
        }
        if (int error = varn::pending_commit(pending_, c.owner().overwrite)) {
            return c.fail("cannot write \"%s\"", pending_.target.c_str(), error);
        }
        return VARN_OK;
    }

  private:
    varn::pending_output pending_;
};

// A descriptor closed when it goes out of scope.
class descriptor {
  public:
    descriptor() = default;
    descriptor(const descriptor &) = delete;
    descriptor &operator=(const descriptor &) = delete;
    ~descriptor() {
        if (fd >= 0) {
            close(fd);
        }
    }
    int fd = -1;
};

// An anonymous file in memory, or failing that an unnamed temporary file. -1 with errno set.
int memory_file(const char *name) {
    int fd = memfd_create(name, MFD_CLOEXEC);
    if (fd >= 0 || (errno != ENOSYS && errno != EINVAL)) {
        return fd;
    }
    const char *folder = std::getenv("TMPDIR");
    fd = open(folder && *folder ? folder : "/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    return fd;
}

bool write_all(int fd, const void *bytes, std::size_t size) {
    const auto *p = static_cast<const unsigned char *>(bytes);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool read_all(int fd, void *bytes, std::size_t size) {
    auto *p = static_cast<unsigned char *>(bytes);
    off_t at = 0;
    while (size > 0) {
        ssize_t n = pread(fd, p, size, at);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// A stream reading `size` bytes at `bytes` through a memory file. nullptr after the call's
// failure message.
FILE *memory_input(call &c, const char *name, const void *bytes, std::size_t size) {
    descriptor file;
    file.fd = memory_file(name);
    if (file.fd < 0) {
        c.fail("cannot keep the %s in memory", name, errno);
        return nullptr;
    }
    if (!write_all(file.fd, bytes, size)) {
        c.fail("cannot keep the %s in memory", name, errno ? errno : ENOSPC);
        return nullptr;
    }
    FILE *fp = varn::stream_on(file.fd, "rb");
    if (!fp) {
        c.fail("cannot keep the %s in memory", name, errno);
    }
    return fp;
}

int bad_argument(varn_run *run, const char *what) {
    if (run) {
        run->message = what;
    }
    return VARN_BAD_ARGUMENT;
}

// Runs one call on `run`: work(c) returns its status. A cancel asked for before the call
// starts ends it at once; one asked for while it works, and not yet taken when it returns
// (a failure that the engine did not see coming), makes it cancelled as well. A C caller
// sees no exception: memory running out inside the standard containers is a failure like
// another.
template <typename Work> int guarded(varn_run *run, Work &&work) {
    try {
        call c(*run);
        if (c.cancel_asked()) {
            c.settle();
            return c.cancelled();
        }
        int status = work(c);
        if (c.settle()) {
            return c.cancelled();
        }
        return status; // the engine's last percentage of a call that succeeds is 100
    } catch (const std::bad_alloc &) {
        run->message = "Out of memory.";
    } catch (...) {
        run->message = "the operation failed";
    }
    return VARN_FAILED;
}

// After the patch (c.engine.patchfp) has been checked into `d` and the original opened
// (c.engine.fromfp): rebuilds it into `to`, named `output_name` in messages, and settles the
// call. The streams are closed; VARN_OK means the rebuilt file is whole and the call not
// cancelled.
int rebuild(call &c, const varn::description &d, FILE *to, const std::string &output_name) {
    varn::run &r = c.engine;
    r.tofp = to;
    r.output_discarded_on_failure = true; // a new file, or memory given back only on success
    varn::set_name(r.toname, output_name.c_str());
    varn::result done = varn::apply(r, d);
    varn::close_streams(r);
    if (!done.ok()) {
        return c.engine_failed();
    }
    return VARN_OK;
}

} // namespace

extern "C" {

varn_run *varn_run_new(void) {
    return new (std::nothrow) varn_run;
}

void varn_run_free(varn_run *run) {
    delete run;
}

int varn_set_format(varn_run *run, int format) {
    if (!run || (format != VARN_FORMAT_PLAIN && format != VARN_FORMAT_COMPACT)) {
        return bad_argument(run, "unknown patch format");
    }
    run->format = format;
    return VARN_OK;
}

int varn_set_threads(varn_run *run, unsigned threads) {
    if (!run) {
        return VARN_BAD_ARGUMENT;
    }
    run->threads = threads;
    return VARN_OK;
}

int varn_set_memory(varn_run *run, unsigned long long bytes) {
    if (!run) {
        return VARN_BAD_ARGUMENT;
    }
    run->memory = bytes;
    return VARN_OK;
}

int varn_set_overwrite(varn_run *run, int overwrite) {
    if (!run) {
        return VARN_BAD_ARGUMENT;
    }
    run->overwrite = overwrite != 0;
    return VARN_OK;
}

void varn_set_progress(varn_run *run, void (*progress)(void *user, int percent), void *user) {
    if (run) {
        run->progress = progress;
        run->progress_user = user;
    }
}

void varn_cancel(varn_run *run) {
    if (!run) {
        return;
    }
    std::lock_guard<std::mutex> held(run->cancel_lock);
    run->cancel_pending = true;
    if (run->current) {
        run->current->cancel.store(true, std::memory_order_relaxed);
    }
}

int varn_create(varn_run *run, const char *original, const char *modified, const char *patch) {
    if (!run || !original || !modified || !patch) {
        return bad_argument(run, "varn_create needs a run and three paths");
    }
    return guarded(run, [&](call &c) {
        varn::run &r = c.engine;
        varn::set_name(r.fromname, last_component(original).c_str());
        varn::set_name(r.toname, last_component(modified).c_str());
        if (!(r.fromfp = open_input(c, original)) || !(r.tofp = open_input(c, modified))) {
            return VARN_FAILED;
        }
        output_file out;
        if (!(r.patchfp = out.open(c, patch, varn::new_file_mode()))) {
            return VARN_FAILED;
        }
        varn::set_name(r.patchname, last_component(patch).c_str());
        const auto format = run->format == VARN_FORMAT_COMPACT ? varn::patch_format::compact
                                                               : varn::patch_format::plain;
        varn::result done = varn::create(r, format);
        varn::close_streams(r);
        return done.ok() ? out.commit(c) : c.engine_failed();
    });
}

int varn_apply(varn_run *run, const char *original, const char *patch, const char *output) {
    if (!run || !original || !patch || !output) {
        return bad_argument(run, "varn_apply needs a run and three paths");
    }
    return guarded(run, [&](call &c) {
        varn::run &r = c.engine;
        varn::set_name(r.fromname, last_component(original).c_str());
        varn::set_name(r.patchname, last_component(patch).c_str());
        if (!(r.patchfp = open_input(c, patch))) {
            return VARN_FAILED;
        }
        varn::description d;
        if (!varn::check(r, &d).ok()) {
            return c.engine_failed();
        }
        if (!(r.fromfp = open_input(c, original))) {
            return VARN_FAILED;
        }
        // The rebuilt file keeps the original's read, write and execute bits, so that a
        // patched program stays runnable; set-id and sticky bits are not carried over.
        struct stat st {};
        if (fstat(fileno(r.fromfp), &st) != 0) {
            return c.fail("cannot read \"%s\"", original, errno);
        }
        output_file out;
        FILE *to = out.open(c, output, st.st_mode & 0777);
        if (!to) {
            return VARN_FAILED;
        }
        int status = rebuild(c, d, to, last_component(output));
        return status == VARN_OK ? out.commit(c) : status;
    });
}

int varn_create_folder(varn_run *run, const char *old_dir, const char *new_dir, const char *patch) {
    if (!run || !old_dir || !new_dir || !patch) {
        return bad_argument(run, "varn_create_folder needs a run and three paths");
    }
    return guarded(run, [&](call &c) {
        varn::run &r = c.engine;
        output_file out;
        if (!(r.patchfp = out.open(c, patch, varn::new_file_mode()))) {
            return VARN_FAILED;
        }
        varn::set_name(r.patchname, last_component(patch).c_str());
        varn::result done = varn::create_folder(r, old_dir, new_dir);
        varn::close_streams(r);
        return done.ok() ? out.commit(c) : c.engine_failed();
    });
}

int varn_apply_folder(varn_run *run, const char *old_dir, const char *patch, const char *new_dir,
                      int in_place) {
    if (!run || !old_dir || !patch || (in_place != 0) == (new_dir != nullptr)) {
        return bad_argument(run, "varn_apply_folder needs a run, two paths, and a new folder "
                                 "unless in place");
    }
    return guarded(run, [&](call &c) {
        varn::run &r = c.engine;
        varn::set_name(r.patchname, last_component(patch).c_str());
        if (!(r.patchfp = open_input(c, patch))) {
            return VARN_FAILED;
        }
        if (!varn::is_folder_patch(r.patchfp)) {
            varn::close_streams(r);
            return c.fail("\"%s\" is not a folder patch", patch);
        }
        varn::folder_patch checked;
        varn::folder_outcome outcome;
        const bool ok =
            varn::check_folder(r, &checked).ok() &&
            varn::apply_folder(r, checked, old_dir, new_dir ? new_dir : "", in_place != 0, &outcome)
                .ok();
        varn::close_streams(r);
        if (!ok) {
            const int status = c.engine_failed();
            if (status == VARN_CANCELLED && in_place) {
                // What was moved into place stays: the same call finishes the update.
                c.owner().message = "cancelled; apply the patch again to finish the update";
            }
            return status;
        }
        // The engine has moved the tree into place: a cancel that comes now waits for the
        // next call.
        if (c.settle()) {
            std::lock_guard<std::mutex> held(c.owner().cancel_lock);
            c.owner().cancel_pending = true;
        }
        return VARN_OK;
    });
}

int varn_apply_memory(varn_run *run, const void *original, size_t original_size, const void *patch,
                      size_t patch_size, void **output, size_t *output_size) {
    if (output) {
        *output = nullptr;
    }
    if (output_size) {
        *output_size = 0;
    }
    if (!run || !output || !output_size || (!original && original_size) || (!patch && patch_size)) {
        return bad_argument(run, "varn_apply_memory needs a run, its inputs and two results");
    }
    return guarded(run, [&](call &c) {
        varn::run &r = c.engine;
        varn::set_name(r.fromname, "original");
        varn::set_name(r.patchname, "patch");
        if (!(r.patchfp = memory_input(c, "patch", patch, patch_size))) {
            return VARN_FAILED;
        }
        varn::description d;
        if (!varn::check(r, &d).ok()) {
            return c.engine_failed();
        }
        if (!(r.fromfp = memory_input(c, "original", original, original_size))) {
            return VARN_FAILED;
        }
        descriptor rebuilt;
        rebuilt.fd = memory_file("output");
        FILE *to = rebuilt.fd >= 0 ? varn::stream_on(rebuilt.fd, "wb") : nullptr;
        if (!to) {
            return c.fail("cannot keep the %s in memory", "output", errno);
        }
        if (int status = rebuild(c, d, to, "output")) {
            return status;
        }
        if (c.settle()) {
            return c.cancelled();
        }
        struct stat st {};
        if (fstat(rebuilt.fd, &st) != 0) {
            return c.fail("cannot read the %s in memory", "output", errno);
        }
        const auto size = static_cast<std::size_t>(st.st_size);
        void *bytes = std::malloc(size ? size : 1);
        if (!bytes) {
            return c.fail("%s", "Out of memory.");
        }
        if (!read_all(rebuilt.fd, bytes, size)) {
            std::free(bytes);
            return c.fail("cannot read the %s in memory", "output", errno ? errno : EIO);
        }
        *output = bytes;
        *output_size = size;
        return VARN_OK;
    });
}

void varn_free(void *memory) {
    std::free(memory);
}

int varn_describe(varn_run *run, const char *patch, varn_description *description) {
    if (!run || !patch || !description) {
        return bad_argument(run, "varn_describe needs a run, a path and a description");
    }
    *description = varn_description{};
    return guarded(run, [&](call &c) {
        varn::run &r = c.engine;
        varn::set_name(r.patchname, last_component(patch).c_str());
        if (!(r.patchfp = open_input(c, patch))) {
            return VARN_FAILED;
        }
        struct stat st {};
        if (fstat(fileno(r.patchfp), &st) != 0) {
            return c.fail("cannot read \"%s\"", patch, errno);
        }
        varn::description d;
        varn::result done = varn::describe(r, &d);
        varn::close_streams(r);
        if (!done.ok()) {
            return c.engine_failed();
        }
        if (c.settle()) {
            return c.cancelled();
        }
        run->original_name = d.original_name;
        run->modified_name = d.modified_name;
        description->format =
            d.format == varn::patch_format::compact ? VARN_FORMAT_COMPACT : VARN_FORMAT_PLAIN;
        description->original_name = run->original_name.c_str();
        description->modified_name = run->modified_name.c_str();
        description->original_length_known = d.original_length_known;
        description->original_length = d.original_length;
        description->modified_length_known = d.modified_length_known;
        description->modified_length = d.modified_length;
        description->checked = d.checked;
        description->patch_length = static_cast<std::uint64_t>(st.st_size);
        return VARN_OK;
    });
}

const char *varn_message(const varn_run *run) {
    return run ? run->message.c_str() : "";
}

const char *varn_version_string(void) {
    return VARN_VERSION;
}

} // extern "C"

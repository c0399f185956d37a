// Applying a folder patch: into a new folder, built beside it under a hidden name, or in place,
// through a staging folder inside the tree.
#include "compact/checksum.h"
#include "compact/compact.h"
#include "core/messages.h"
#include "core/output.h"
#include "core/report.h"
#include "core/tasks.h"
#include "core/threads.h"
#include "folders/common.h"
#include "folders/folders.h"
#include "folders/listing.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <sys/random.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace varn {

using namespace folders;

namespace {

bool report(run &r, const char *message, const std::string &name) {
    varn_error(r, message, name.c_str());
    return false;
}

std::string hex(const unsigned char *p, std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s.push_back(digits[p[i] >> 4]);
        s.push_back(digits[p[i] & 15]);
    }
    return s;
}

void put_le(unsigned char *p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        p[i] = static_cast<unsigned char>(v >> (8 * i));
    }
}

// The folder that holds each path, opened beneath a root and kept while the next paths lie
// in it too (the listing is sorted, so they mostly do).
class parents {
  public:
    explicit parents(int root) : root_(root) {}
    // The folder holding `path`, or -1 with errno set.
    int of(const std::string &path) {
        std::string parent = parent_part(path);
        if (!fd_ || parent != path_) {
            fd_.reset(open_beneath(root_, parent, O_PATH | O_DIRECTORY));
            path_ = parent;
            if (!fd_) {
                path_.clear();
                return -1;
            }
        }
        return fd_.get();
    }
    void forget() { fd_.reset(); }

  private:
    int root_;
    std::string path_;
    fd_holder fd_;
};

// Reads fd into `to` (unless it is -1) from `at` for `length` bytes through a checksum; false
// with errno set, or with errno 0 when fd ends too soon, ECANCELED after a cancel of r.
bool copy_out(int from, std::uint64_t at, std::uint64_t length, int to, unsigned char sum[16],
              compact::running_checksum *also, std::vector<unsigned char> &buffer, const run &r) {
    compact::running_checksum hash;
    while (length > 0) {
        if (r.cancelled()) {
            errno = ECANCELED;
            return false;
        }
        std::size_t want =
            length < buffer.size() ? static_cast<std::size_t>(length) : buffer.size();
        ssize_t n = pread(from, buffer.data(), want, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = 0;
            }
            return false;
        }
        auto k = static_cast<std::size_t>(n);
        hash.add(buffer.data(), k);
        if (also) {
            also->add(buffer.data(), k);
        }
        if (to >= 0 && !write_all(to, buffer.data(), k)) {
            return false;
        }
        at += k;
        length -= k;
    }
    hash.result(sum);
    return true;
}

// The old files the patch reads, one after another: the embedded patch's original.
std::vector<stream_part> read_parts(const std::vector<entry> &entries) {
    std::vector<stream_part> parts;
    for (const entry &e : entries) {
        if (e.read) {
            parts.push_back(stream_part{&e.path, e.old_length, e.old_sum});
        }
    }
    return parts;
}

// Where the rebuilt bytes go: the written files one after another, each into the descriptor
// that `begin` gives it (or nowhere, for -1), summed on the way (into `also` too, when given)
// and checked at its end, then handed to `end`. The hooks report their own failures; one that
// fails, a write that fails or a file that does not match its checksum stops the writing: the
// stream reports a write error, and failed() says a report has been made.
class rebuilt_files {
  public:
    using begin_fn = std::function<bool(std::size_t k, int *fd)>;
    using end_fn = std::function<bool(std::size_t k, int fd)>;

    rebuilt_files(run &r, const std::vector<entry> &entries, begin_fn begin, end_fn end,
                  compact::running_checksum *also)
        : r_(r), entries_(entries), begin_(std::move(begin)), end_(std::move(end)), also_(also) {}
    rebuilt_files(const rebuilt_files &) = delete;
    rebuilt_files &operator=(const rebuilt_files &) = delete;
    ~rebuilt_files() {
        if (open_ && fd_ >= 0) {
            ::close(fd_); // a file left unfinished by a failure
        }
    }

    FILE *open() {
        cookie_io_functions_t calls{};
        calls.write = write;
        return fopencookie(this, "wb", calls);
    }
    bool failed() const { return failed_; }
    // After the rebuild: the empty files left at the end, and whether every file was whole.
    bool finish() {
        if (!failed_ && !open_ && !next(true)) {
            return false;
        }
        if (open_ || next_ < entries_.size()) {
            return failure(msg_not_rebuilt, entries_[open_ ? current_ : next_].path);
        }
        return !failed_;
    }

  private:
    static ssize_t write(void *self, const char *data, std::size_t size) {
        auto *s = static_cast<rebuilt_files *>(self);
        return s->take(reinterpret_cast<const unsigned char *>(data), size)
                   ? static_cast<ssize_t>(size)
                   : -1;
    }
    bool failure(const char *message, const std::string &path) {
        if (!failed_) {
            failed_ = true;
            varn_error(r_, message, path.c_str());
        }
        errno = EIO;
        return false;
    }
    // Moves on to the next written file that has bytes to take (with `to_end`: through the
    // last), making and ending the empty ones on the way.
    bool next(bool to_end = false) {
        while (next_ < entries_.size()) {
            const entry &e = entries_[next_];
            if (!e.written_file()) {
                ++next_;
                continue;
            }
            if (e.length > 0 && !to_end) {
                return start(next_++);
            }
            if (e.length > 0) {
                return failure(msg_not_rebuilt, e.path);
            }
            if (!start(next_++) || !close_file()) {
                return false;
            }
        }
        if (!to_end) {
            return failure(msg_not_rebuilt, entries_.back().path);
        }
        return true;
    }
    bool start(std::size_t k) {
        current_ = k;
        left_ = entries_[k].length;
        fd_ = -1;
        if (!begin_(k, &fd_)) {
            failed_ = true;
            errno = EIO;
            return false;
        }
        hash_ = std::make_unique<compact::running_checksum>();
        open_ = true;
        return true;
    }
    bool close_file() {
        open_ = false;
        const entry &e = entries_[current_];
        if (fd_ >= 0) {
            unsigned char sum[16];
            hash_->result(sum);
            if (std::memcmp(sum, e.sum, 16) != 0) {
                ::close(fd_);
                fd_ = -1;
                return failure(msg_not_rebuilt, e.path);
            }
        }
        if (!end_(current_, fd_)) {
            failed_ = true;
            errno = EIO;
            return false;
        }
        return true;
    }
    bool take(const unsigned char *p, std::size_t n) {
        if (failed_ || r_.cancelled()) {
            errno = failed_ ? EIO : ECANCELED;
            return false;
        }
        while (n > 0) {
            if (!open_ && !next()) {
                return false;
            }
            std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(n, left_));
            if (fd_ >= 0) {
                hash_->add(p, m);
                if (also_) {
                    also_->add(p, m);
                }
                if (!write_all(fd_, p, m)) {
                    return failure(msg_cannot_write, entries_[current_].path);
                }
            }
            p += m;
            n -= m;
            left_ -= m;
            if (left_ == 0 && !close_file()) {
                return false;
            }
        }
        return true;
    }

    run &r_;
    const std::vector<entry> &entries_;
    begin_fn begin_;
    end_fn end_;
    compact::running_checksum *also_;
    std::size_t next_ = 0;    // the first entry not yet started
    std::size_t current_ = 0; // the file being written, while open_
    bool open_ = false;
    std::uint64_t left_ = 0; // its bytes still to come
    int fd_ = -1;
    std::unique_ptr<compact::running_checksum> hash_;
    bool failed_ = false;
};

// Rebuilds every written file through the embedded compact patch into `out`, from the read
// files, which are checked as they are gathered, before anything is written: a missing or
// different one is named; then `before`, when given, runs. The progress goes from `from` to
// `to` by the embedded patch's, or, with `units`, over that many units of a stage that `out`'s
// hooks report. False after a report, or on a cancel.
bool rebuild(run &r, const folder_patch &p, int old_root, rebuilt_files &out, std::int32_t from,
             std::int32_t to, std::uint64_t units = 0,
             const std::function<bool()> &before = nullptr) {
    const std::vector<entry> &entries = p.listing->entries;
    std::vector<stream_part> parts = read_parts(entries);
    if (!parts.empty()) {
        update_progress_message(r, msg_working_on, printable(parts.front().path->c_str()).c_str());
    }
    gather_failure failed;
    fd_holder originals(gather_files(old_root, parts, thread_count(r.threads), &r.cancel, &failed));
    if (!originals) {
        if (failed.why == gather_failure::none) {
            return false; // cancelled
        }
        errno = failed.error;
        if (failed.why == gather_failure::no_room && failed.error == ENOMEM) {
            varn_error(r, msg_out_of_memory, nullptr);
            return false;
        }
        if (failed.why == gather_failure::no_room) {
            return report(r, msg_cannot_write, "a temporary file");
        }
        return report(r,
                      failed.why == gather_failure::behind_link ? msg_through_link
                      : failed.why == gather_failure::differs   ? msg_old_file_differs
                                                                : msg_cannot_read,
                      *parts[failed.part].path);
    }
    if (before && !before()) {
        return false;
    }
    nested_run nested(r, from, to);
    nested.hold_reports();
    if (units > 0) {
        // The nested run's percentages are then below the stage's and never shown; they
        // still carry a cancel to it.
        r.progress.stage(from, to, units);
    }
    run &inner = nested.get();
    set_name(inner.fromname, "old files");
    set_name(inner.toname, "new files");
    set_name(inner.patchname, r.patchname ? r.patchname : "patch");
    inner.fromfp = stream_on(originals.get(), "rb");
    inner.tofp = out.open();
    inner.patchfp = stream_on(p.listing->embedded.get(), "rb");
    // Every part of the gathered original has been checked against its own length and
    // checksum, so the embedded apply does not sum it again; each rebuilt file is still
    // checked against its checksum before it is moved into place.
    inner.original_checked = true;
    if (!inner.fromfp || !inner.tofp || !inner.patchfp) {
        nested.done();
        return report(r, msg_cannot_write, "a temporary file");
    }
    std::int32_t status = compact::varnpatch(inner, p.listing->embedded_summary);
    nested.done();
    if (status != 0 && !out.failed() && !r.cancelled()) {
        nested.pass_on_held();
    }
    return status == 0;
}

unsigned kind_of(mode_t mode) {
    if (S_ISREG(mode)) {
        return file;
    }
    if (S_ISDIR(mode)) {
        return folder;
    }
    return S_ISLNK(mode) ? unsigned{link} : 4u;
}

std::string link_target(int dir, const std::string &name) {
    char to[max_target + 2];
    ssize_t n = readlinkat(dir, name.c_str(), to, sizeof to);
    return n > 0 ? std::string(to, static_cast<std::size_t>(n)) : std::string();
}

// Whether the regular file `name` in `dir` holds exactly length bytes of checksum sum.
bool holds(const run &r, int dir, const std::string &name, std::uint64_t length,
           const unsigned char sum[16]) {
    fd_holder fd(openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) != length) {
        return false;
    }
    unsigned char got[16];
    std::uint64_t n = 0;
    return hash_file(fd.get(), got, &n, -1, &r) && n == length && std::memcmp(got, sum, 16) == 0;
}

std::string random_suffix() {
    unsigned char bytes[6] = {};
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        auto t = static_cast<std::uint64_t>(time(nullptr)) ^ static_cast<std::uint64_t>(getpid());
        std::memcpy(bytes, &t, sizeof bytes);
    }
    return hex(bytes, sizeof bytes);
}

// The permission bits of a folder made anew: 0777 without the process's umask.
mode_t new_folder_mode() {
    mode_t files = new_file_mode();
    return files | ((files & 0444) >> 2);
}

// --- Into a new folder ---------------------------------------------------------------------

struct new_folder {
    fd_holder parent; // the folder that holds the target
    std::string name; // the target's last component
    std::string temp; // the hidden folder built beside it
    bool replace_empty = false;
    ~new_folder() {
        if (!temp.empty()) {
            remove_tree(parent.get(), temp);
        }
    }
};

bool prepare_target(run &r, const char *new_dir, new_folder &t) {
    std::string path = new_dir;
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    std::size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "."
                         : slash == 0               ? "/"
                                                    : path.substr(0, slash);
    t.name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (t.name.empty() || t.name == "." || t.name == "..") {
        return report(r, msg_not_empty, new_dir);
    }
    t.parent.reset(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!t.parent) {
        return report(r, msg_cannot_write, new_dir);
    }
    struct stat st {};
    if (fstatat(t.parent.get(), t.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISDIR(st.st_mode)) {
            return report(r, msg_not_empty, new_dir);
        }
        fd_holder fd(openat(t.parent.get(), t.name.c_str(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        DIR *d = fd ? fdopendir(fd.get()) : nullptr;
        if (!d) {
            return report(r, msg_cannot_read, new_dir);
        }
        fd.release();
        bool empty = true;
        while (dirent *de = readdir(d)) {
            if (std::strcmp(de->d_name, ".") != 0 && std::strcmp(de->d_name, "..") != 0) {
                empty = false;
            }
        }
        closedir(d);
        if (!empty) {
            return report(r, msg_not_empty, new_dir);
        }
        t.replace_empty = true;
    } else if (errno != ENOENT) {
        return report(r, msg_cannot_read, new_dir);
    }
    return true;
}

// Tasks, one an item, run on helpers of their own beside the caller, who waits for each item
// where it needs it. An item is marked once its task has run, or skipped after a cancel or a
// stop, so that nobody waits for it for ever; the helpers are waited for before this goes.
class background_copies {
  public:
    using task_fn = std::function<void(std::size_t item, unsigned member)>;
    enum state : unsigned char { pending, done, skipped, out_of_memory };

    explicit background_copies(const std::atomic<bool> &cancel) : cancel_(cancel) {}
    background_copies(const background_copies &) = delete;
    background_copies &operator=(const background_copies &) = delete;
    ~background_copies() { finish(); }

    // Runs task on the items `order` (each below count) on up to `helpers` threads, or on the
    // caller's before it returns when no thread can be started. False when there is no memory
    // for it; then no task runs.
    bool start(std::size_t count, std::vector<std::size_t> order, unsigned helpers, task_fn task) {
        try {
            states_ = std::make_unique<std::atomic<unsigned char>[]>(count);
        } catch (const std::bad_alloc &) {
            return false;
        }
        order_ = std::move(order);
        task_ = std::move(task);
        tasks_.set_count(order_.size());
        if (order_.empty()) {
            return true;
        }
        if (team_.start(helpers + 1) < 2) {
            work(0);
            return true;
        }
        team_.launch(
            [](void *self, unsigned m) { static_cast<background_copies *>(self)->work(m); }, this);
        launched_ = true;
        return true;
    }
    // Waits until item j's task has run or been skipped; its state.
    state wait_for(std::size_t j) {
        auto ready = [&] { return states_[j].load(std::memory_order_acquire) != pending; };
        while (!spin_until(ready, 200)) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        return static_cast<state>(states_[j].load(std::memory_order_acquire));
    }
    // Skips the tasks not started yet and waits for the helpers.
    void finish() {
        stop_.store(true, std::memory_order_relaxed);
        if (launched_) {
            team_.wait();
            launched_ = false;
        }
    }

  private:
    void work(unsigned member) {
        for (std::size_t t; (t = tasks_.take()) < order_.size();) {
            std::size_t j = order_[t];
            state end = skipped;
            if (!stop_.load(std::memory_order_relaxed) &&
                !cancel_.load(std::memory_order_relaxed)) {
                try {
                    task_(j, member);
                    end = done;
                } catch (const std::bad_alloc &) {
                    end = out_of_memory;
                }
            }
            states_[j].store(end, std::memory_order_release);
        }
    }

    const std::atomic<bool> &cancel_;
    std::atomic<bool> stop_{false};
    std::unique_ptr<std::atomic<unsigned char>[]> states_;
    std::vector<std::size_t> order_;
    task_fn task_;
    task_range tasks_;
    thread_team team_;
    bool launched_ = false;
};

// An entry of the new tree as an apply into a new folder makes it: listed, or taken from the
// old tree as it is.
struct item {
    std::string path;
    unsigned kind = none;
    std::uint32_t mode = 0;
    const entry *listed = nullptr;
    std::size_t index = 0;  // the listed entry's
    std::string target;     // an unlisted link's
    std::uint64_t size = 0; // an unlisted file's, as listed
};

bool apply_new(run &r, const folder_patch &p, int old_root, const char *old_dir,
               const char *new_dir, folder_outcome *outcome) {
    const std::vector<entry> &entries = p.listing->entries;
    new_folder target;
    if (!prepare_target(r, new_dir, target)) {
        return false;
    }
    // Nothing is written before every file read from the old tree has been found as it was:
    // the read files by their checksums (as the rebuild reads them, before it writes), the
    // unchanged entries by their kinds.
    for (const entry &e : entries) {
        if (e.same && e.new_kind != folder) {
            parents finder(old_root);
            int dir = finder.of(e.path);
            struct stat st {};
            if (dir < 0 || fstatat(dir, name_part(e.path).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                kind_of(st.st_mode) != e.new_kind) {
                return report(r,
                              dir < 0 && (errno == ELOOP || errno == EXDEV) ? msg_through_link
                                                                            : msg_old_file_differs,
                              e.path);
            }
        }
    }
    // The new tree: the old tree's entries the listing leaves out, as they are, merged with
    // the listed ones. An old folder the new tree has no more takes what it held along.
    std::vector<item> items;
    std::vector<std::size_t> item_of(entries.size(), 0); // a written file's item
    {
        std::vector<tree_node> disk;
        if (!list_tree(r, old_root, old_dir, &disk)) {
            return false;
        }
        std::unordered_set<std::string> gone;
        std::size_t i = 0, k = 0;
        while (i < disk.size() || k < entries.size()) {
            if (k == entries.size() ||
                (i < disk.size() && path_less(disk[i].path, entries[k].path))) {
                const tree_node &n = disk[i++];
                if (gone.count(parent_part(n.path))) {
                    if (n.kind == folder) {
                        gone.insert(n.path);
                    }
                    continue;
                }
                items.push_back(item{n.path, n.kind, n.mode, nullptr, 0, n.target, n.size});
                continue;
            }
            const std::size_t index = k++;
            const entry &e = entries[index];
            bool on_disk = i < disk.size() && disk[i].path == e.path;
            unsigned disk_kind = on_disk ? disk[i++].kind : none;
            if (e.new_kind != folder && (e.old_kind == folder || disk_kind == folder)) {
                gone.insert(e.path);
            }
            if (e.new_kind != none) {
                item_of[index] = items.size();
                items.push_back(item{e.path, e.new_kind, e.mode, &e, index, {}, 0});
            }
        }
        // Every entry within a folder of the new tree, before anything is written.
        std::unordered_set<std::string> folders_made;
        for (const item &it : items) {
            std::string parent = parent_part(it.path);
            if (!parent.empty() && !folders_made.count(parent)) {
                return report(r, msg_missing_folder, parent);
            }
            if (it.kind == folder) {
                folders_made.insert(it.path);
            }
        }
    }
    // The new tree, under a hidden name beside the target, made once the first entry is.
    std::string temp = ".";
    temp += target.name.substr(0, 200);
    temp += ".varnpatch-";
    temp += random_suffix();
    fd_holder root;
    auto make_root = [&] {
        if (root) {
            return true;
        }
        if (mkdirat(target.parent.get(), temp.c_str(), 0700) != 0) {
            return report(r, msg_cannot_write, new_dir);
        }
        target.temp = temp;
        root.reset(openat(target.parent.get(), temp.c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        return root ? true : report(r, msg_cannot_write, new_dir);
    };
    std::vector<unsigned char> buffer(1 << 20);
    compact::running_checksum tree_sum;
    std::unique_ptr<parents> into;
    parents from(old_root);
    std::string prefix;
    pacer names;
    std::size_t made = 0; // the items made so far, in order
    // The progress: a unit for every item, and one for every 64 KiB of a file.
    std::uint64_t units = 0, done = 0;
    for (const item &it : items) {
        units += 1 + (it.listed ? it.listed->length : it.size) / 65536;
    }
    // Starts item j: its folder, and its part of the tree's checksum up to its bytes.
    auto start_item = [&](std::size_t j, int *dir) {
        const item &it = items[j];
        if (names.due()) {
            update_progress_message(r, msg_working_on, printable(it.path.c_str()).c_str());
        }
        *dir = into->of(it.path);
        if (*dir < 0) {
            return report(r, msg_cannot_write, it.path);
        }
        entry shape;
        shape.path = it.path;
        shape.new_kind = it.kind;
        shape.mode = it.mode;
        tree_entry_prefix(shape, &prefix);
        tree_sum.add(prefix.data(), prefix.size());
        return true;
    };
    // Makes the items before `until` that the rebuild does not write: folders, links, and
    // unchanged files copied from the old tree, as they are there now (the tree's checksum
    // tells whether that is as it was).
    // The unchanged files, copied from the old tree side by side once nothing read is left to
    // check (their folders made first, in order), on helpers of their own while the rebuild
    // goes on; the tree's checksum then takes each in order, once it is copied, from the bytes
    // kept of a small one, or read back from its copy.
    struct copy {
        std::uint64_t length = 0;
        std::string bytes;
        bool kept = false;
        const char *problem = nullptr; // the message to report, on the thread of the run
    };
    std::vector<copy> copies;
    bool copied = false;
    // Small files' bytes are kept for the tree's checksum, up to a bound in all.
    constexpr std::uint64_t kept_up_to = std::uint64_t{1} << 20;
    constexpr std::uint64_t kept_at_most = std::uint64_t{64} << 20;
    std::atomic<std::uint64_t> kept{0};
    background_copies copying(r.cancel);
    auto copy_unchanged = [&] {
        if (!make_root()) {
            return false;
        }
        parents folders_in(root.get());
        std::vector<std::size_t> files;
        for (std::size_t j = 0; j < items.size(); ++j) {
            const item &it = items[j];
            if (it.kind == folder) {
                int dir = folders_in.of(it.path);
                if (dir < 0 || mkdirat(dir, name_part(it.path).c_str(), 0700) != 0) {
                    return report(r, msg_cannot_write, it.path);
                }
            } else if (it.kind == file && !(it.listed && it.listed->written_file())) {
                files.push_back(j);
            }
        }
        folders_in.forget();
        copies.resize(items.size());
        std::uint64_t bytes = 0;
        for (std::size_t j : files) {
            bytes += items[j].size;
        }
        const auto threads = static_cast<unsigned>(std::min<std::uint64_t>(
            thread_count(r.threads), 1 + files.size() / 64 + bytes / (std::uint64_t{1} << 20)));
        copied = copying.start(
            items.size(), std::move(files), threads,
            [&, buffers = std::vector<std::vector<unsigned char>>(threads + 1)](
                std::size_t j, unsigned m) mutable {
                const item &it = items[j];
                copy &c = copies[j];
                fd_holder in(open_beneath(old_root, it.path, O_RDONLY));
                struct stat st {};
                if (!in || fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
                    c.problem = msg_old_file_differs;
                    return;
                }
                std::string name;
                fd_holder dir(open_parent(root.get(), it.path, &name));
                fd_holder out(dir ? openat(dir.get(), name.c_str(),
                                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                           0600)
                                  : -1);
                if (!out) {
                    c.problem = msg_cannot_write;
                    return;
                }
                c.length = static_cast<std::uint64_t>(st.st_size);
                c.kept =
                    c.length <= kept_up_to && kept.fetch_add(c.length) + c.length <= kept_at_most;
                std::vector<unsigned char> &buffer = buffers[m];
                if (!c.kept && buffer.empty()) {
                    buffer.resize(std::size_t{1} << 20);
                }
                if (c.kept) {
                    c.bytes.resize(static_cast<std::size_t>(c.length));
                }
                for (std::uint64_t at = 0; at < c.length;) {
                    unsigned char *to = c.kept
                                            ? reinterpret_cast<unsigned char *>(c.bytes.data()) + at
                                            : buffer.data();
                    std::size_t want = static_cast<std::size_t>(
                        c.kept ? c.length - at
                               : std::min<std::uint64_t>(buffer.size(), c.length - at));
                    ssize_t n = pread(in.get(), to, want, static_cast<off_t>(at));
                    if (n < 0 && errno == EINTR) {
                        continue;
                    }
                    if (n <= 0) {
                        c.problem = n == 0 ? msg_old_file_differs : msg_cannot_read;
                        return;
                    }
                    if (!write_all(out.get(), to, static_cast<std::size_t>(n))) {
                        c.problem = msg_cannot_write;
                        return;
                    }
                    at += static_cast<std::uint64_t>(n);
                }
                if (fchmod(out.get(), it.mode) != 0) {
                    c.problem = msg_cannot_write;
                }
            });
        if (!copied) {
            varn_error(r, msg_out_of_memory, nullptr);
        }
        return copied;
    };
    auto make_until = [&](std::size_t until) {
        if (!make_root()) {
            return false;
        }
        if (!into) {
            into = std::make_unique<parents>(root.get());
        }
        for (; made < until; ++made) {
            const item &it = items[made];
            const entry *e = it.listed;
            done += 1 + (e ? e->length : it.size) / 65536;
            if (!r.progress.at(done)) {
                return false;
            }
            int dir = -1;
            if (!start_item(made, &dir)) {
                return false;
            }
            std::string name = name_part(it.path);
            unsigned char le8[8];
            if (it.kind == folder) {
                if (!copied && mkdirat(dir, name.c_str(), 0700) != 0) {
                    return report(r, msg_cannot_write, it.path);
                }
            } else if (it.kind == link) {
                std::string to = e ? e->target : it.target;
                if (e && e->same) {
                    int old_dir_fd = from.of(it.path);
                    to = old_dir_fd < 0 ? std::string() : link_target(old_dir_fd, name);
                    if (to.empty()) {
                        return report(r, msg_old_file_differs, it.path);
                    }
                }
                put_le(le8, to.size());
                tree_sum.add(le8, 8);
                tree_sum.add(to.data(), to.size());
                if (symlinkat(to.c_str(), dir, name.c_str()) != 0) {
                    return report(r, msg_cannot_write, it.path);
                }
                outcome->written += e != nullptr;
            } else if (copied) {
                background_copies::state copy_state = copying.wait_for(made);
                if (copy_state == background_copies::skipped) {
                    return false; // cancelled
                }
                if (copy_state == background_copies::out_of_memory) {
                    varn_error(r, msg_out_of_memory, nullptr);
                    return false;
                }
                const copy &c = copies[made];
                if (c.problem) {
                    return report(r, c.problem, it.path);
                }
                put_le(le8, c.length);
                tree_sum.add(le8, 8);
                if (c.kept) {
                    tree_sum.add(c.bytes.data(), c.bytes.size());
                    std::string().swap(copies[made].bytes);
                } else {
                    // Read back from the copy, which only this run writes.
                    fd_holder back(openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
                    unsigned char sum[16];
                    if (!back ||
                        !copy_out(back.get(), 0, c.length, -1, sum, &tree_sum, buffer, r)) {
                        return r.cancelled() ? false : report(r, msg_cannot_read, it.path);
                    }
                }
            } else {
                fd_holder out(openat(dir, name.c_str(),
                                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
                if (!out) {
                    return report(r, msg_cannot_write, it.path);
                }
                int old_dir_fd = from.of(it.path);
                fd_holder in(old_dir_fd < 0 ? -1
                                            : openat(old_dir_fd, name.c_str(),
                                                     O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
                struct stat st {};
                if (!in || fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
                    return report(r, msg_old_file_differs, it.path);
                }
                auto length = static_cast<std::uint64_t>(st.st_size);
                put_le(le8, length);
                tree_sum.add(le8, 8);
                unsigned char sum[16];
                if (!copy_out(in.get(), 0, length, out.get(), sum, &tree_sum, buffer, r)) {
                    return r.cancelled()
                               ? false
                               : report(r, errno ? msg_cannot_write : msg_old_file_differs,
                                        it.path);
                }
                if (fchmod(out.get(), it.mode) != 0) {
                    return report(r, msg_cannot_write, it.path);
                }
            }
        }
        return true;
    };
    if (p.summary.written_files > 0) {
        // Each written file is rebuilt straight into its place, the items before it made
        // first, so that the tree's checksum takes every entry in order.
        rebuilt_files out(
            r, entries,
            [&](std::size_t k, int *fd) {
                std::size_t j = item_of[k];
                int dir = -1;
                done += 1 + entries[k].length / 65536;
                if (!make_until(j) || !r.progress.at(done) || !start_item(j, &dir)) {
                    return false;
                }
                made = j + 1;
                unsigned char le8[8];
                put_le(le8, entries[k].length);
                tree_sum.add(le8, 8);
                *fd = openat(dir, name_part(entries[k].path).c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
                return *fd >= 0 ? true : report(r, msg_cannot_write, entries[k].path);
            },
            [&](std::size_t k, int fd) {
                fd_holder closing(fd);
                if (fchmod(fd, entries[k].mode) != 0) {
                    return report(r, msg_cannot_write, entries[k].path);
                }
                // Its pages go towards the disk now, so that the sync before the move finds
                // less to wait for.
                sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
                ++outcome->written;
                return true;
            },
            &tree_sum);
        if (!rebuild(r, p, old_root, out, 0, 100, units, copy_unchanged) || !out.finish()) {
            return false;
        }
    } else {
        r.progress.stage(0, 100, units);
        if (!copy_unchanged()) {
            return false;
        }
    }
    if (!make_until(items.size())) {
        return false;
    }
    copying.finish();
    unsigned char sum[16];
    tree_sum.result(sum);
    if (std::memcmp(sum, p.summary.tree_sum, 16) != 0) {
        return report(r, msg_tree_differs, old_dir);
    }
    // Folders get their bits last, the deepest first: one without write permission is full.
    for (std::size_t j = items.size(); j-- > 0;) {
        const item &it = items[j];
        if (it.kind == folder) {
            int dir = into->of(it.path);
            if (dir < 0 || fchmodat(dir, name_part(it.path).c_str(), it.mode, 0) != 0) {
                return report(r, msg_cannot_write, it.path);
            }
        }
    }
    into.reset();
    // Everything on the disk before the move: a power loss after it finds the tree whole.
    if (fchmod(root.get(), new_folder_mode()) != 0 || syncfs(root.get()) != 0) {
        return report(r, msg_cannot_write, new_dir);
    }
    root.reset();
    int moved =
        target.replace_empty
            ? renameat(target.parent.get(), temp.c_str(), target.parent.get(), target.name.c_str())
            : renameat2(target.parent.get(), temp.c_str(), target.parent.get(), target.name.c_str(),
                        RENAME_NOREPLACE);
    if (moved != 0) {
        return report(r, errno == EEXIST || errno == ENOTEMPTY ? msg_not_empty : msg_cannot_write,
                      new_dir);
    }
    target.temp.clear();
    return true;
}

// --- In place --------------------------------------------------------------------------------

// What an in-place apply finds on the disk for each entry, and has to do there.
struct place {
    unsigned disk = none; // the kind found: none, file, folder, link, or 4 for anything else
    mode_t mode = 0;
    bool done = false;   // already as the new tree has it
    bool staged = false; // written and checked in the staging folder
    bool chmod = false;  // its bits are to be set
};

// Whether the folder of entries[k] holds, beneath it, only paths the listing removes: 1 it
// does, 0 it does not, -1 after a report.
int holds_only_removals(run &r, int root, const std::vector<entry> &entries, std::size_t k) {
    fd_holder dir(open_beneath(root, entries[k].path, O_RDONLY | O_DIRECTORY));
    if (!dir) {
        report(r, msg_cannot_read, entries[k].path);
        return -1;
    }
    std::vector<tree_node> inside;
    if (!list_tree(r, dir.get(), entries[k].path, &inside)) {
        return -1;
    }
    std::unordered_set<std::string> removed;
    const std::string prefix = entries[k].path + "/";
    for (std::size_t j = k + 1; j < entries.size(); ++j) {
        if (entries[j].path.compare(0, prefix.size(), prefix) == 0 && entries[j].new_kind == none) {
            removed.insert(entries[j].path.substr(prefix.size()));
        }
    }
    for (const tree_node &n : inside) {
        if (!removed.count(n.path)) {
            return 0;
        }
    }
    return 1;
}

std::string staged_name(std::size_t k) {
    return std::to_string(k);
}

bool apply_in_place(run &r, const folder_patch &p, int root, const char *dir_name,
                    folder_outcome *outcome) {
    const std::vector<entry> &entries = p.listing->entries;
    const std::string staging = ".varnpatch-" + hex(p.summary.patch_sum, 8);
    fd_holder stage;
    {
        struct stat st {};
        if (fstatat(root, staging.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            stage.reset(
                openat(root, staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!stage || fstat(stage.get(), &st) != 0 || st.st_uid != geteuid()) {
                return report(r, msg_in_the_way, staging);
            }
        }
    }
    // What stands where: nothing is written until every entry has been looked at.
    std::vector<place> at(entries.size());
    std::unordered_map<std::string, std::size_t> index;
    parents finder(root);
    r.progress.stage(0, 10, entries.size());
    bool rebuild_needed = false, anything = false;
    for (std::size_t k = 0; k < entries.size(); ++k) {
        const entry &e = entries[k];
        place &pl = at[k];
        if (!r.progress.at(k)) {
            return false;
        }
        index.emplace(e.path, k);
        std::string parent = parent_part(e.path);
        // A folder not listed stays a folder: it must stand as one.
        auto listed_parent = parent.empty() ? index.end() : index.find(parent);
        bool reachable = parent.empty() || listed_parent == index.end() ||
                         at[listed_parent->second].disk == folder;
        std::string name = name_part(e.path);
        int dir = -1;
        if (reachable) {
            dir = finder.of(e.path);
            if (dir < 0) {
                int error = errno;
                return report(r,
                              error == ELOOP || error == EXDEV ? msg_through_link
                              : error == ENOENT                ? msg_missing_folder
                              : error == ENOTDIR               ? msg_in_the_way
                                                               : msg_cannot_read,
                              error == ENOENT || error == ENOTDIR ? parent : e.path);
            }
            struct stat st {};
            if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
                pl.disk = kind_of(st.st_mode);
                pl.mode = st.st_mode & mode_bits;
            } else if (errno != ENOENT) {
                return report(r, msg_cannot_read, e.path);
            }
        } else if (e.new_kind != none) {
            const entry &pe = entries[listed_parent->second];
            const place &pp = at[listed_parent->second];
            // A link where the patch has a folder stays: nothing goes through it.
            if (pp.disk == link && pe.new_kind == folder && pe.old_kind == folder) {
                return report(r, msg_through_link, e.path);
            }
            // Its folder is not there yet: the moves must make it, in its place.
            if (pe.new_kind != folder || pp.done) {
                return report(r, pp.disk == none ? msg_missing_folder : msg_in_the_way, pe.path);
            }
        }
        if (e.new_kind == none) {
            pl.done = pl.disk != e.old_kind; // gone already, or something else stands there
            anything |= !pl.done;
            continue;
        }
        if (e.same) {
            pl.done = true;
            // A folder that stays must stand as one for what the patch makes in it.
            if (e.new_kind == folder && pl.disk != folder && pl.disk != none) {
                return report(r, pl.disk == link ? msg_through_link : msg_in_the_way, e.path);
            }
            if (e.new_kind != link && !e.mode_same && pl.disk == e.new_kind && pl.mode != e.mode) {
                pl.chmod = true;
                anything = true;
            }
            continue;
        }
        // Something the patch did not expect stands where an entry is made.
        bool expected = pl.disk == none || pl.disk == e.old_kind;
        if (e.new_kind == folder) {
            pl.done = pl.disk == folder;
            if (!pl.done && !expected) {
                return report(
                    r, pl.disk == link && e.old_kind == folder ? msg_through_link : msg_in_the_way,
                    e.path);
            }
            pl.chmod = pl.done ? pl.mode != e.mode : true;
        } else if (e.new_kind == link) {
            pl.done = pl.disk == link && link_target(dir, name) == e.target;
            pl.staged = !pl.done && stage && link_target(stage.get(), staged_name(k)) == e.target;
        } else {
            pl.done = pl.disk == file && holds(r, dir, name, e.length, e.sum);
            pl.staged = !pl.done && stage && holds(r, stage.get(), staged_name(k), e.length, e.sum);
            pl.chmod = pl.done && pl.mode != e.mode;
            rebuild_needed |= !pl.done && !pl.staged;
        }
        if (!pl.done && !expected) {
            return report(r, msg_in_the_way, e.path);
        }
        // An old folder that becomes a file or a link must hold nothing but what the patch
        // removes: files it does not mention are never removed.
        if (!pl.done && pl.disk == folder) {
            int only = holds_only_removals(r, root, entries, k);
            if (only <= 0) {
                return only < 0 ? false : report(r, msg_holds_unlisted, e.path);
            }
        }
        anything |= !pl.done || pl.chmod;
    }
    if (!anything) {
        if (stage) {
            stage.reset();
            remove_tree(root, staging);
        }
        outcome->up_to_date = true;
        varn_message(r, msg_up_to_date, dir_name);
        return true;
    }
    // From here on the tree is written: first only the staging folder, made when the first
    // file is staged, once every old file read has been checked.
    bool made_stage = false;
    auto make_stage = [&] {
        if (stage) {
            return true;
        }
        if (mkdirat(root, staging.c_str(), 0700) != 0) {
            return report(r, msg_cannot_write, staging);
        }
        made_stage = true;
        stage.reset(openat(root, staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        return stage ? true : report(r, msg_cannot_write, staging);
    };
    // A run that fails or is cancelled before anything is moved leaves the tree as it was, and
    // takes away the staging folder it made. One made by an earlier run stays: files staged
    // then may be all that can still finish the update.
    auto give_up = [&] {
        stage.reset();
        if (made_stage) {
            remove_tree(root, staging);
        }
        return false;
    };
    pacer names;
    if (rebuild_needed) {
        // Each file to stage is rebuilt straight into the staging folder and checked there;
        // the bytes of those already done or staged go nowhere.
        rebuilt_files out(
            r, entries,
            [&](std::size_t k, int *fd) {
                if (at[k].done || at[k].staged) {
                    return true;
                }
                if (names.due()) {
                    update_progress_message(r, msg_working_on,
                                            printable(entries[k].path.c_str()).c_str());
                }
                if (!make_stage()) {
                    return false;
                }
                std::string name = staged_name(k);
                unlinkat(stage.get(), name.c_str(), 0);
                *fd = openat(stage.get(), name.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
                return *fd >= 0 ? true : report(r, msg_cannot_write, entries[k].path);
            },
            [&](std::size_t k, int fd) {
                if (fd < 0) {
                    return true;
                }
                fd_holder closing(fd);
                if (fchmod(fd, entries[k].mode) != 0) {
                    return report(r, msg_cannot_write, entries[k].path);
                }
                // Its pages go towards the disk now: the sync before the moves waits for all.
                sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
                at[k].staged = true;
                return true;
            },
            nullptr);
        if (!rebuild(r, p, root, out, 10, 90) || !out.finish()) {
            return give_up();
        }
    }
    if (!make_stage()) {
        return give_up();
    }
    for (std::size_t k = 0; k < entries.size(); ++k) {
        const entry &e = entries[k];
        place &pl = at[k];
        if (pl.done || pl.staged || !e.written_link()) {
            continue;
        }
        std::string name = staged_name(k);
        unlinkat(stage.get(), name.c_str(), 0);
        if (symlinkat(e.target.c_str(), stage.get(), name.c_str()) != 0) {
            report(r, msg_cannot_write, e.path);
            return give_up();
        }
        pl.staged = true;
    }
    // Every staged file on the disk before any is moved: a power loss after a move finds the
    // file whole.
    if (syncfs(stage.get()) != 0 || r.cancelled()) {
        if (!r.cancelled()) {
            report(r, msg_cannot_write, staging);
        }
        return give_up();
    }
    // Moving into place, in the listing's order: each folder before what it holds. A cancel
    // is not heard here any more: the moves take moments, and a tree left half moved would
    // need another run.
    r.progress.stage(95, 100, entries.size());
    parents into(root);
    auto fail_at = [&](const std::string &path) {
        report(r, msg_cannot_write, path);
        return false;
    };
    // Removes the listed old entries within the folder `k` (deepest first), then the folder.
    auto clear_folder = [&](std::size_t k) {
        const std::string inside = entries[k].path + "/";
        std::size_t end = k + 1;
        while (end < entries.size() && entries[end].path.compare(0, inside.size(), inside) == 0) {
            ++end;
        }
        for (std::size_t j = end; j-- > k + 1;) {
            const entry &c = entries[j];
            int d = into.of(c.path);
            if (d >= 0 && c.new_kind == none) {
                unlinkat(d, name_part(c.path).c_str(), c.old_kind == folder ? AT_REMOVEDIR : 0);
                at[j].done = true;
            }
        }
        into.forget();
        int d = into.of(entries[k].path);
        if (d < 0 || unlinkat(d, name_part(entries[k].path).c_str(), AT_REMOVEDIR) != 0) {
            report(r, msg_in_the_way, entries[k].path);
            return false;
        }
        return true;
    };
    for (std::size_t k = 0; k < entries.size(); ++k) {
        const entry &e = entries[k];
        place &pl = at[k];
        r.progress.at(k);
        if (e.new_kind == none || pl.done) {
            if (pl.chmod && e.new_kind == file) {
                int d = into.of(e.path);
                if (d < 0 || fchmodat(d, name_part(e.path).c_str(), e.mode, 0) != 0) {
                    return fail_at(e.path);
                }
            }
            continue;
        }
        int d = into.of(e.path);
        std::string name = name_part(e.path);
        if (d < 0) {
            return fail_at(e.path);
        }
        if (e.new_kind == folder) {
            if (pl.disk == file || pl.disk == link) {
                unlinkat(d, name.c_str(), 0);
            }
            if (mkdirat(d, name.c_str(), 0700) != 0 && errno != EEXIST) {
                return fail_at(e.path);
            }
            // Its bits at once where they let what it holds be written; else once it is full.
            if ((e.mode & 0700) == 0700 && fchmodat(d, name.c_str(), e.mode, 0) == 0) {
                pl.chmod = false;
            }
            pl.disk = folder;
            continue;
        }
        if (pl.disk == folder && !clear_folder(k)) {
            return false;
        }
        d = into.of(e.path);
        // A file staged by an earlier run that was ended before it set the file's bits still
        // has those it was made with: they are set again before it goes into place.
        if (d < 0 ||
            (e.new_kind == file && fchmodat(stage.get(), staged_name(k).c_str(), e.mode, 0) != 0) ||
            renameat(stage.get(), staged_name(k).c_str(), d, name.c_str()) != 0) {
            return fail_at(e.path);
        }
        ++outcome->written;
    }
    // Removals last, the deepest first.
    for (std::size_t k = entries.size(); k-- > 0;) {
        const entry &e = entries[k];
        if (e.new_kind != none || at[k].done) {
            continue;
        }
        int d = into.of(e.path);
        if (d < 0) {
            continue; // its folder is gone already
        }
        std::string name = name_part(e.path);
        if (unlinkat(d, name.c_str(), e.old_kind == folder ? AT_REMOVEDIR : 0) == 0) {
            ++outcome->removed;
        } else if (e.old_kind == folder && (errno == ENOTEMPTY || errno == EEXIST)) {
            ++outcome->kept;
            varn_message(r, msg_kept, e.path.c_str());
        } else if (errno != ENOENT) {
            return fail_at(e.path);
        }
    }
    // The folders' bits, the deepest first.
    for (std::size_t k = entries.size(); k-- > 0;) {
        const entry &e = entries[k];
        if (e.new_kind == folder && at[k].chmod) {
            int d = into.of(e.path);
            if (d < 0 || fchmodat(d, name_part(e.path).c_str(), e.mode, 0) != 0) {
                return fail_at(e.path);
            }
        }
    }
    into.forget();
    stage.reset();
    remove_tree(root, staging);
    if (syncfs(root) != 0) {
        return fail_at(dir_name);
    }
    return true;
}

} // namespace

result apply_folder(run &r, const folder_patch &p, const char *old_dir, const char *new_dir,
                    bool in_place, folder_outcome *outcome) {
    folder_outcome ignored;
    folder_outcome &out = outcome ? *outcome : ignored;
    out = folder_outcome{};
    r.progress.begin();
    fd_holder root(open(old_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) {
        report(r, errno == ENOTDIR ? msg_not_a_folder : msg_cannot_read, old_dir);
        return result{-1, r.cancelled(), 0};
    }
    bool ok = in_place ? apply_in_place(r, p, root.get(), old_dir, &out)
                       : apply_new(r, p, root.get(), old_dir, new_dir, &out);
    if (!ok) {
        return result{-1, r.cancelled(), 0};
    }
    r.progress.finish();
    return result{0, false, 0};
}

} // namespace varn

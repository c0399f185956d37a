// Creating a folder patch: both trees walked without following links, every path merged into
// one sorted listing, and one compact patch from the old files read to the files written.
#include "compact/checksum.h"
#include "compact/compact.h"
#include "core/io.h"
#include "core/messages.h"
#include "core/report.h"
#include "core/tasks.h"
#include "core/threads.h"
#include "folders/common.h"
#include "folders/folders.h"
#include "folders/listing.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zstd.h>

namespace varn {

using namespace folders;

namespace {

using node = tree_node;

struct tree {
    std::string shown; // the folder as given, for messages
    fd_holder root;
    std::vector<node> nodes;
};

std::string shown_path(const tree &t, const std::string &path) {
    return folders::shown_path(t.shown, path);
}

bool report(run &r, const char *message, const std::string &name) {
    varn_error(r, message, name.c_str());
    return false;
}

// Opens and lists a tree, on any thread: a failure is left in *failure.
bool open_tree(tree &t, const char *dir, const std::atomic<bool> *cancel, tree_failure *failure) {
    t.shown = dir;
    t.root.reset(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!t.root) {
        failure->message = errno == ENOTDIR ? msg_not_a_folder : msg_cannot_read;
        failure->name = t.shown;
        return false;
    }
    return list_tree(t.root.get(), t.shown, cancel, &t.nodes, failure);
}

// Both trees opened and listed side by side (each walk is one system call after another);
// the old tree's failure is the one reported when both fail.
bool open_trees(run &r, tree &old_tree, const char *old_dir, tree &new_tree, const char *new_dir) {
    tree_failure failed[2];
    bool listed[2] = {false, false};
    tasks_end ended =
        run_tasks(2, thread_count(r.threads) > 1 ? 2 : 1, nullptr, [&](std::size_t side, unsigned) {
            listed[side] = side == 0 ? open_tree(old_tree, old_dir, &r.cancel, &failed[0])
                                     : open_tree(new_tree, new_dir, &r.cancel, &failed[1]);
            return true;
        });
    if (ended == tasks_end::out_of_memory) {
        varn_error(r, msg_out_of_memory, nullptr);
        return false;
    }
    for (int side = 0; side < 2; ++side) {
        if (!listed[side]) {
            if (failed[side].message) {
                report(r, failed[side].message, failed[side].name);
            }
            return false;
        }
    }
    return true;
}

// Reads a file of a tree through its checksum, feeding `also` (the tree's checksum) too when
// given, and into `copy` when it is not -1; checks that it still has the length it was
// listed with.
bool read_file(run &r, const tree &t, const std::string &path, std::uint64_t length,
               unsigned char sum[16], compact::running_checksum *also, int copy = -1) {
    fd_holder fd(open_beneath(t.root.get(), path, O_RDONLY));
    if (!fd) {
        return report(r, errno == ELOOP ? msg_changed_meanwhile : msg_cannot_read,
                      shown_path(t, path));
    }
    compact::running_checksum hash;
    std::vector<unsigned char> buffer(1 << 20);
    std::uint64_t got = 0;
    while (true) {
        if (r.cancelled()) {
            return false;
        }
        ssize_t n = read(fd.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return report(r, msg_cannot_read, shown_path(t, path));
        }
        if (n == 0) {
            break;
        }
        auto k = static_cast<std::size_t>(n);
        hash.add(buffer.data(), k);
        if (also) {
            also->add(buffer.data(), k);
        }
        if (copy >= 0 && !write_all(copy, buffer.data(), k)) {
            return report(r, msg_cannot_write, "a temporary file");
        }
        got += k;
        if (got > length) {
            break;
        }
    }
    if (got != length) {
        return report(r, msg_changed_meanwhile, shown_path(t, path));
    }
    hash.result(sum);
    return true;
}

// One file of either tree read in the first pass, on any thread.
struct file_job {
    file_job(std::size_t entry, bool old, std::uint64_t length)
        : k(entry), old_side(old), size(length) {}
    std::size_t k = 0;     // its entry
    bool old_side = false; // of the old tree, else of the new
    std::uint64_t size = 0;
    unsigned char sum[16] = {};
    std::string bytes;    // a new file's bytes, kept for the new tree's checksum
    int problem = 0;      // 0, EAGAIN (not as listed any more) or the errno of a failed read
    bool written = false; // its bytes go into the embedded patch's modified file
};

constexpr std::size_t read_piece = std::size_t{256} << 10;

// Reads a file of a tree whole through its checksum, into `keep` when given, with `buffer`
// (read_piece bytes) otherwise; checks that it still has the length it was listed with.
// Returns 0, EAGAIN for a file that is not as it was listed, or errno of a failed read.
int read_whole(const tree &t, const std::string &path, std::uint64_t length, unsigned char sum[16],
               std::string *keep, unsigned char *buffer) {
    fd_holder fd(open_beneath(t.root.get(), path, O_RDONLY));
    if (!fd) {
        return errno == ELOOP || errno == EXDEV || errno == ENOENT || errno == ENOTDIR ? EAGAIN
                                                                                       : errno;
    }
    if (keep) {
        keep->resize(static_cast<std::size_t>(length));
    }
    compact::running_checksum hash;
    if (!hash.ready()) {
        return ENOMEM;
    }
    std::uint64_t got = 0;
    while (true) {
        unsigned char *into = keep ? reinterpret_cast<unsigned char *>(keep->data()) + got : buffer;
        std::size_t want = keep ? static_cast<std::size_t>(length - got) : read_piece;
        // One byte more than listed is asked for at the end: a file that grew is told.
        unsigned char past = 0;
        ssize_t n = read(fd.get(), want > 0 ? into : &past, want > 0 ? want : 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return errno;
        }
        if (n == 0) {
            break;
        }
        auto m = static_cast<std::size_t>(n);
        if (got + m > length) {
            return EAGAIN;
        }
        hash.add(into, m);
        got += m;
    }
    if (got != length) {
        return EAGAIN;
    }
    hash.result(sum);
    return 0;
}

void put_le(unsigned char *p, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        p[i] = static_cast<unsigned char>(v >> (8 * i));
    }
}

// Writes all of `length` bytes to fp, through the patch's checksum.
bool put(FILE *fp, compact::running_checksum &sum, const void *data, std::size_t length) {
    sum.add(data, length);
    return std::fwrite(data, 1, length, fp) == length;
}

std::int32_t create(run &r, const char *old_dir, const char *new_dir) {
    r.progress.begin();
    tree old_tree, new_tree;
    if (!open_trees(r, old_tree, old_dir, new_tree, new_dir)) {
        return -1;
    }
    // One sorted listing of both trees.
    std::vector<entry> entries;
    std::vector<const node *> old_of, new_of;
    {
        std::size_t i = 0, j = 0;
        const auto &a = old_tree.nodes, &b = new_tree.nodes;
        while (i < a.size() || j < b.size()) {
            entry e;
            const node *o = nullptr, *n = nullptr;
            if (j == b.size() || (i < a.size() && path_less(a[i].path, b[j].path))) {
                o = &a[i++];
            } else if (i == a.size() || path_less(b[j].path, a[i].path)) {
                n = &b[j++];
            } else {
                o = &a[i++];
                n = &b[j++];
            }
            e.path = o ? o->path : n->path;
            e.old_kind = o ? o->kind : none;
            e.new_kind = n ? n->kind : none;
            if (n) {
                e.mode = n->mode;
                e.target = n->target;
            }
            if (o && n && o->kind == n->kind) {
                e.mode_same = o->mode == n->mode && n->kind != link;
                e.same = n->kind == folder || (n->kind == link && o->target == n->target);
            }
            if (e.same) {
                e.target.clear();
            }
            entries.push_back(std::move(e));
            old_of.push_back(o);
            new_of.push_back(n);
        }
    }
    std::uint64_t total = 0;
    for (std::size_t k = 0; k < entries.size(); ++k) {
        total += (old_of[k] && old_of[k]->kind == file ? old_of[k]->size : 0) +
                 (new_of[k] && new_of[k]->kind == file ? new_of[k]->size : 0);
    }
    r.progress.stage(0, 30, total);
    // Every file of both trees read once: old and new files at the same path compared by
    // their checksums, the new tree's checksum taken on the way. Readers on the team's
    // helpers read and sum the files side by side, in the listing's order, while this thread
    // takes them in that order: the new tree's checksum from the bytes kept of each new file.
    // The readers stay at most kept_at_once of kept bytes ahead of it (one file more where
    // that alone is larger). A new file too large to keep is read here, in order, for both
    // checksums.
    constexpr std::uint64_t kept_up_to = create_keeps_up_to;
    constexpr std::uint64_t kept_at_once = create_keeps_at_once;
    std::vector<file_job> jobs;
    for (std::size_t k = 0; k < entries.size(); ++k) {
        const node *o = old_of[k], *n = new_of[k];
        if (o && o->kind == file) {
            jobs.emplace_back(k, true, o->size);
        }
        if (n && n->kind == file && n->size <= kept_up_to) {
            jobs.emplace_back(k, false, n->size);
        }
    }
    // The kept bytes of the jobs before each one.
    std::vector<std::uint64_t> kept_before(jobs.size() + 1);
    std::uint64_t job_bytes = 0;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        kept_before[i + 1] = kept_before[i] + (jobs[i].old_side ? 0 : jobs[i].size);
        job_bytes += jobs[i].size;
    }
    const unsigned threads = thread_count(r.threads);
    // A reader is worth starting for some 64 files or 1 MiB, as in gather_files. Opening and
    // closing files on many threads at once makes them wait on one another for the process's
    // table of descriptors: past a few readers, more only add to that waiting.
    constexpr unsigned most_readers = 6;
    unsigned readers = 0;
    if (threads > 1) {
        readers = static_cast<unsigned>(
            std::min<std::uint64_t>(std::min(threads - 1, most_readers),
                                    jobs.size() / 64 + job_bytes / (std::uint64_t{1} << 20)));
    }
    thread_team team;
    if (readers > 0) {
        readers = team.start(readers + 1) - 1;
    }
    std::vector<std::unique_ptr<unsigned char[]>> buffers(readers + 1);
    std::unique_ptr<std::atomic<bool>[]> read_yet(new std::atomic<bool>[jobs.size()]);
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        read_yet[i].store(false, std::memory_order_relaxed);
    }
    std::atomic<std::size_t> next_read{0}; // the next job a reader takes
    std::atomic<std::size_t> handed{0};    // the jobs the listing is done with
    std::atomic<std::size_t> released{0};  // the jobs whose bytes are written where due, and gone
    // Raised whenever `released` moves or the readers are stopped: what the readers wait on.
    std::atomic<std::uint32_t> tick{0};
    std::atomic<bool> stop{false}; // the listing ended early: the readers read no more
    auto read_job = [&](std::size_t i, unsigned m) {
        file_job &job = jobs[i];
        if (stop.load(std::memory_order_acquire) || r.cancelled()) {
            job.problem = ECANCELED;
            return;
        }
        if (!buffers[m]) {
            buffers[m].reset(new (std::nothrow) unsigned char[read_piece]);
        }
        try {
            job.problem =
                !buffers[m]
                    ? ENOMEM
                    : read_whole(job.old_side ? old_tree : new_tree, entries[job.k].path, job.size,
                                 job.sum, job.old_side ? nullptr : &job.bytes, buffers[m].get());
        } catch (const std::bad_alloc &) {
            std::string().swap(job.bytes);
            job.problem = ENOMEM;
        }
    };
    auto reader = [&](unsigned m) {
        for (std::size_t i;
             (i = next_read.fetch_add(1, std::memory_order_relaxed)) < jobs.size();) {
            // Job i waits until its bytes fit beside those not released yet. The job the
            // listing waits for always comes to fit: the writer releases every job before it.
            for (;;) {
                const std::uint32_t seen = tick.load(std::memory_order_acquire);
                const std::size_t t = released.load(std::memory_order_acquire);
                if (stop.load(std::memory_order_acquire) || i == t ||
                    kept_before[i + 1] - kept_before[t] <= kept_at_once) {
                    break;
                }
                tick.wait(seen, std::memory_order_acquire);
            }
            read_job(i, m);
            read_yet[i].store(true, std::memory_order_release);
            read_yet[i].notify_one();
        }
    };
    auto part = [](void *context, unsigned m) { (*static_cast<decltype(reader) *>(context))(m); };
    if (readers > 0) {
        team.launch(part, &reader);
    }
    // However the listing ends, the readers are told and waited for before what they use goes.
    struct readers_end {
        thread_team &team;
        std::atomic<bool> &stop;
        std::atomic<std::uint32_t> &tick;
        bool launched;
        void end() {
            if (launched) {
                launched = false;
                stop.store(true, std::memory_order_release);
                tick.fetch_add(1, std::memory_order_acq_rel);
                tick.notify_all();
                team.wait();
            }
        }
        ~readers_end() { end(); }
    } ending{team, stop, tick, readers > 0};
    std::size_t next_job = 0; // the job the listing takes next
    // The job of entry k's file on one side, read by now; nullptr after a report or a cancel.
    auto job_of = [&](std::size_t k, bool old_side) -> file_job * {
        if (next_job == jobs.size()) {
            return nullptr; // cannot be: the jobs follow the listing
        }
        const std::size_t i = next_job++;
        if (readers == 0) {
            read_job(i, 0);
        } else {
            while (!read_yet[i].load(std::memory_order_acquire)) {
                read_yet[i].wait(false, std::memory_order_acquire);
            }
        }
        file_job &job = jobs[i];
        if (job.k != k || job.old_side != old_side) {
            return nullptr; // cannot be: the jobs follow the listing
        }
        if (job.problem == ECANCELED) {
            return nullptr;
        }
        if (job.problem == ENOMEM) {
            varn_error(r, msg_out_of_memory, nullptr);
            return nullptr;
        }
        if (job.problem != 0) {
            const tree &t = old_side ? old_tree : new_tree;
            report(r, job.problem == EAGAIN ? msg_changed_meanwhile : msg_cannot_read,
                   shown_path(t, entries[k].path));
            return nullptr;
        }
        return &job;
    };
    // The written files' bytes, one after another in the listing's order, from this reading:
    // the embedded patch's modified file. A writer beside the listing (where the readers have
    // helpers) writes them as the listing hands the jobs on, in their order, and lets their
    // bytes go: the writes to one file wait on one another in the system, and so go on while
    // the listing goes on, and later while the old files are gathered.
    fd_holder written;
    std::uint64_t written_length = 0;
    std::atomic<int> write_error{0}; // errno of the first write that failed
    auto open_written = [&] {
        if (!written) {
            written.reset(temporary_file());
        }
        return static_cast<bool>(written);
    };
    auto release = [&](file_job &job) {
        if (job.written && write_error.load(std::memory_order_relaxed) == 0 &&
            !write_all(written.get(), job.bytes.data(), job.bytes.size())) {
            write_error.store(errno ? errno : EIO, std::memory_order_relaxed);
        }
        std::string().swap(job.bytes);
    };
    std::atomic<bool> writer_stop{false};
    auto writer = [&](unsigned) {
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            for (;;) {
                const std::size_t h = handed.load(std::memory_order_acquire);
                if (writer_stop.load(std::memory_order_acquire)) {
                    return;
                }
                if (h > i) {
                    break;
                }
                handed.wait(h, std::memory_order_acquire);
            }
            release(jobs[i]);
            released.store(i + 1, std::memory_order_release);
            tick.fetch_add(1, std::memory_order_acq_rel);
            tick.notify_all();
        }
    };
    thread_team writer_team;
    const bool beside = readers > 0 && writer_team.start(2) == 2;
    auto writer_part = [](void *context, unsigned m) {
        (*static_cast<decltype(writer) *>(context))(m);
    };
    if (beside) {
        writer_team.launch(writer_part, &writer);
    }
    // However the create ends, the writer is waited for before what it uses goes; where the
    // create fails it is stopped first.
    struct writer_end {
        thread_team &team;
        std::atomic<bool> &stop;
        std::atomic<std::size_t> &handed;
        std::size_t past;
        bool launched;
        void end(bool stopping) {
            if (launched) {
                launched = false;
                if (stopping) {
                    stop.store(true, std::memory_order_release);
                    handed.store(past, std::memory_order_release);
                    handed.notify_all();
                }
                team.wait();
            }
        }
        ~writer_end() { end(true); }
    } writing{writer_team, writer_stop, handed, jobs.size() + 1, beside};
    // The listing is done with job i (job.written says whether its bytes are written): the
    // writer takes it on, or it is released here.
    auto done_with = [&](file_job &job) {
        if (beside) {
            handed.store(next_job, std::memory_order_release);
            handed.notify_all();
        } else {
            release(job);
            released.store(next_job, std::memory_order_release);
        }
    };
    // Every job handed on released: before the listing writes into the modified file itself.
    auto drain = [&] {
        for (;;) {
            const std::uint32_t seen = tick.load(std::memory_order_acquire);
            if (released.load(std::memory_order_acquire) == next_job) {
                return;
            }
            tick.wait(seen, std::memory_order_acquire);
        }
    };
    compact::running_checksum tree_sum;
    std::vector<unsigned char[16]> old_sums(entries.size());
    auto same_as_old = [&](std::size_t k) {
        const node *o = old_of[k];
        return o && o->kind == file && o->size == new_of[k]->size &&
               std::memcmp(old_sums[k], entries[k].sum, 16) == 0;
    };
    std::map<std::pair<std::uint64_t, std::string>, std::size_t> old_by_sum;
    std::uint64_t done = 0;
    pacer names;
    std::string prefix;
    for (std::size_t k = 0; k < entries.size(); ++k) {
        entry &e = entries[k];
        if (!r.progress.at(done)) {
            return -1;
        }
        if (names.due()) {
            update_progress_message(r, msg_working_on, printable(e.path.c_str()).c_str());
        }
        const node *o = old_of[k], *n = new_of[k];
        if (o && o->kind == file) {
            file_job *job = job_of(k, true);
            if (!job) {
                return -1;
            }
            std::memcpy(old_sums[k], job->sum, 16);
            done_with(*job);
            old_by_sum.emplace(
                std::make_pair(o->size, std::string(reinterpret_cast<char *>(old_sums[k]), 16)), k);
            done += o->size;
        }
        if (n) {
            tree_entry_prefix(e, &prefix);
            tree_sum.add(prefix.data(), prefix.size());
        }
        if (n && n->kind == file) {
            unsigned char le8[8];
            put_le(le8, n->size, 8);
            tree_sum.add(le8, 8);
            e.length = n->size;
            if (n->size <= kept_up_to) {
                file_job *job = job_of(k, false);
                if (!job) {
                    return -1;
                }
                std::memcpy(e.sum, job->sum, 16);
                tree_sum.add(job->bytes.data(), job->bytes.size());
                e.same = same_as_old(k);
                job->written = !e.same;
                if (job->written && !open_written()) {
                    return report(r, msg_cannot_write, "a temporary file"), -1;
                }
                done_with(*job);
            } else {
                // Copied on the way, and taken back when it turns out unchanged.
                if (!open_written()) {
                    return report(r, msg_cannot_write, "a temporary file"), -1;
                }
                drain();
                if (!read_file(r, new_tree, e.path, n->size, e.sum, &tree_sum, written.get())) {
                    return -1;
                }
                e.same = same_as_old(k);
                if (e.same &&
                    (ftruncate(written.get(), static_cast<off_t>(written_length)) != 0 ||
                     lseek(written.get(), static_cast<off_t>(written_length), SEEK_SET) < 0)) {
                    return report(r, msg_cannot_write, "a temporary file"), -1;
                }
            }
            if (!e.same) {
                written_length += n->size;
            }
            done += n->size;
        }
        if (n && n->kind == link) {
            unsigned char le8[8];
            put_le(le8, n->target.size(), 8);
            tree_sum.add(le8, 8);
            tree_sum.add(n->target.data(), n->target.size());
        }
    }
    ending.end();
    team.stop();
    buffers.clear();
    unsigned char tree_checksum[16];
    tree_sum.result(tree_checksum);
    // What the embedded patch reads: the old file at the path of each changed file, the old
    // file whose contents a written file has whole (a rename, a move, a copy), and, when the
    // new files found nowhere come to a few KiB, every other old file that goes (removed, or
    // replaced by another kind), which one of them may resemble. Each costs its length and
    // checksum in the listing.
    constexpr std::uint64_t worth_searching = 4096;
    std::uint64_t written_bytes = 0, fresh_bytes = 0;
    for (std::size_t k = 0; k < entries.size(); ++k) {
        entry &e = entries[k];
        if (e.old_kind == file && e.new_kind == file && !e.same) {
            e.read = true;
        }
        if (e.written_file()) {
            written_bytes += e.length;
            auto found = old_by_sum.find(
                std::make_pair(e.length, std::string(reinterpret_cast<char *>(e.sum), 16)));
            if (found != old_by_sum.end() && found->second != k) {
                entries[found->second].read = true;
                e.renamed = e.old_kind == none;
            } else if (e.old_kind != file) {
                fresh_bytes += e.length;
            }
        }
    }
    for (entry &e : entries) {
        if (e.old_kind == file && e.new_kind != file && fresh_bytes >= worth_searching) {
            e.read = true;
        }
    }
    for (std::size_t k = 0; k < entries.size(); ++k) {
        entry &e = entries[k];
        if (e.read) {
            if (written_bytes == 0) {
                e.read = false;
                continue;
            }
            e.old_length = old_of[k]->size;
            std::memcpy(e.old_sum, old_sums[k], 16);
        }
    }
    // The embedded compact patch: the read files one after another as its original, the
    // written ones as its modified file.
    fd_holder embedded;
    if (written_bytes > 0) {
        // The old files read once more, side by side, and checked against the first reading:
        // one that changed in between is named. The written files' bytes are those of the
        // first reading, already gathered.
        std::vector<stream_part> reads;
        for (const entry &e : entries) {
            if (e.read) {
                reads.push_back(stream_part{&e.path, e.old_length, e.old_sum});
            }
        }
        gather_failure f;
        fd_holder originals(gather_files(old_tree.root.get(), reads, threads, &r.cancel, &f));
        if (!originals) {
            if (f.why == gather_failure::no_room && f.error == ENOMEM) {
                varn_error(r, msg_out_of_memory, nullptr);
            } else if (f.why == gather_failure::no_room) {
                errno = f.error;
                report(r, msg_cannot_write, "a temporary file");
            } else if (f.why != gather_failure::none) {
                errno = f.error;
                report(r,
                       f.why == gather_failure::unreadable ? msg_cannot_read
                                                           : msg_changed_meanwhile,
                       shown_path(old_tree, *reads[f.part].path));
            }
            return -1;
        }
        writing.end(false);
        if (write_error.load() != 0) {
            errno = write_error.load();
            return report(r, msg_cannot_write, "a temporary file"), -1;
        }
        if (!written || written_length != written_bytes) {
            return report(r, msg_cannot_write, "a temporary file"), -1; // cannot be
        }
        embedded.reset(temporary_file());
        if (!embedded) {
            return report(r, msg_cannot_write, "a temporary file"), -1;
        }
        nested_run nested(r, 30, 95);
        run &inner = nested.get();
        set_name(inner.fromname, "old files");
        set_name(inner.toname, "new files");
        set_name(inner.patchname, r.patchname ? r.patchname : "patch");
        inner.fromfp = stream_on(originals.get(), "rb");
        inner.tofp = stream_on(written.get(), "rb");
        inner.patchfp = stream_on(embedded.get(), "w+b");
        if (!inner.fromfp || !inner.tofp || !inner.patchfp) {
            return report(r, msg_cannot_write, "a temporary file"), -1;
        }
        std::int32_t status = compact::varndiff(inner);
        nested.done();
        if (status != 0) {
            return -1;
        }
    }
    // What stays as it is goes unlisted: an apply leaves it alone, or copies it from the old
    // tree. An unchanged file listed is one the embedded patch reads.
    std::vector<entry> listed;
    std::uint64_t unlisted = 0;
    for (entry &e : entries) {
        if (e.same && (e.mode_same || e.new_kind == link) && !e.read) {
            ++unlisted;
        } else {
            listed.push_back(std::move(e));
        }
    }
    std::string raw = encode(listed);
    std::string stored;
    if (!raw.empty()) {
        stored.resize(ZSTD_compressBound(raw.size()));
        std::size_t n = ZSTD_compress(stored.data(), stored.size(), raw.data(), raw.size(), 19);
        if (ZSTD_isError(n)) {
            varn_error(r, msg_out_of_memory, nullptr);
            return -1;
        }
        stored.resize(n);
    }
    struct stat st {};
    std::uint64_t embedded_length = 0;
    if (embedded && fstat(embedded.get(), &st) == 0) {
        embedded_length = static_cast<std::uint64_t>(st.st_size);
    }
    unsigned char head[header_bytes] = {};
    std::memcpy(head, magic, sizeof magic);
    put_le(head + at_version, version, 2);
    put_le(head + at_flags, 0, 2);
    put_le(head + at_header_length, header_bytes, 4);
    put_le(head + at_entry_count, listed.size(), 8);
    put_le(head + at_unlisted, unlisted, 8);
    put_le(head + at_listing_raw, raw.size(), 8);
    put_le(head + at_listing_stored, stored.size(), 8);
    put_le(head + at_patch_length, embedded_length, 8);
    std::memcpy(head + at_tree_sum, tree_checksum, 16);
    compact::checksum(head, at_header_sum, head + at_header_sum);
    compact::running_checksum patch_sum;
    FILE *out = r.patchfp;
    bool ok =
        put(out, patch_sum, head, sizeof head) && put(out, patch_sum, stored.data(), stored.size());
    std::vector<unsigned char> buffer(1 << 20);
    for (off_t at = 0; ok && static_cast<std::uint64_t>(at) < embedded_length;) {
        ssize_t n = pread(embedded.get(), buffer.data(), buffer.size(), at);
        if (n <= 0) {
            ok = false;
            break;
        }
        ok = put(out, patch_sum, buffer.data(), static_cast<std::size_t>(n));
        at += n;
    }
    unsigned char footer[footer_bytes];
    patch_sum.result(footer);
    std::memcpy(footer + sum_bytes, end_marker, sizeof end_marker);
    ok = ok && std::fwrite(footer, 1, sizeof footer, out) == sizeof footer;
    ok = std::fflush(out) == 0 && ok && !std::ferror(out);
    ok = std::fclose(out) == 0 && ok;
    r.patchfp = nullptr;
    if (!ok) {
        return report(r, msg_cannot_write, r.patchname ? r.patchname : "the patch"), -1;
    }
    r.progress.finish();
    return 0;
}

} // namespace

result create_folder(run &r, const char *old_dir, const char *new_dir) {
    FILE *patch = r.patchfp;
    std::int32_t status = create(r, old_dir, new_dir);
    return result_of(r, status, nullptr, nullptr, patch);
}

} // namespace varn

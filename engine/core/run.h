// engine/core: what every patch format and every front end uses, each once. The run context
// (this header), the little-endian codec (little_endian.h), mapped reads and the range copier
// (io.h), reporting through the run's sinks (report.h) and the progress meter (progress.h),
// the messages (messages.h), atomic outputs (output.h), page rounding and the huge page size
// (pages.h), the thread count (threads.h), the task runner (tasks.h), large zeroed memory
// (large_memory.h) and the allocation policy it asks (allocation_policy.h), the one buffered
// writer (write_buffer.h) and byte comparison (bytes.h). It uses the C++ standard library and
// the system's calls, nothing else, and nothing of plain/ or compact/.
//
// One run of the engine: everything a create, a check or an apply reads and writes, passed to
// every entry point. Nothing of a run lives at namespace scope, so runs share a process and
// its threads without knowing of each other; one run serves one entry point at a time.
//
// A front end fills in the streams and the names, calls one entry point, then closes what is
// left (close_streams). Streams are binary stdio streams with 64-bit offsets; a stream that an
// entry point closes is set to nullptr, so each is closed exactly once.
#pragma once

#include "core/allocation_policy.h"
#include "core/progress.h"

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace varn {

constexpr std::uint32_t initial_indexsize = 41943040; // 40 MiB, raised by half on every create
constexpr int tbuf_size = 4096;

// What a run tells its front end. Each sink receives `user` first, and is called on the
// thread that runs the entry point.
// error: reports an error to the user; the run fails. The front end learns of failures
//   through this sink or through the entry point's result, whichever suits it.
// percent: progress 0..100 of the run; 100 means done.
// message: the status text of the run.
// Messages passed with a name have exactly one "%s" for it; others are plain text.
struct sinks {
    void (*error)(void *user, const char *format, std::va_list args) = nullptr;
    void (*percent)(void *user, std::int32_t percent) = nullptr;
    void (*message)(void *user, const char *format, std::va_list args) = nullptr;
    void *user = nullptr;
};

// The console copy of a run's messages: a command line's standard error. A run without one
// writes nowhere but to its sinks.
struct console {
    FILE *fp = nullptr;
    bool quiet = false;   // only errors are written
    bool progress = true; // percentages are written (a log would collect them on one line)
    // Whether the last output is a percentage still waiting for its line end; whether a
    // percentage not shown is the last report (and no line is open).
    bool line_open = false;
    bool line_hidden = false;
};

// Mapped files whose pages can vanish (a file cut short while mapped, a disk that fails) raise
// SIGBUS in the process. A front end that can catch it lends the run a guard: a mapping it
// watches reads zeros in place of a lost page and is marked lost, so that the run fails with
// "Could not read". Without a guard nothing is mapped: the files are read through their
// streams, and no signal can reach the process through the engine.
class page_guard {
  public:
    // The entry that watches [begin, begin + length), or -1 when it cannot.
    virtual int watch(const void *begin, std::size_t length) = 0;
    virtual bool lost(int entry) const = 0;
    virtual void unwatch(int entry) = 0;

  protected:
    ~page_guard() = default;
};

// What outlives a create in a front end's session (plain/session.h): the index budget and the
// file caches of the plain search.
struct session;

// The streams an entry point closed, as bits of result::closed.
enum closed_stream : unsigned { closed_from = 1, closed_to = 2, closed_patch = 4 };

// What an entry point returns: 0 done; -1 failed after a report, or cancelled (cancelled is
// then set). `closed` names the streams it closed; the others are still open and set in the
// run, for the front end to close (close_streams).
struct result {
    std::int32_t status = 0;
    bool cancelled = false;
    unsigned closed = 0;
    bool ok() const { return status == 0; }
};

struct run {
    run() = default;
    run(const run &) = delete;
    run &operator=(const run &) = delete;
    ~run();

    FILE *fromfp = nullptr;  // the original, open for reading
    FILE *tofp = nullptr;    // create: the modified file (read); apply: the output (written)
    FILE *patchfp = nullptr; // create: the patch being written; apply: the patch being read

    // Owned copies (malloc'd) of the last path components, or nullptr while unset.
    char *fromname = nullptr;
    char *toname = nullptr;
    char *patchname = nullptr;

    std::uint32_t patchlen = 0; // plain: the command stream's length (the file without trailer)
    std::uint32_t ofilelen = 0; // plain: the original length in the trailer; 0 when none
    std::uint32_t match_no = 0; // match commands executed or written by the run
    // Plain: the writer formats the trailer here, the check reads and splits it here.
    char tbuf[tbuf_size] = {};

    struct sinks sinks;
    struct console console;
    // Asked for from any thread; the long stages look at it at each progress point and end
    // the run as a failure without a report. It stays set until the front end clears it.
    std::atomic<bool> cancel{false};
    progress_meter progress{*this}; // every percentage the run reports
    unsigned threads = 0;           // 0: one per core the process may run on, up to max_threads
    session *owner = nullptr;       // the session a create belongs to; none: one of its own
    std::uint32_t block_size = 0;   // compact: what a block rebuilds at most; 0: the default
    // Compact create: the memory the run may take, in bytes; 0: half the machine's
    // (core/memory_budget.h). The search chooses its index by it.
    std::uint64_t memory = 0;
    // Compact create: set by the run where the modified file was found mostly unchanged and
    // searched only where the quick pass's exact runs left it (compact/quick_pass.h).
    bool took_quick_pass = false;
    page_guard *guard = nullptr;
    // Compact apply: the caller has already checked the original it gives against the length
    // and checksum the patch records (a folder apply checks every old file as it gathers
    // them), so it is not summed again. The patch's own checksums and the rebuilt file's are
    // checked all the same. Set only by a caller that has made that check.
    bool original_checked = false;
    // Apply: the front end discards tofp's file when the run fails (it is a new file, moved
    // into place only after a success), so bytes may go to it before every check that guards
    // them has passed. Not for a stream that hands bytes on as they come (standard output).
    bool output_discarded_on_failure = false;
    // Asked before each allocation that may fail the run; none: every one is asked of the
    // system (tests lend one that fails the allocation they choose).
    allocation_policy *allocations = nullptr;

    bool cancelled() const { return cancel.load(std::memory_order_relaxed); }
};

// Stores an owned copy of value (or unsets the name for nullptr), discarding the old copy.
void set_name(char *&name, const char *value);
// Discards the run's three names; unset ones are left alone.
void free_names(run &r);

// The result of an entry point that returned `status` (0 or -1), given the streams the run
// held when it was called: those now unset in the run are the ones it closed.
result result_of(const run &r, std::int32_t status, const FILE *from, const FILE *to,
                 const FILE *patch);

// Closes the streams still set in the run, each once; returns the result's closed bits.
unsigned close_streams(run &r);

// Ends an apply run that has written all it rebuilds: closes fromfp, tofp and patchfp (each
// set to nullptr) and reports, once, a write error of the output or else a read error of an
// input. Returns 0, or -1 after the report.
std::int32_t close_apply_streams(run &r);

} // namespace varn

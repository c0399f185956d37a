#include "cli.h"

#include "bus_guard.h"
#include "core/io.h"
#include "core/memory_budget.h"
#include "core/messages.h"
#include "core/output.h"
#include "core/report.h"
#include "engine.h"
#include "folders/folders.h"
#include "standard_streams.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace cli {

namespace {

constexpr const char usage_text[] =
    "Usage:\n"
    "  varnpatch create [--compact] ORIGINAL MODIFIED [PATCH] [-f] [-q] [-T N]\n"
    "  varnpatch apply  ORIGINAL PATCH [OUTPUT] [-f] [-q] [-T N]\n"
    "  varnpatch create OLD_DIR NEW_DIR [PATCH] [-f] [-q] [-T N]\n"
    "  varnpatch apply  OLD_DIR PATCH NEW_DIR | --in-place [-q] [-T N]\n"
    "  varnpatch check  ORIGINAL PATCH [-q] [-T N]\n"
    "  varnpatch info   PATCH [--list]\n"
    "  varnpatch --help | --version\n"
    "\n"
    "Makes and applies binary patches (.vrn files).\n"
    "\n"
    "Commands:\n"
    "  create  write a patch that rebuilds MODIFIED from ORIGINAL: to PATCH, else to\n"
    "          MODIFIED's file name plus \".vrn\" in the current folder (a plain\n"
    "          patch, unless --compact is given)\n"
    "  apply   rebuild the modified file from ORIGINAL and PATCH: to OUTPUT, else\n"
    "          under the name the patch records, in the current folder\n"
    "  check   apply PATCH to ORIGINAL and write nothing: exit status 0 when it\n"
    "          rebuilds a file (a compact patch: the file it records), else 1\n"
    "  info    show the format, names, lengths and contents that PATCH records\n"
    "\n"
    "Folders:\n"
    "  Given two folders, create writes a folder patch, which rebuilds the whole\n"
    "  tree: files, folders, symbolic links and their rwx bits. apply with a folder\n"
    "  as ORIGINAL writes the new tree into NEW_DIR, which must not exist or be\n"
    "  empty, or with --in-place updates the folder itself; running it again\n"
    "  finishes an interrupted update. Files the patch does not mention are left\n"
    "  alone.\n"
    "\n"
    "Options:\n"
    "  -c, --compact      create a compact patch: much smaller, compressed, and\n"
    "                     checked by checksums when applied; it needs VarnPatch 0.2\n"
    "                     or later to apply (apply and info tell the formats apart\n"
    "                     themselves)\n"
    "  -o, --output FILE  write the patch or the rebuilt file to FILE, as a third\n"
    "                     operand does; \"-\" writes it to standard output\n"
    "  -f, --force        replace FILE if it already exists; with \"-o -\", write even\n"
    "                     when standard output is a terminal\n"
    "  -q, --quiet        show only errors\n"
    "      --in-place     apply: update the folder ORIGINAL itself\n"
    "      --list         info: list every path of a folder patch\n"
    "  -T, --threads N    use up to N threads (0, the default: one per core it may\n"
    "                     run on, up to sixteen); the patch is the same whatever N is\n"
    "      --memory SIZE  let a compact create take about SIZE of memory (512M, 4G;\n"
    "                     the default: half of the machine's); a smaller SIZE makes\n"
    "                     it index the original more sparsely\n"
    "  -h, --help         show this help\n"
    "  -V, --version      show the version\n"
    "\n"
    "What applying checks:\n"
    "  plain    the patch's trailer, the original's length when the patch records\n"
    "           it, and that every command stays within the patch and the original.\n"
    "           A plain patch carries no checksum: an original of the right length\n"
    "           but other bytes, or a patch with a changed byte in its commands,\n"
    "           rebuilds a wrong file without an error.\n"
    "  compact  the patch against its own checksum, the original's length and\n"
    "           checksum before anything is written, and the rebuilt file against\n"
    "           the checksum the patch records before it is moved into place.\n"
    "\n"
    "Standard input and output:\n"
    "  A PATCH of \"-\" is read from standard input, which is kept in a temporary\n"
    "  file in $TMPDIR (else /tmp) while the run lasts; so is a PATCH that is a\n"
    "  named pipe, /dev/stdin or <(...). ORIGINAL and MODIFIED are read at any\n"
    "  offset and cannot be \"-\". With \"-o -\" only the patch or the rebuilt file\n"
    "  goes to standard output, as it is made: a run that fails then exits with 1,\n"
    "  and a reader of the pipe may already have received part of the output,\n"
    "  which it must discard. A file named \"-\" is given as \"./-\".\n"
    "\n"
    "Messages go to standard error, with the progress in percent when it is a\n"
    "terminal; a last line says how much was written where. An output file is\n"
    "written as a new file that replaces FILE only when the run succeeds.\n"
    "VARNPATCH_THREADS=N sets the threads when --threads is not given,\n"
    "VARNPATCH_MEMORY=SIZE the memory when --memory is not given.\n"
    "\n"
    "Exit status: 0 done; 1 the operation failed (no output file is left behind);\n"
    "2 the command line was wrong.\n";

struct options {
    std::string command;
    std::vector<std::string> operands;
    std::string output;
    bool has_output = false;
    bool force = false;
    bool quiet = false;
    bool compact = false;
    bool in_place = false; // apply: update the folder itself
    bool list = false;     // info: every path of a folder patch
    bool has_threads = false;
    unsigned threads = 0; // 0: one per core
    bool has_memory = false;
    std::uint64_t memory = 0; // 0: half the machine's
    bool progress = false;    // standard error is a terminal: percentages are shown there
    std::string given; // the short forms of the options given, for the commands that take some
};

// "-" as an operand or as the output stands for standard input or output.
bool is_standard(const std::string &name) {
    return name == "-";
}

// What the engine's sinks tell the command line during one run: the console copy of every
// message is the engine's own, so the sinks only remember, but for the percentage line that
// a message would otherwise be written onto.
bool had_error = false;
std::string last_error;         // the run's last error, as reported
std::int32_t last_percent = -1; // the run's last percentage, -1 before the first
FILE *console_err = nullptr;
// The run the command is running, if any: the one a signal cancels.
std::atomic<varn::run *> current_run{nullptr};
std::atomic<unsigned> thread_setting{0};

void error_sink(void *, const char *format, std::va_list args) {
    had_error = true;
    char text[1024];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::vsnprintf(text, sizeof text, format, args);
#pragma GCC diagnostic pop
    last_error = text;
}
void percent_sink(void *, std::int32_t percent) {
    last_percent = percent;
}
// The step messages of a run ("Analysing...") come while a percentage may stand on the
// terminal's last line without its line end: it is blanked, so that the message starts a
// line of its own and no stale percentage stays on the screen.
void message_sink(void *engine, const char *, std::va_list) {
    if (console_err && varn::console_line_open(*static_cast<varn::run *>(engine))) {
        std::fputs("\r    \r", console_err);
    }
}

// Names from the command line are shown as the engine shows recorded ones, control bytes
// escaped, so that a name cannot move the cursor, retitle the window or clear the screen.
int usage_error(FILE *err, const std::string &message) {
    std::fprintf(err, "varnpatch: %s\nTry 'varnpatch --help' for more information.\n",
                 varn::printable(message.c_str()).c_str());
    return 2;
}

int failure(FILE *err, const char *format, const std::string &path, int error = 0) {
    std::fprintf(err, "varnpatch: ");
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::fprintf(err, format, varn::printable(path.c_str()).c_str());
#pragma GCC diagnostic pop
    if (error) {
        std::fprintf(err, ": %s", std::strerror(error));
    }
    std::fputc('\n', err);
    return 1;
}

// A count with its unit: "1 byte", "2 bytes".
std::string counted(unsigned long long n, const char *unit) {
    return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
}
std::string bytes(unsigned long long n) {
    return counted(n, "byte");
}

// A count of threads as --threads takes it: decimal digits only.
bool parse_threads(const std::string &text, unsigned *threads) {
    const char *end = text.data() + text.size();
    auto [stop, problem] = std::from_chars(text.data(), end, *threads);
    return !text.empty() && problem == std::errc() && stop == end;
}

int memory_error(FILE *err, const std::string &option) {
    return usage_error(err, "option '" + option + "' needs a size of memory (512M, 4G)");
}

int threads_error(FILE *err, const std::string &option) {
    return usage_error(err, "option '" + option + "' needs a number of threads (0: one per core)");
}

// The output, given once: as -o or as a third operand, not both, and not twice.
int set_output(options &opts, const std::string &value, FILE *err) {
    if (opts.has_output) {
        return usage_error(err, "option '-o' is given more than once");
    }
    opts.output = value;
    opts.has_output = true;
    opts.given += 'o';
    return 0;
}

// Parses "COMMAND operands... options..." in any order; "--" ends the options.
// Returns 0, or the exit status after a usage message (-1 after --help or --version).
int parse(const std::vector<std::string> &args, options &opts, FILE *out, FILE *err) {
    bool options_done = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        if (options_done || arg.size() < 2 || arg[0] != '-') {
            if (opts.command.empty()) {
                opts.command = arg;
            } else {
                opts.operands.push_back(arg);
            }
            continue;
        }
        int status = 0;
        if (arg == "--") {
            options_done = true;
        } else if (arg == "-h" || arg == "--help") {
            // The text is longer than the stream's buffer: a write that fails in it says why
            // here, where errno still holds it.
            if (std::fputs(usage_text, out) == EOF) {
                return failure(err, "cannot write to %s", "standard output", errno ? errno : EIO);
            }
            return -1;
        } else if (arg == "-V" || arg == "--version") {
            std::fprintf(out, "varnpatch %s\n", VARN_VERSION);
            return -1;
        } else if (arg == "-o" || arg == "--output") {
            if (i + 1 == args.size()) {
                return usage_error(err, "option '" + arg + "' needs a file name");
            }
            status = set_output(opts, args[++i], err);
        } else if (arg.rfind("--output=", 0) == 0) {
            status = set_output(opts, arg.substr(9), err);
        } else if (arg == "-T" || arg == "--threads") {
            if (i + 1 == args.size() || !parse_threads(args[i + 1], &opts.threads)) {
                return threads_error(err, arg);
            }
            ++i;
            opts.has_threads = true;
            opts.given += 'T';
        } else if (arg.rfind("--threads=", 0) == 0) {
            if (!parse_threads(arg.substr(10), &opts.threads)) {
                return threads_error(err, "--threads");
            }
            opts.has_threads = true;
            opts.given += 'T';
        } else if (arg == "--memory" || arg.rfind("--memory=", 0) == 0) {
            std::string size = arg.size() > 8        ? arg.substr(9)
                               : i + 1 < args.size() ? args[++i]
                                                     : "";
            if (!varn::parse_memory_size(size.c_str(), &opts.memory)) {
                return memory_error(err, "--memory");
            }
            opts.has_memory = true;
            opts.given += 'M';
        } else if (arg == "--force") {
            opts.force = true;
            opts.given += 'f';
        } else if (arg == "--compact") {
            opts.compact = true;
            opts.given += 'c';
        } else if (arg == "--quiet") {
            opts.quiet = true;
            opts.given += 'q';
        } else if (arg == "--in-place") {
            opts.in_place = true;
            opts.given += 'i';
        } else if (arg == "--list") {
            opts.list = true;
            opts.given += 'l';
        } else if (arg[1] == '-') {
            return usage_error(err, "unknown option '" + arg + "'");
        } else {
            // Short options, possibly grouped (-fq) or with the value attached (-oFILE, -T4).
            for (std::size_t k = 1; k < arg.size(); ++k) {
                char c = arg[k];
                if (c == 'f') {
                    opts.force = true;
                } else if (c == 'c') {
                    opts.compact = true;
                } else if (c == 'q') {
                    opts.quiet = true;
                } else if (c == 'o') {
                    if (k + 1 < arg.size()) {
                        status = set_output(opts, arg.substr(k + 1), err);
                    } else if (i + 1 < args.size()) {
                        status = set_output(opts, args[++i], err);
                    } else {
                        return usage_error(err, "option '-o' needs a file name");
                    }
                    break;
                } else if (c == 'T') {
                    std::string count = k + 1 < arg.size()    ? arg.substr(k + 1)
                                        : i + 1 < args.size() ? args[++i]
                                                              : "";
                    if (!parse_threads(count, &opts.threads)) {
                        return threads_error(err, "-T");
                    }
                    opts.has_threads = true;
                    opts.given += 'T';
                    break;
                } else {
                    return usage_error(err, std::string("unknown option '-") + c + "'");
                }
                opts.given += c;
            }
        }
        if (status) {
            return status;
        }
    }
    if (opts.has_output && opts.output.empty()) {
        return usage_error(err, "option '-o' needs a file name");
    }
    return 0;
}

// The last component of a path, as the desktop app takes it: trailing slashes do not count.
std::string last_component(std::string path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos || path.size() == 1 ? path : path.substr(slash + 1);
}

// Checks that an input names a readable file. Reports and returns false otherwise.
bool check_input(const std::string &path, FILE *err) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        failure(err, "cannot open \"%s\"", path, errno);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        failure(err, "\"%s\" is a folder, not a file", path);
        return false;
    }
    // Inputs are measured and read at random offsets: a pipe, a socket or a terminal cannot
    // be, and opening a named pipe would wait for a writer forever.
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
        failure(err, "\"%s\" is not a regular file", path);
        return false;
    }
    return true;
}

FILE *open_input(const std::string &path, FILE *err) {
    FILE *fp = varn::input_open(path.c_str());
    if (!fp) {
        if (errno == EINVAL) {
            failure(err, "\"%s\" is not a regular file", path);
        } else {
            failure(err, "cannot read \"%s\"", path, errno);
        }
    }
    return fp;
}

// An original or a modified file is measured and read at any offset, and its name is
// recorded: only a file will do.
int refuse_standard_input(FILE *err, const char *operand) {
    return usage_error(err, std::string(operand) +
                                " cannot be '-' (standard input): it is read at any offset, "
                                "so it must be a file");
}

// How messages name PATCH.
std::string patch_name(const std::string &patch) {
    return is_standard(patch) ? "standard input" : last_component(patch);
}

// Keeps what `from` holds in a temporary file, as a patch is kept that is read at any
// offset. Reports and returns nullptr on failure.
FILE *keep_patch(FILE *from, const std::string &name, FILE *err) {
    spooled kept = spool_input(from);
    if (!kept.fp) {
        if (kept.read_failed) {
            failure(err, name == "standard input" ? "cannot read %s" : "cannot read \"%s\"", name,
                    kept.error);
        } else {
            failure(err,
                    name == "standard input"
                        ? "cannot keep standard input in a temporary file in \"%s\""
                        : "cannot keep the patch in a temporary file in \"%s\"",
                    kept.folder, kept.error);
        }
    }
    return kept.fp;
}

// Whether a PATCH of status `st` is this process's standard input (/dev/stdin,
// /proc/self/fd/0) when that is a pipe, a socket or a terminal: then it is read as "-" is.
bool names_standard_input(const struct stat &st, FILE *in) {
    const bool stream =
        S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || (S_ISCHR(st.st_mode) && isatty(fileno(in)));
    struct stat own {};
    return stream && fstat(fileno(in), &own) == 0 && own.st_dev == st.st_dev &&
           own.st_ino == st.st_ino;
}

// Opens PATCH for reading: its file, or what standard input or a pipe (a named pipe,
// <(...)) holds, kept in a temporary file. Reports and returns nullptr on failure.
FILE *open_patch(const std::string &patch, FILE *in, FILE *err) {
    struct stat st {};
    const bool standard =
        is_standard(patch) || (stat(patch.c_str(), &st) == 0 && names_standard_input(st, in));
    if (!standard && S_ISFIFO(st.st_mode)) {
        // Opening waits for a writer, as reading the pipe would.
        FILE *pipe = std::fopen(patch.c_str(), "rb");
        if (!pipe) {
            failure(err, "cannot open \"%s\"", patch, errno);
            return nullptr;
        }
        FILE *fp = keep_patch(pipe, patch, err);
        std::fclose(pipe);
        return fp;
    }
    if (!standard) {
        return check_input(patch, err) ? open_input(patch, err) : nullptr;
    }
    // Nobody types a patch: waiting for one would look like a hang.
    if (isatty(fileno(in))) {
        failure(err, "%s is a terminal; give the patch through a pipe or from a file",
                "standard input");
        return nullptr;
    }
    return keep_patch(in, "standard input", err);
}

// Whether the run writes to standard output: only "-o -" asks for it (a recorded name "-"
// is a file's).
bool writes_standard_output(const options &opts) {
    return opts.has_output && is_standard(opts.output);
}

// Whether standard output takes writes: a descriptor that is closed, or open only for
// reading, does not. Sets errno when it does not.
bool standard_output_writable(FILE *out) {
    const int fd = fileno(out);
    if (fd < 0) {
        return true; // a stream of this process (a test's), without a descriptor
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags == -1) {
        return false;
    }
    if ((flags & O_ACCMODE) == O_RDONLY) {
        errno = EBADF;
        return false;
    }
    return true;
}

// A patch or a rebuilt file shown on a terminal is only noise, and may drive the terminal:
// like the peers, the command writes one there only when -f insists. And a standard output
// that cannot be written fails the run before it starts. Reports and returns false when the
// run must not go on.
bool output_allowed(const options &opts, FILE *out, FILE *err) {
    if (!writes_standard_output(opts)) {
        return true;
    }
    if (!standard_output_writable(out)) {
        failure(err, "cannot write to %s", "standard output", errno);
        return false;
    }
    if (!opts.force && isatty(fileno(out))) {
        failure(err, "%s is a terminal; redirect it, or use -f to write there anyway",
                "standard output");
        return false;
    }
    return true;
}

// Where a run writes: a new file beside its target, moved into place once the run succeeds;
// standard output, which takes the bytes as they are made; or, for check, nowhere.
struct run_output {
    std::string path;                 // the target, unless `pipe` is set
    varn::pending_output pending;     // the new file
    std::optional<pass_through> pipe; // standard output, or nothing with `discarded`
    bool discarded = false;           // check: the bytes are only counted
};

// Opens the pending output for `path`: a folder is refused, and so is an existing file
// unless -f was given. Reports and returns nullptr on failure.
FILE *open_output(varn::pending_output &pending, const std::string &path, const options &opts,
                  mode_t mode, FILE *err) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            failure(err, "\"%s\" is a folder; name a file to write with -o", path);
            return nullptr;
        }
        // The new file is moved over the target, which would put a plain file in the place
        // of a device or a named pipe (as root, even of /dev/null).
        if (!S_ISREG(st.st_mode)) {
            failure(err, "\"%s\" is not a regular file; name a file to write with -o", path);
            return nullptr;
        }
        if (!opts.force) {
            failure(err, "\"%s\" already exists (use -f to replace it)", path);
            return nullptr;
        }
    }
    FILE *fp = varn::pending_open(pending, path, mode);
    if (!fp) {
        failure(err, "cannot write \"%s\"", path, errno);
    }
    return fp;
}

// Opens the run's output: standard output with "-o -", else a new file for `path` with the
// permission bits `mode`. Reports and returns nullptr on failure.
FILE *open_run_output(run_output &output, const std::string &path, const options &opts, mode_t mode,
                      FILE *out, FILE *err) {
    if (!writes_standard_output(opts)) {
        output.path = path;
        return open_output(output.pending, path, opts, mode, err);
    }
    FILE *fp = output.pipe.emplace(out).open();
    if (!fp) {
        failure(err, "cannot write to %s", "standard output", errno);
    }
    return fp;
}

// How the engine's messages name the output.
std::string output_name(const run_output &output) {
    return output.discarded ? "no output"
           : output.pipe    ? "standard output"
                            : last_component(output.path);
}

// What a run that succeeded says at its end, beside what it wrote.
enum class run_kind { create, apply_plain, apply_compact, check_plain, check_compact };

// A plain patch rebuilds whatever its commands describe: nothing checks the result.
constexpr const char plain_unchecked[] =
    "varnpatch: a plain patch carries no checksum, so the rebuilt file is not checked\n";

// Ends the percentage line. On a terminal a run that succeeded shows 100 as its last
// percentage, even one that had reported none on the way.
void end_progress_line(varn::run &r, bool done, FILE *err) {
    if (done && console_err && last_percent != 100) {
        varn::varn_percent(r, 100);
    }
    if (varn::console_line_open(r)) {
        std::fputc('\n', err);
    }
}

// Ends an engine run: the streams it left open are closed, and the output is moved into
// place only when the run reported nothing and was not cancelled. Standard output has
// taken its bytes as they came: a failed run that sent any tells its reader to discard them.
int finish_run(varn::run &r, run_output &output, const options &opts, run_kind kind, FILE *err) {
    varn::close_streams(r);
    const unsigned long long sent = output.pipe ? output.pipe->written() : 0;
    if (had_error || r.cancelled()) {
        end_progress_line(r, false, err); // unless the run or an error ended it
        varn::pending_discard(output.pending);
        if (sent > 0 && !output.discarded) {
            std::fprintf(err,
                         "varnpatch: %sthe output sent to standard output is unusable: "
                         "discard it\n",
                         had_error ? "" : "cancelled; ");
        } else if (!had_error) {
            std::fputs("varnpatch: cancelled; nothing was written\n", err);
        }
        return 1;
    }
    unsigned long long length = sent;
    if (!output.pipe) {
        struct stat st {};
        length =
            fstat(output.pending.fd, &st) == 0 ? static_cast<unsigned long long>(st.st_size) : 0;
        if (int error = varn::pending_commit(output.pending, opts.force)) {
            end_progress_line(r, false, err);
            return failure(err, "cannot write \"%s\"", output.pending.target, error);
        }
    }
    end_progress_line(r, true, err);
    if (opts.quiet) {
        return 0;
    }
    // This line tells a log, and a terminal too, that the run is over and what it made.
    const std::string made = bytes(length);
    if (output.discarded) {
        std::fprintf(err, "The patch rebuilds %s from \"%s\"%s; nothing was written.\n",
                     made.c_str(), varn::printable(r.fromname).c_str(),
                     kind == run_kind::check_compact ? ", which match the checksum it records"
                                                     : "");
    } else if (output.pipe) {
        std::fprintf(err, "Wrote %s to standard output.\n", made.c_str());
    } else {
        std::fprintf(err, "Wrote %s to \"%s\".\n", made.c_str(),
                     varn::printable(output.path.c_str()).c_str());
    }
    if (kind == run_kind::apply_plain || kind == run_kind::check_plain) {
        std::fputs(plain_unchecked, err);
    }
    return 0;
}

// Folders: a folder pair makes a folder patch, a folder original applies one.

bool is_folder(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int create_folder(varn::run &r, const options &opts, FILE *out, FILE *err) {
    const std::string &modified = opts.operands[1];
    if (!output_allowed(opts, out, err)) {
        return 1;
    }
    std::string output = opts.has_output ? opts.output : last_component(modified) + ".vrn";
    varn::free_names(r);
    run_output target;
    if (!(r.patchfp = open_run_output(target, output, opts, varn::new_file_mode(), out, err))) {
        return 1;
    }
    varn::set_name(r.patchname, output_name(target).c_str());
    had_error = false;
    // The engine writes and closes the patch; finish_run moves it into place.
    varn::create_folder(r, opts.operands[0].c_str(), modified.c_str());
    return finish_run(r, target, opts, run_kind::create, err);
}

int apply_folder(varn::run &r, const options &opts, FILE *in, FILE *err) {
    const std::string &original = opts.operands[0];
    const std::string &patch = opts.operands[1];
    if (opts.in_place == opts.has_output) {
        return usage_error(err, opts.in_place ? "--in-place updates ORIGINAL: it takes no -o"
                                              : "a folder patch needs -o NEW_DIR, or --in-place");
    }
    if (opts.has_output && is_standard(opts.output)) {
        return usage_error(err, "a folder cannot be written to standard output");
    }
    varn::free_names(r);
    varn::set_name(r.patchname, patch_name(patch).c_str());
    if (!(r.patchfp = open_patch(patch, in, err))) {
        return 1;
    }
    if (!varn::is_folder_patch(r.patchfp)) {
        varn::close_streams(r);
        return failure(err, "\"%s\" is a folder; a patch of a file needs the original file",
                       original);
    }
    varn::folder_patch checked;
    varn::folder_outcome outcome;
    had_error = false;
    bool ok = varn::check_folder(r, &checked).ok() &&
              varn::apply_folder(r, checked, original.c_str(), opts.output.c_str(), opts.in_place,
                                 &outcome)
                  .ok();
    varn::close_streams(r);
    end_progress_line(r, ok, err);
    if (!ok) {
        if (r.cancelled()) {
            std::fputs(opts.in_place ? "varnpatch: cancelled; run the same command again to "
                                       "finish the update\n"
                                     : "varnpatch: cancelled; nothing was written\n",
                       err);
        }
        return 1;
    }
    if (!opts.quiet && !opts.progress && !outcome.up_to_date) {
        std::fprintf(err, "Wrote %llu entries and removed %llu in \"%s\".\n",
                     static_cast<unsigned long long>(outcome.written),
                     static_cast<unsigned long long>(outcome.removed),
                     varn::printable((opts.in_place ? original : opts.output).c_str()).c_str());
    }
    return 0;
}

// apply, and check, which does all that apply does but write.
int apply(varn::run &r, const options &opts, bool check, FILE *in, FILE *out, FILE *err) {
    const std::size_t most = check ? 2 : 3;
    if (opts.operands.size() < 2 || opts.operands.size() > most) {
        return usage_error(err, check ? "check needs ORIGINAL and PATCH"
                                      : "apply needs ORIGINAL and PATCH, and at most an OUTPUT");
    }
    const std::string &original = opts.operands[0];
    const std::string &patch = opts.operands[1];
    if (is_standard(original)) {
        return refuse_standard_input(err, "ORIGINAL");
    }
    if (!check && is_folder(original)) {
        return apply_folder(r, opts, in, err);
    }
    if (opts.in_place) {
        return usage_error(err, "--in-place updates a folder: ORIGINAL must be one");
    }
    if (!output_allowed(opts, out, err) || !check_input(original, err)) {
        return 1;
    }
    varn::free_names(r);
    varn::set_name(r.fromname, last_component(original).c_str());
    varn::set_name(r.patchname, patch_name(patch).c_str());

    if (!(r.patchfp = open_patch(patch, in, err))) {
        return 1;
    }
    // The checks show what the patch was made from; that is shown once the run will write.
    r.console.quiet = true;
    varn::description recorded;
    const bool valid = varn::check(r, &recorded).ok();
    const bool compact = recorded.format == varn::patch_format::compact;
    r.console.quiet = opts.quiet;
    if (!valid) {
        varn::close_streams(r);
        return 1;
    }
    if (!(r.fromfp = open_input(original, err))) {
        varn::close_streams(r);
        return 1;
    }
    std::string output = opts.output;
    if (!opts.has_output && !check) {
        output = varn::plain_file_name(r.toname);
        if (output.empty()) {
            varn::close_streams(r);
            std::fprintf(err,
                         "varnpatch: the patch records no usable file name (\"%s\"); "
                         "name the output with -o\n",
                         varn::printable(r.toname).c_str());
            return 1;
        }
    }
    // The rebuilt file keeps the original's read, write and execute bits, so that a patched
    // program stays runnable; set-id and sticky bits are not carried over.
    struct stat st {};
    fstat(fileno(r.fromfp), &st);
    run_output target;
    if (check) {
        target.discarded = true;
        r.tofp = target.pipe.emplace(nullptr).open();
        if (!r.tofp) {
            varn::close_streams(r);
            return failure(err, "cannot run %s", "check", errno);
        }
    } else if (!(r.tofp = open_run_output(target, output, opts, st.st_mode & 0777, out, err))) {
        varn::close_streams(r);
        return 1;
    }
    r.output_discarded_on_failure = !target.pipe || target.discarded;
    varn::varn_message(r, varn::msg_generated_from, recorded.original_name.c_str());
    varn::varn_message(r, varn::msg_new_file, recorded.modified_name.c_str());
    varn::set_name(r.toname, output_name(target).c_str());
    had_error = false;
    varn::apply(r, recorded);
    const run_kind kind = check ? (compact ? run_kind::check_compact : run_kind::check_plain)
                                : (compact ? run_kind::apply_compact : run_kind::apply_plain);
    return finish_run(r, target, opts, kind, err);
}

// What a plain create that refuses a file of 4 GiB or more adds to the refusal.
constexpr const char too_large_hint[] =
    "varnpatch: a compact patch (--compact) can carry files of 4 GiB or more\n";

int create(varn::run &r, const options &opts, FILE *out, FILE *err) {
    if (opts.operands.size() < 2 || opts.operands.size() > 3) {
        return usage_error(err, "create needs ORIGINAL and MODIFIED, and at most a PATCH");
    }
    const std::string &original = opts.operands[0];
    const std::string &modified = opts.operands[1];
    if (is_standard(original) || is_standard(modified)) {
        return refuse_standard_input(err, is_standard(original) ? "ORIGINAL" : "MODIFIED");
    }
    if (is_folder(original) && is_folder(modified)) {
        return create_folder(r, opts, out, err);
    }
    if (!output_allowed(opts, out, err) || !check_input(original, err) ||
        !check_input(modified, err)) {
        return 1;
    }
    std::string output = opts.has_output ? opts.output : last_component(modified) + ".vrn";
    varn::free_names(r);
    varn::set_name(r.fromname, last_component(original).c_str());
    varn::set_name(r.toname, last_component(modified).c_str());
    if (!(r.fromfp = open_input(original, err)) || !(r.tofp = open_input(modified, err))) {
        varn::close_streams(r);
        return 1;
    }
    run_output target;
    if (!(r.patchfp = open_run_output(target, output, opts, varn::new_file_mode(), out, err))) {
        varn::close_streams(r);
        return 1;
    }
    varn::set_name(r.patchname, output_name(target).c_str());
    had_error = false;
    varn::create(r, opts.compact ? varn::patch_format::compact : varn::patch_format::plain);
    if (had_error && last_error == varn::msg_nothing_in_common) {
        std::fputs("varnpatch: a compact patch (--compact) can be made from any two files\n", err);
    }
    // The refusal names the file: what follows the name tells it.
    const char *too_large_ending = std::strstr(varn::msg_too_large, "%s") + 2;
    if (had_error && !opts.compact && last_error.size() >= std::strlen(too_large_ending) &&
        last_error.compare(last_error.size() - std::strlen(too_large_ending), std::string::npos,
                           too_large_ending) == 0) {
        std::fputs(too_large_hint, err);
    }
    return finish_run(r, target, opts, run_kind::create, err);
}

void plain_info(const varn::description &d, FILE *out) {
    const varn::patch_summary &summary = d.plain;
    std::fprintf(out, "Format: plain\n");
    std::fprintf(out, "Original name:      %s\n", varn::printable(d.original_name.c_str()).c_str());
    std::fprintf(out, "Modified name:      %s\n", varn::printable(d.modified_name.c_str()).c_str());
    std::fprintf(out, "Original length:    %s%s\n", bytes(d.original_length).c_str(),
                 d.original_length_known ? "" : " (not checked when applying)");
    std::fprintf(out, "Command stream:     %s\n", bytes(d.patch_length).c_str());
    std::fprintf(out, "Match commands:     %u, copying %s\n", summary.match_commands,
                 bytes(summary.match_bytes).c_str());
    std::fprintf(out, "Addition commands:  %u, carrying %s\n", summary.addition_commands,
                 bytes(summary.addition_bytes).c_str());
    std::fprintf(out, "Rebuilt file:       %s\n", bytes(summary.rebuilt_length).c_str());
}

std::string hex(const unsigned char *p, std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", p[i]);
        text += two;
    }
    return text;
}

// Every row is "Key: value", so that a script can take it apart at the first ": ".
void compact_info(const varn::description &d, FILE *out) {
    const varn::compact_summary &s = d.compact;
    auto row = [out](const std::string &key, const std::string &value) {
        std::fprintf(out, "%-20s%s\n", (key + ":").c_str(), value.c_str());
    };
    std::fprintf(out, "Format: compact\n");
    row("Format version", std::to_string(s.version));
    row("Original name", varn::printable(s.original_name.c_str()));
    row("Modified name", varn::printable(s.modified_name.c_str()));
    row("Original length", bytes(s.original_length));
    row("Modified length", bytes(s.modified_length));
    row("Original checksum", hex(s.original_sum, 16) + " (XXH3-128)");
    row("Modified checksum", hex(s.modified_sum, 16) + " (XXH3-128)");
    row("Patch checksum", hex(s.patch_sum, 16) + " (XXH3-128)");
    row("Patch length", bytes(s.patch_length));
    row("Blocks", std::to_string(s.block_count) + " of " + bytes(s.block_size));
    static const char *const names[] = {"operations", "lengths", "offsets", "differences",
                                        "new bytes"};
    for (unsigned k = 0; k < 5; ++k) {
        row(std::string("Stream ") + names[k],
            bytes(s.raw[k]) + ", " + std::to_string(s.stored[k]) + " stored");
    }
    row("Copies", std::to_string(s.op_count[0]) + ", copying " + bytes(s.op_bytes[0]));
    row("Differences", std::to_string(s.op_count[1]) + ", rebuilding " + bytes(s.op_bytes[1]));
    row("Additions", std::to_string(s.op_count[2]) + ", carrying " + bytes(s.op_bytes[2]));
    row("Seeks", std::to_string(s.op_count[3]));
}

// Every summary row is "Key: value", as a file patch's are; with --list, one "Path: " row per
// path listed follows, saying what becomes of it, its kind, its mode and the path.
int folder_info(varn::run &r, const options &opts, FILE *out) {
    varn::folder_patch p;
    bool ok = varn::describe_folder(r, &p).ok();
    varn::close_streams(r);
    if (!ok) {
        return 1;
    }
    const varn::folder_summary &s = p.summary;
    auto row = [out](const std::string &key, const std::string &value) {
        std::fprintf(out, "%-20s%s\n", (key + ":").c_str(), value.c_str());
    };
    auto n = [](std::uint64_t v) { return std::to_string(v); };
    std::fprintf(out, "Format: folder\n");
    row("Format version", n(s.version));
    row("Paths listed", n(s.entries) + ", and " + n(s.unlisted) + " unchanged left out");
    row("Unchanged", n(s.unchanged));
    row("Changed", n(s.changed));
    row("Renamed", n(s.renamed));
    row("Added", n(s.added));
    row("Removed", n(s.removed));
    row("Files written", n(s.written_files) + ", " + bytes(s.written_bytes));
    row("Old files read", n(s.read_files) + ", " + bytes(s.read_bytes));
    row("Listing", bytes(s.listing_raw) + ", " + n(s.listing_stored) + " stored");
    row("Embedded patch", bytes(s.embedded_length));
    row("Patch length", bytes(s.patch_length));
    row("Tree checksum", hex(s.tree_sum, 16) + " (XXH3-128)");
    row("Patch checksum", hex(s.patch_sum, 16) + " (XXH3-128)");
    if (opts.list) {
        static const char *const words[] = {"unchanged", "changed", "renamed", "added", "removed"};
        for (const varn::folder_change &c : s.list) {
            std::string line = varn::printable(c.path.c_str());
            if (c.kind == 'd') {
                line += "/";
            } else if (c.kind == 'l' && c.change != varn::folder_change::removed &&
                       !c.target.empty()) {
                line += " -> " + varn::printable(c.target.c_str());
            }
            char head[32];
            std::snprintf(head, sizeof head, "%-9s %c %04o ", words[c.change], c.kind,
                          static_cast<unsigned>(c.mode));
            row("Path", head + line);
        }
    }
    return 0;
}

int info(varn::run &r, const options &opts, FILE *in, FILE *out, FILE *err) {
    if (opts.operands.size() != 1) {
        return usage_error(err, "info needs one PATCH");
    }
    const std::string &patch = opts.operands[0];
    varn::free_names(r);
    varn::set_name(r.patchname, patch_name(patch).c_str());
    if (!(r.patchfp = open_patch(patch, in, err))) {
        return 1;
    }
    // Only errors reach the console: the names are shown below.
    r.console.quiet = true;
    if (varn::is_folder_patch(r.patchfp)) {
        return folder_info(r, opts, out);
    }
    if (opts.list) {
        varn::close_streams(r);
        return usage_error(err, "--list lists the paths of a folder patch only");
    }
    varn::description d;
    bool ok = varn::describe(r, &d).ok();
    varn::close_streams(r);
    if (ok) {
        d.format == varn::patch_format::compact ? compact_info(d, out) : plain_info(d, out);
    }
    return ok ? 0 : 1;
}

extern "C" void on_cancel_signal(int signo) {
    cancel_running();
    std::signal(signo, SIG_DFL);
}

} // namespace

void cancel_running() {
    if (varn::run *r = current_run.load()) {
        r->cancel.store(true, std::memory_order_relaxed);
    }
}

unsigned last_thread_setting() {
    return thread_setting.load();
}

varn::run *running() {
    return current_run.load();
}

void install_cancel_on_signals() {
    std::signal(SIGINT, on_cancel_signal);
    std::signal(SIGTERM, on_cancel_signal);
}

namespace {

// The options each command takes, by their short forms; 'i' stands for --in-place, 'l' for
// --list and 'M' for --memory, which have none.
const char *options_taken(const std::string &command) {
    return command == "create"  ? "cofqTM"
           : command == "apply" ? "ofqTi"
           : command == "check" ? "qT"
           : command == "info"  ? "ql"
                                : nullptr;
}

const char *long_form(char option) {
    switch (option) {
    case 'c':
        return "--compact";
    case 'o':
        return "--output";
    case 'f':
        return "--force";
    case 'q':
        return "--quiet";
    case 'M':
        return "--memory";
    default:
        return "--threads";
    }
}

// VARNPATCH_THREADS=N does for a run what --threads N does, unless the option is given; a
// value that is no count is as wrong as such a --threads. Empty, it counts as not set.
// Returns 0, or the exit status after a usage message.
int threads_wanted(options &opts, FILE *err) {
    const char *text = std::getenv("VARNPATCH_THREADS");
    if (opts.has_threads || !text || !*text) {
        return 0;
    }
    if (!parse_threads(text, &opts.threads)) {
        return usage_error(err, std::string("VARNPATCH_THREADS='") + text +
                                    "' is not a number of threads (0: one per core)");
    }
    return 0;
}

// VARNPATCH_MEMORY=SIZE does for a create what --memory SIZE does, unless the option is
// given; empty, it counts as not set. Returns 0, or the exit status after a usage message.
int memory_wanted(options &opts, FILE *err) {
    const char *text = std::getenv("VARNPATCH_MEMORY");
    if (opts.has_memory || !text || !*text) {
        return 0;
    }
    if (!varn::parse_memory_size(text, &opts.memory)) {
        return usage_error(err, std::string("VARNPATCH_MEMORY='") + text +
                                    "' is not a size of memory (512M, 4G)");
    }
    return 0;
}

int run_command(const std::vector<std::string> &args, FILE *in, FILE *out, FILE *err) {
    options opts;
    if (int status = parse(args, opts, out, err)) {
        return status < 0 ? 0 : status;
    }
    if (opts.command.empty()) {
        return usage_error(err, "no command given");
    }
    const char *taken = options_taken(opts.command);
    if (!taken) {
        return usage_error(err, "unknown command '" + opts.command + "'");
    }
    for (char option : opts.given) {
        if (option == 'M' && !std::strchr(taken, option)) {
            return usage_error(err, opts.command + " takes no option '--memory'");
        }
        if (option == 'i' && !std::strchr(taken, option)) {
            return usage_error(err, "--in-place is an option of apply only");
        }
        if (option == 'l' && !std::strchr(taken, option)) {
            return usage_error(err, "--list is an option of info only");
        }
        if (!std::strchr(taken, option)) {
            return usage_error(err, opts.command + " takes no option '-" + option + "' (" +
                                        long_form(option) + ")");
        }
    }
    // A third operand names the output, as -o does.
    if ((opts.command == "create" || opts.command == "apply") && opts.operands.size() == 3) {
        if (opts.has_output) {
            return usage_error(err, "the output is given twice: with -o and as a third operand");
        }
        opts.output = opts.operands.back();
        opts.has_output = true;
        opts.operands.pop_back();
    }
    if (std::strchr(taken, 'T')) {
        if (int status = threads_wanted(opts, err)) {
            return status;
        }
    }
    if (std::strchr(taken, 'M')) {
        if (int status = memory_wanted(opts, err)) {
            return status;
        }
    }
    // Percentages only where they overwrite each other: on a terminal. A log would collect
    // them on one line.
    opts.progress = isatty(fileno(err)) == 1;
    // One run of the engine, in a session of its own, with the process's guard of mapped files.
    varn::session session;
    varn::run r;
    r.threads = opts.threads;
    r.memory = opts.memory;
    thread_setting.store(r.threads);
    r.sinks = {error_sink, percent_sink, message_sink, &r};
    varn::set_console(r, err);
    r.console.quiet = opts.quiet;
    r.console.progress = opts.progress;
    r.owner = &session;
    r.guard = frontend::bus_guard();
    current_run.store(&r);
    had_error = false;
    last_error.clear();
    last_percent = -1;
    console_err = opts.progress && !opts.quiet ? err : nullptr;

    int status = 0;
    if (opts.command == "create") {
        status = create(r, opts, out, err);
    } else if (opts.command == "apply" || opts.command == "check") {
        status = apply(r, opts, opts.command == "check", in, out, err);
    } else {
        status = info(r, opts, in, out, err);
    }
    console_err = nullptr;
    current_run.store(nullptr);
    return status;
}

} // namespace

int run(const std::vector<std::string> &args, FILE *out, FILE *err, FILE *in) {
    int status = run_command(args, in, out, err);
    // What info, --help and --version print is their whole work: losing it is a failure.
    errno = 0;
    if ((std::fflush(out) != 0 || std::ferror(out)) && status == 0) {
        status = failure(err, "cannot write to %s", "standard output", errno ? errno : EIO);
    }
    std::fflush(err);
    return status;
}

} // namespace cli

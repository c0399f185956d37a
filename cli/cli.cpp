#include "cli.h"

#include "bus_guard.h"
#include "core/io.h"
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
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace cli {

namespace {

constexpr const char usage_text[] =
    "Usage:\n"
    "  varnpatch create [--compact] ORIGINAL MODIFIED [-o PATCH] [-f] [-q] [-T N]\n"
    "  varnpatch apply  ORIGINAL PATCH    [-o OUTPUT] [-f] [-q] [-T N]\n"
    "  varnpatch create OLD_DIR NEW_DIR   [-o PATCH] [-f] [-q] [-T N]\n"
    "  varnpatch apply  OLD_DIR PATCH     -o NEW_DIR | --in-place\n"
    "  varnpatch info   PATCH [--list]\n"
    "  varnpatch --help | --version\n"
    "\n"
    "Makes and applies binary patches (.vrn files).\n"
    "\n"
    "Commands:\n"
    "  create  write a patch that rebuilds MODIFIED from ORIGINAL; by default the\n"
    "          patch is MODIFIED's file name plus \".vrn\", in the current folder\n"
    "          (a plain patch, unless --compact is given)\n"
    "  apply   rebuild the modified file from ORIGINAL and PATCH; by default it is\n"
    "          written under the name the patch records, in the current folder\n"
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
    "  -o, --output FILE  write the patch or the rebuilt file to FILE; \"-\" writes it\n"
    "                     to standard output\n"
    "  -f, --force        replace FILE if it already exists; with \"-o -\", write even\n"
    "                     when standard output is a terminal\n"
    "  -q, --quiet        show only errors\n"
    "      --in-place     apply: update the folder ORIGINAL itself\n"
    "      --list         info: list every path of a folder patch\n"
    "  -T, --threads N    use up to N threads (0, the default: one per core it may\n"
    "                     run on, up to sixteen); the patch is the same whatever N is\n"
    "  -h, --help         show this help\n"
    "  -V, --version      show the version\n"
    "\n"
    "Standard input and output:\n"
    "  A PATCH of \"-\" is read from standard input, which is kept in a temporary\n"
    "  file in $TMPDIR (else /tmp) while the run lasts. ORIGINAL and MODIFIED are\n"
    "  read at any offset and cannot be \"-\". With \"-o -\" only the patch or the\n"
    "  rebuilt file goes to standard output, as it is made: a run that fails then\n"
    "  exits with 1, and a reader of the pipe may already have received part of\n"
    "  the output, which it must discard. A file named \"-\" is given as \"./-\".\n"
    "\n"
    "Messages go to standard error, with the progress in percent when it is a\n"
    "terminal; otherwise a last line says how much was written where. An output\n"
    "file is written as a new file that replaces FILE only when the run succeeds.\n"
    "VARNPATCH_THREADS=N sets the threads when --threads is not given.\n"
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
    unsigned threads = 0;  // 0: one per core
    bool progress = false; // standard error is a terminal: percentages are shown there
};

// "-" as an operand or as the output stands for standard input or output.
bool is_standard(const std::string &name) {
    return name == "-";
}

// What the engine's sinks tell the command line during one run: the console copy of every
// message is the engine's own, so the sinks only remember (in the bool their user points to).
void error_sink(void *had_error, const char *, std::va_list) {
    *static_cast<bool *>(had_error) = true;
}
void message_sink(void *, const char *, std::va_list) {}

// The run a signal cancels: the one the command is running, if any.
std::atomic<varn::run *> signalled_run{nullptr};
std::atomic<unsigned> thread_setting{0};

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

// A count of threads as --threads takes it: decimal digits only.
bool parse_threads(const std::string &text, unsigned *threads) {
    const char *end = text.data() + text.size();
    auto [stop, problem] = std::from_chars(text.data(), end, *threads);
    return !text.empty() && problem == std::errc() && stop == end;
}

int threads_error(FILE *err, const std::string &option) {
    return usage_error(err, "option '" + option + "' needs a number of threads (0: one per core)");
}

// Parses "COMMAND operands... options..." in any order; "--" ends the options.
// Returns 0, or the exit status after a usage message.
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
        if (arg == "--") {
            options_done = true;
        } else if (arg == "-h" || arg == "--help") {
            std::fputs(usage_text, out);
            return -1;
        } else if (arg == "-V" || arg == "--version") {
            std::fprintf(out, "varnpatch %s\n", VARN_VERSION);
            return -1;
        } else if (arg == "-o" || arg == "--output") {
            if (i + 1 == args.size()) {
                return usage_error(err, "option '" + arg + "' needs a file name");
            }
            opts.output = args[++i];
            opts.has_output = true;
        } else if (arg.rfind("--output=", 0) == 0) {
            opts.output = arg.substr(9);
            opts.has_output = true;
        } else if (arg == "-T" || arg == "--threads") {
            if (i + 1 == args.size() || !parse_threads(args[i + 1], &opts.threads)) {
                return threads_error(err, arg);
            }
            ++i;
            opts.has_threads = true;
        } else if (arg.rfind("--threads=", 0) == 0) {
            if (!parse_threads(arg.substr(10), &opts.threads)) {
                return threads_error(err, "--threads");
            }
            opts.has_threads = true;
        } else if (arg == "--force") {
            opts.force = true;
        } else if (arg == "--compact") {
            opts.compact = true;
        } else if (arg == "--quiet") {
            opts.quiet = true;
        } else if (arg == "--in-place") {
            opts.in_place = true;
        } else if (arg == "--list") {
            opts.list = true;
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
                        opts.output = arg.substr(k + 1);
                    } else if (i + 1 < args.size()) {
                        opts.output = args[++i];
                    } else {
                        return usage_error(err, "option '-o' needs a file name");
                    }
                    opts.has_output = true;
                    break;
                } else if (c == 'T') {
                    std::string count = k + 1 < arg.size()    ? arg.substr(k + 1)
                                        : i + 1 < args.size() ? args[++i]
                                                              : "";
                    if (!parse_threads(count, &opts.threads)) {
                        return threads_error(err, "-T");
                    }
                    opts.has_threads = true;
                    break;
                } else {
                    return usage_error(err, std::string("unknown option '-") + c + "'");
                }
            }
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

// Opens PATCH for reading: its file, or for "-" what standard input holds, kept in a
// temporary file. Reports and returns nullptr on failure.
FILE *open_patch(const std::string &patch, FILE *in, FILE *err) {
    if (!is_standard(patch)) {
        return check_input(patch, err) ? open_input(patch, err) : nullptr;
    }
    // Nobody types a patch: waiting for one would look like a hang.
    if (isatty(fileno(in))) {
        failure(err, "%s is a terminal; give the patch through a pipe or from a file",
                "standard input");
        return nullptr;
    }
    spooled kept = spool_input(in);
    if (!kept.fp) {
        if (kept.read_failed) {
            failure(err, "cannot read %s", "standard input", kept.error);
        } else {
            failure(err, "cannot keep standard input in a temporary file in \"%s\"", kept.folder,
                    kept.error);
        }
    }
    return kept.fp;
}

// Whether the run writes to standard output: only "-o -" asks for it (a recorded name "-"
// is a file's).
bool writes_standard_output(const options &opts) {
    return opts.has_output && is_standard(opts.output);
}

// A patch or a rebuilt file shown on a terminal is only noise, and may drive the terminal:
// like the peers, the command writes one there only when -f insists. Reports and returns
// false when the run must not go on.
bool output_allowed(const options &opts, FILE *out, FILE *err) {
    if (writes_standard_output(opts) && !opts.force && isatty(fileno(out))) {
        failure(err, "%s is a terminal; redirect it, or use -f to write there anyway",
                "standard output");
        return false;
    }
    return true;
}

// Where a run writes: a new file beside its target, moved into place once the run succeeds,
// or standard output, which takes the bytes as they are made.
struct run_output {
    std::string path;                 // the target, unless `pipe` is set
    varn::pending_output pending;     // the new file
    std::optional<pass_through> pipe; // standard output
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
    return output.pipe ? "standard output" : last_component(output.path);
}

// Ends an engine run: the streams it left open are closed, and the output is moved into
// place only when the run reported nothing and was not cancelled. Standard output has
// taken its bytes as they came: a failed run that sent any tells its reader to discard them.
int finish_run(varn::run &r, run_output &output, const options &opts, FILE *err) {
    varn::close_streams(r);
    const bool had_error = *static_cast<bool *>(r.sinks.user);
    if (varn::console_line_open(r)) {
        std::fputc('\n', err); // the progress line, unless the run or an error ended it
    }
    const unsigned long long sent = output.pipe ? output.pipe->written() : 0;
    if (had_error || r.cancelled()) {
        varn::pending_discard(output.pending);
        if (sent > 0) {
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
            return failure(err, "cannot write \"%s\"", output.pending.target, error);
        }
    }
    // Without the percentages, this line tells a log that the run is over.
    if (!opts.quiet && !opts.progress) {
        if (output.pipe) {
            std::fprintf(err, "Wrote %llu bytes to standard output.\n", length);
        } else {
            std::fprintf(err, "Wrote %llu bytes to \"%s\".\n", length,
                         varn::printable(output.path.c_str()).c_str());
        }
    }
    return 0;
}

// Folders: a folder pair makes a folder patch, a folder original applies one.

bool is_folder(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Ends a folder run's line of percentages, as finish_run does for a file.
void end_progress_line(varn::run &r, FILE *err) {
    if (varn::console_line_open(r)) {
        std::fputc('\n', err);
    }
}

int create_folder(varn::run &r, const options &opts, FILE *out, FILE *err) {
    const std::string &original = opts.operands[0];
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
    // The engine writes and closes the patch; finish_run moves it into place.
    varn::create_folder(r, original.c_str(), modified.c_str());
    return finish_run(r, target, opts, err);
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
    bool ok = varn::check_folder(r, &checked).ok() &&
              varn::apply_folder(r, checked, original.c_str(), opts.output.c_str(), opts.in_place,
                                 &outcome)
                  .ok();
    varn::close_streams(r);
    end_progress_line(r, err);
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

int apply(varn::run &r, const options &opts, FILE *in, FILE *out, FILE *err) {
    if (opts.operands.size() != 2) {
        return usage_error(err, "apply needs ORIGINAL and PATCH");
    }
    const std::string &original = opts.operands[0];
    const std::string &patch = opts.operands[1];
    if (is_standard(original)) {
        return refuse_standard_input(err, "ORIGINAL");
    }
    if (is_folder(original)) {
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
    varn::description recorded;
    if (!varn::check(r, &recorded).ok()) {
        varn::close_streams(r);
        return 1;
    }
    if (!(r.fromfp = open_input(original, err))) {
        varn::close_streams(r);
        return 1;
    }
    std::string output = opts.output;
    if (!opts.has_output) {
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
    if (!(r.tofp = open_run_output(target, output, opts, st.st_mode & 0777, out, err))) {
        varn::close_streams(r);
        return 1;
    }
    varn::set_name(r.toname, output_name(target).c_str());
    varn::apply(r, recorded);
    return finish_run(r, target, opts, err);
}

int create(varn::run &r, const options &opts, FILE *out, FILE *err) {
    if (opts.operands.size() != 2) {
        return usage_error(err, "create needs ORIGINAL and MODIFIED");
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
    varn::create(r, opts.compact ? varn::patch_format::compact : varn::patch_format::plain);
    return finish_run(r, target, opts, err);
}

void plain_info(const varn::description &d, FILE *out) {
    const varn::patch_summary &summary = d.plain;
    std::fprintf(out, "Format: plain\n");
    std::fprintf(out, "Original name:      %s\n", varn::printable(d.original_name.c_str()).c_str());
    std::fprintf(out, "Modified name:      %s\n", varn::printable(d.modified_name.c_str()).c_str());
    std::fprintf(out, "Original length:    %llu bytes%s\n",
                 static_cast<unsigned long long>(d.original_length),
                 d.original_length_known ? "" : " (not checked when applying)");
    std::fprintf(out, "Command stream:     %llu bytes\n",
                 static_cast<unsigned long long>(d.patch_length));
    std::fprintf(out, "Match commands:     %u, copying %llu bytes\n", summary.match_commands,
                 static_cast<unsigned long long>(summary.match_bytes));
    std::fprintf(out, "Addition commands:  %u, carrying %llu bytes\n", summary.addition_commands,
                 static_cast<unsigned long long>(summary.addition_bytes));
    std::fprintf(out, "Rebuilt file:       %llu bytes\n",
                 static_cast<unsigned long long>(summary.rebuilt_length));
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

void compact_info(const varn::description &d, FILE *out) {
    const varn::compact_summary &s = d.compact;
    auto n = [](std::uint64_t v) { return static_cast<unsigned long long>(v); };
    std::fprintf(out, "Format: compact\n");
    std::fprintf(out, "Format version:     %u\n", s.version);
    std::fprintf(out, "Original name:      %s\n", varn::printable(s.original_name.c_str()).c_str());
    std::fprintf(out, "Modified name:      %s\n", varn::printable(s.modified_name.c_str()).c_str());
    std::fprintf(out, "Original length:    %llu bytes\n", n(s.original_length));
    std::fprintf(out, "Modified length:    %llu bytes\n", n(s.modified_length));
    std::fprintf(out, "Original checksum:  %s (XXH3-128)\n", hex(s.original_sum, 16).c_str());
    std::fprintf(out, "Modified checksum:  %s (XXH3-128)\n", hex(s.modified_sum, 16).c_str());
    std::fprintf(out, "Patch checksum:     %s (XXH3-128)\n", hex(s.patch_sum, 16).c_str());
    std::fprintf(out, "Patch length:       %llu bytes\n", n(s.patch_length));
    std::fprintf(out, "Blocks:             %u of %u bytes\n", s.block_count, s.block_size);
    static const char *const names[] = {"operations", "lengths", "offsets", "differences",
                                        "new bytes"};
    for (unsigned k = 0; k < 5; ++k) {
        std::fprintf(out, "Stream %-12s%llu bytes, %llu stored\n", names[k], n(s.raw[k]),
                     n(s.stored[k]));
    }
    std::fprintf(out, "Copies:             %llu, copying %llu bytes\n", n(s.op_count[0]),
                 n(s.op_bytes[0]));
    std::fprintf(out, "Differences:        %llu, rebuilding %llu bytes\n", n(s.op_count[1]),
                 n(s.op_bytes[1]));
    std::fprintf(out, "Additions:          %llu, carrying %llu bytes\n", n(s.op_count[2]),
                 n(s.op_bytes[2]));
    std::fprintf(out, "Seeks:              %llu\n", n(s.op_count[3]));
}

int folder_info(varn::run &r, const options &opts, FILE *out) {
    varn::folder_patch p;
    bool ok = varn::describe_folder(r, &p).ok();
    varn::close_streams(r);
    if (!ok) {
        return 1;
    }
    const varn::folder_summary &s = p.summary;
    auto n = [](std::uint64_t v) { return static_cast<unsigned long long>(v); };
    std::fprintf(out, "Format: folder\n");
    std::fprintf(out, "Format version:     %u\n", s.version);
    std::fprintf(out, "Paths listed:       %llu, and %llu unchanged left out\n", n(s.entries),
                 n(s.unlisted));
    std::fprintf(out, "Unchanged:          %llu\n", n(s.unchanged));
    std::fprintf(out, "Changed:            %llu\n", n(s.changed));
    std::fprintf(out, "Renamed:            %llu\n", n(s.renamed));
    std::fprintf(out, "Added:              %llu\n", n(s.added));
    std::fprintf(out, "Removed:            %llu\n", n(s.removed));
    std::fprintf(out, "Files written:      %llu, %llu bytes\n", n(s.written_files),
                 n(s.written_bytes));
    std::fprintf(out, "Old files read:     %llu, %llu bytes\n", n(s.read_files), n(s.read_bytes));
    std::fprintf(out, "Listing:            %llu bytes, %llu stored\n", n(s.listing_raw),
                 n(s.listing_stored));
    std::fprintf(out, "Embedded patch:     %llu bytes\n", n(s.embedded_length));
    std::fprintf(out, "Patch length:       %llu bytes\n", n(s.patch_length));
    std::fprintf(out, "Tree checksum:      %s (XXH3-128)\n", hex(s.tree_sum, 16).c_str());
    std::fprintf(out, "Patch checksum:     %s (XXH3-128)\n", hex(s.patch_sum, 16).c_str());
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
            std::fprintf(out, "%-9s %c %04o %s\n", words[c.change], c.kind, c.mode, line.c_str());
        }
    }
    return 0;
}

int info(varn::run &r, const options &opts, FILE *in, FILE *out, FILE *err) {
    if (opts.operands.size() != 1) {
        return usage_error(err, "info needs one PATCH");
    }
    if (opts.has_output || opts.force) {
        return usage_error(err, "info writes to standard output and takes no -o or -f");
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
    if (varn::run *r = signalled_run.load()) {
        r->cancel.store(true, std::memory_order_relaxed);
    }
}

unsigned last_thread_setting() {
    return thread_setting.load();
}

void install_cancel_on_signals() {
    std::signal(SIGINT, on_cancel_signal);
    std::signal(SIGTERM, on_cancel_signal);
}

namespace {

// VARNPATCH_THREADS=N does for a run what --threads N does, unless the option is given.
unsigned threads_wanted(const options &opts) {
    if (opts.has_threads) {
        return opts.threads;
    }
    const char *text = std::getenv("VARNPATCH_THREADS");
    return text ? static_cast<unsigned>(std::strtoul(text, nullptr, 10)) : 0;
}

int run_command(const std::vector<std::string> &args, FILE *in, FILE *out, FILE *err) {
    options opts;
    if (int status = parse(args, opts, out, err)) {
        return status < 0 ? 0 : status;
    }
    if (opts.command.empty()) {
        return usage_error(err, "no command given");
    }
    if (opts.compact && opts.command != "create") {
        return usage_error(err, "--compact is an option of create only");
    }
    if (opts.in_place && opts.command != "apply") {
        return usage_error(err, "--in-place is an option of apply only");
    }
    if (opts.list && opts.command != "info") {
        return usage_error(err, "--list is an option of info only");
    }
    // Percentages only where they overwrite each other: on a terminal. A log would collect
    // them on one line.
    opts.progress = isatty(fileno(err)) == 1;
    // One run of the engine, with the process's guard of mapped files.
    bool had_error = false;
    varn::session session;
    varn::run r;
    r.threads = threads_wanted(opts);
    thread_setting.store(r.threads);
    r.sinks = {error_sink, nullptr, message_sink, &had_error};
    varn::set_console(r, err);
    r.console.quiet = opts.quiet;
    r.console.progress = opts.progress;
    r.owner = &session;
    r.guard = frontend::bus_guard();
    signalled_run.store(&r);

    int status = 0;
    if (opts.command == "create") {
        status = create(r, opts, out, err);
    } else if (opts.command == "apply") {
        status = apply(r, opts, in, out, err);
    } else if (opts.command == "info") {
        status = info(r, opts, in, out, err);
    } else {
        status = usage_error(err, "unknown command '" + opts.command + "'");
    }
    signalled_run.store(nullptr);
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

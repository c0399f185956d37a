// What a newcomer meets on the command line: the output as a third operand, check, patches
// from pipes, the thread count from the environment, the options each command takes, the
// lines that end a run, the messages that point the way, info that scripts can parse, and a
// standard output that cannot be written.
#include "cli.h"
#include "fault_support.h"
#include "reference_compact.h"
#include "run_cli.h"
#include "terminal.h"
#include "test_support.h"

#include "compact/format.h"
#include "core/messages.h"
#include "core/report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <regex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

const std::string program = VARNPATCH_BIN;

const char plain_unchecked[] =
    "varnpatch: a plain patch carries no checksum, so the rebuilt file is not checked\n";

// A run in this process with standard input holding `input`.
cli_result run_with_input(const std::vector<std::string> &args, const std::string &input) {
    FILE *in = std::tmpfile();
    std::fwrite(input.data(), 1, input.size(), in);
    std::rewind(in);
    FILE *out = std::tmpfile();
    FILE *err = std::tmpfile();
    int status = cli::run(args, out, err, in);
    cli_result r{status, stream_text(out), stream_text(err)};
    std::fclose(in);
    std::fclose(out);
    std::fclose(err);
    return r;
}

// The same with standard error on a terminal.
cli_result run_on_terminal(const std::vector<std::string> &args) {
    test::terminal screen;
    EXPECT_TRUE(screen.ready());
    FILE *out = std::tmpfile();
    int status = cli::run(args, out, screen.file());
    std::string said = screen.text();
    cli_result r{status, stream_text(out), said};
    std::fclose(out);
    return r;
}

// The built program under bash (for "<(...)"), in the current folder; its exit status.
int run_shell(const std::string &command_line) {
    std::string quoted;
    for (char c : command_line) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    int status = std::system(("bash -c '" + quoted + "'").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Each test works in a fresh current folder holding the worked example: old.bin, new.bin,
// its plain patch example.vrn and a compact patch of the same pair, compact.vrn.
class CommandLine : public faults::fixture {
  protected:
    void SetUp() override {
        faults::fixture::SetUp();
        test::write_file("old.bin", test::read_file(test::data_file("old.bin")));
        test::write_file("new.bin", test::read_file(test::data_file("new.bin")));
        test::write_file("example.vrn", test::read_file(test::data_file("worked-example.vrn")));
        ASSERT_EQ(run_cli({"create", "-q", "-c", "old.bin", "new.bin", "compact.vrn"}).status, 0);
    }
    const std::vector<std::string> inputs{"compact.vrn", "example.vrn", "new.bin", "old.bin"};
    std::vector<std::string> inputs_and(const std::string &name) {
        std::vector<std::string> names = inputs;
        names.push_back(name);
        std::sort(names.begin(), names.end());
        return names;
    }
};

// A command line and what it must do: its exit status, words its standard error must hold,
// and the file it writes (empty: none) with the contents of `written_like`.
struct line_case {
    const char *label;
    std::vector<std::string> args;
    int status;
    std::string said;
    std::string written;
    std::string written_like;
};

void PrintTo(const line_case &c, std::ostream *os) {
    *os << c.label;
}

class Lines : public CommandLine, public testing::WithParamInterface<line_case> {};

TEST_P(Lines, DoWhatTheySay) {
    const line_case &c = GetParam();
    cli_result r = run_cli(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    if (c.written.empty()) {
        EXPECT_EQ(dir.entries(), inputs);
    } else {
        EXPECT_EQ(dir.entries(), inputs_and(c.written));
        EXPECT_EQ(test::read_file(c.written), test::read_file(c.written_like));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Lines,
    testing::Values(
        // The output as a third operand, once.
        line_case{"apply_third_operand",
                  {"apply", "old.bin", "example.vrn", "out.bin"},
                  0,
                  "Wrote 340 bytes to \"out.bin\".\n",
                  "out.bin",
                  "new.bin"},
        line_case{"apply_compact_third_operand",
                  {"apply", "old.bin", "compact.vrn", "out.bin"},
                  0,
                  "Wrote 340 bytes to \"out.bin\".\n",
                  "out.bin",
                  "new.bin"},
        line_case{"create_third_operand",
                  {"create", "old.bin", "new.bin", "made.vrn"},
                  0,
                  "Wrote 59 bytes to \"made.vrn\".\n",
                  "made.vrn",
                  "example.vrn"},
        line_case{"third_operand_and_o",
                  {"apply", "old.bin", "example.vrn", "out.bin", "-o", "other.bin"},
                  2,
                  "varnpatch: the output is given twice: with -o and as a third operand\n",
                  "",
                  ""},
        line_case{"o_twice",
                  {"create", "old.bin", "new.bin", "-o", "a.vrn", "-o", "b.vrn"},
                  2,
                  "varnpatch: option '-o' is given more than once\n",
                  "",
                  ""},
        line_case{"o_twice_in_other_forms",
                  {"apply", "old.bin", "example.vrn", "--output=a", "-ob"},
                  2,
                  "varnpatch: option '-o' is given more than once\n",
                  "",
                  ""},
        line_case{"four_operands",
                  {"apply", "old.bin", "example.vrn", "a", "b"},
                  2,
                  "varnpatch: apply needs ORIGINAL and PATCH, and at most an OUTPUT\n",
                  "",
                  ""},
        // check runs the whole apply and writes nothing.
        line_case{"check_plain",
                  {"check", "old.bin", "example.vrn"},
                  0,
                  std::string("The patch rebuilds 340 bytes from \"old.bin\"; nothing was "
                              "written.\n") +
                      plain_unchecked,
                  "",
                  ""},
        line_case{"check_compact",
                  {"check", "old.bin", "compact.vrn"},
                  0,
                  "The patch rebuilds 340 bytes from \"old.bin\", which match the checksum it "
                  "records; nothing was written.\n",
                  "",
                  ""},
        line_case{"check_wrong_original",
                  {"check", "new.bin", "example.vrn"},
                  1,
                  "'Old' file is different from the one used to create this patch\n",
                  "",
                  ""},
        line_case{"check_compact_wrong_original",
                  {"check", "new.bin", "compact.vrn"},
                  1,
                  "'Old' file is different from the one used to create this patch\n",
                  "",
                  ""},
        line_case{"check_no_patch",
                  {"check", "old.bin", "old.bin"},
                  1,
                  "\"old.bin\" is not a valid VarnPatch file (3).\n",
                  "",
                  ""},
        line_case{"check_takes_no_output",
                  {"check", "old.bin", "example.vrn", "-o", "out.bin"},
                  2,
                  "varnpatch: check takes no option '-o' (--output)\n",
                  "",
                  ""},
        line_case{"check_takes_no_third_operand",
                  {"check", "old.bin", "example.vrn", "out.bin"},
                  2,
                  "varnpatch: check needs ORIGINAL and PATCH\n",
                  "",
                  ""},
        line_case{"check_takes_no_force",
                  {"check", "-f", "old.bin", "example.vrn"},
                  2,
                  "varnpatch: check takes no option '-f' (--force)\n",
                  "",
                  ""},
        // info takes only -q.
        line_case{"info_takes_no_threads",
                  {"info", "-T", "2", "example.vrn"},
                  2,
                  "varnpatch: info takes no option '-T' (--threads)\n",
                  "",
                  ""},
        line_case{"info_takes_no_output",
                  {"info", "example.vrn", "--output=x"},
                  2,
                  "varnpatch: info takes no option '-o' (--output)\n",
                  "",
                  ""},
        line_case{"info_takes_no_force",
                  {"info", "-qf", "example.vrn"},
                  2,
                  "varnpatch: info takes no option '-f' (--force)\n",
                  "",
                  ""},
        // A plain create that finds nothing in common says what can be done instead.
        line_case{"nothing_in_common",
                  {"create", "old.bin", "example.vrn", "p.vrn"},
                  1,
                  "These files have nothing much in common.\n"
                  "varnpatch: a compact patch (--compact) can be made from any two files\n",
                  "",
                  ""},
        line_case{"nothing_in_common_quiet",
                  {"create", "-q", "old.bin", "example.vrn", "p.vrn"},
                  1,
                  "These files have nothing much in common.\n"
                  "varnpatch: a compact patch (--compact) can be made from any two files\n",
                  "",
                  ""}),
    [](const testing::TestParamInfo<line_case> &info) { return std::string(info.param.label); });

// A compact create makes a patch of the same two files that a plain create refuses.
TEST_F(CommandLine, CompactPatchOfFilesWithNothingInCommon) {
    cli_result r = run_cli({"create", "-c", "old.bin", "example.vrn", "p.vrn"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = run_cli({"apply", "-q", "old.bin", "p.vrn", "again.vrn"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::read_file("again.vrn"), test::read_file("example.vrn"));
}

TEST_F(CommandLine, ThirdOperandOfMinusIsStandardOutput) {
    cli_result r = run_cli({"apply", "-q", "old.bin", "example.vrn", "-"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, test::read_file("new.bin"));
    EXPECT_EQ(dir.entries(), inputs);
}

TEST_F(CommandLine, CheckReadsThePatchFromStandardInput) {
    cli_result r = run_with_input({"check", "-q", "old.bin", "-"}, test::read_file("compact.vrn"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(dir.entries(), inputs);
}

// A compact patch that matches its own checksum but rebuilds another file than the one it
// records is told apart from a damaged patch, by apply and by check alike.
TEST_F(CommandLine, CompactRebuiltFileThatDoesNotMatchItsChecksum) {
    std::string patch = test::read_file("compact.vrn");
    patch[varn::compact::at_modified_sum] =
        static_cast<char>(patch[varn::compact::at_modified_sum] ^ 1);
    test::write_file("wrong.vrn", reference::with_footer_fixed(patch));
    const std::string said =
        "The file rebuilt from \"wrong.vrn\" does not match the checksum the patch records.\n";
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"apply", "-q", "old.bin", "wrong.vrn", "rebuilt.bin"},
          {"check", "-q", "old.bin", "wrong.vrn"}}) {
        cli_result r = run_cli(args);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(r.err, said) << args[0];
    }
    patch = test::read_file("compact.vrn");
    patch[varn::compact::at_modified_sum] =
        static_cast<char>(patch[varn::compact::at_modified_sum] ^ 1);
    test::write_file("damaged.vrn", patch);
    cli_result r = run_cli({"check", "-q", "old.bin", "damaged.vrn"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "\"damaged.vrn\" is damaged: it does not match its checksum.\n");
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"compact.vrn", "damaged.vrn", "example.vrn",
                                                       "new.bin", "old.bin", "wrong.vrn"}));
}

// A plain patch cannot know that it rebuilt the wrong file: an original of the recorded length
// but other bytes gives a wrong file and exit 0, and the run's last line says that nothing
// checked it. A compact patch refuses the same original.
TEST_F(CommandLine, PlainApplySaysItsResultIsNotChecked) {
    std::string other = test::read_file("old.bin");
    other[500] = static_cast<char>(other[500] ^ 1);
    test::write_file("other.bin", other);
    cli_result r = run_cli({"apply", "other.bin", "example.vrn", "out.bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - std::strlen(plain_unchecked)), plain_unchecked);

    r = run_cli({"apply", "-q", "other.bin", "example.vrn", "-f", "out.bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");

    r = run_cli({"apply", "other.bin", "compact.vrn", "-f", "out2.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.find("plain patch"), std::string::npos) << r.err;

    r = run_cli({"apply", "old.bin", "compact.vrn", "out2.bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("plain patch"), std::string::npos) << r.err;
}

// The patch's banner comes once the run knows it will write: a run refused before that shows
// only why.
TEST_F(CommandLine, ApplyShowsTheBannerOnlyOnceItWillWrite) {
    test::write_file("taken.bin", "keep me");
    for (const char *patch : {"example.vrn", "compact.vrn"}) {
        cli_result r = run_cli({"apply", "old.bin", patch, "taken.bin"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "varnpatch: \"taken.bin\" already exists (use -f to replace it)\n");
        r = run_cli({"apply", "old.bin", patch, "-f", "taken.bin"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err.rfind("\nThis Patch was generated from\n -> orig-file \"old.bin\"\n"
                              " ->  new-file \"new.bin\"\n\nWrote 340 bytes to \"taken.bin\".\n",
                              0),
                  0u)
            << r.err;
        test::write_file("taken.bin", "keep me");
    }
}

// One byte is a byte.
TEST_F(CommandLine, OneByteIsSingular) {
    test::write_file("one.vrn",
                     test::make_patch(test::bytes({0x02, 0x01}) + "x", "VarnPatch|o|one.bin|1|"));
    test::write_file("o", "y");
    cli_result r = run_cli({"info", "one.vrn"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Original length:    1 byte\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Addition commands:  1, carrying 1 byte\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Rebuilt file:       1 byte\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Match commands:     0, copying 0 bytes\n"), std::string::npos) << r.out;
    r = run_cli({"apply", "o", "one.vrn"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Wrote 1 byte to \"one.bin\".\n"), std::string::npos) << r.err;
}

// Every row of info is "Key: value", for both formats.
TEST_F(CommandLine, InfoRowsAreKeysAndValues) {
    const std::regex row("[A-Z][a-z]+( [a-z]+)*: +[^ ].*");
    for (const char *patch : {"example.vrn", "compact.vrn"}) {
        cli_result r = run_cli({"info", patch});
        ASSERT_EQ(r.status, 0) << r.err;
        std::size_t rows = 0;
        for (std::size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos;
             at = end + 1, ++rows) {
            const std::string line = r.out.substr(at, end - at);
            EXPECT_TRUE(std::regex_match(line, row)) << patch << ": " << line;
        }
        EXPECT_GE(rows, 8u) << r.out;
    }
    cli_result r = run_cli({"info", "compact.vrn"});
    for (const char *stream : {"operations", "lengths", "offsets", "differences", "new bytes"}) {
        EXPECT_TRUE(std::regex_search(r.out, std::regex(std::string("\nStream ") + stream +
                                                        ": +[0-9]+ bytes?, [0-9]+ stored\n")))
            << stream << "\n"
            << r.out;
    }
}

// VARNPATCH_THREADS is held to what --threads takes.
struct threads_case {
    const char *label;
    const char *value;
    std::vector<std::string> args;
    int status;
};

void PrintTo(const threads_case &c, std::ostream *os) {
    *os << c.label;
}

class ThreadsFromTheEnvironment : public CommandLine,
                                  public testing::WithParamInterface<threads_case> {
  protected:
    void SetUp() override {
        CommandLine::SetUp();
        const char *saved_value = std::getenv("VARNPATCH_THREADS");
        had = saved_value != nullptr;
        saved = had ? saved_value : "";
    }
    void TearDown() override {
        if (had) {
            setenv("VARNPATCH_THREADS", saved.c_str(), 1);
        } else {
            unsetenv("VARNPATCH_THREADS");
        }
        CommandLine::TearDown();
    }
    bool had = false;
    std::string saved;
};

TEST_P(ThreadsFromTheEnvironment, AreAUsageErrorWhenWrong) {
    const threads_case &c = GetParam();
    setenv("VARNPATCH_THREADS", c.value, 1);
    cli_result r = run_cli(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 2) {
        EXPECT_NE(r.err.find(std::string("varnpatch: VARNPATCH_THREADS='") + c.value +
                             "' is not a number of threads"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("Try 'varnpatch --help'"), std::string::npos);
        EXPECT_EQ(dir.entries(), inputs);
    }
}

const std::vector<std::string> create_p{"create", "-q", "old.bin", "new.bin", "p.vrn"};
const std::vector<std::string> apply_p{"apply", "-q", "old.bin", "example.vrn", "out.bin"};
const std::vector<std::string> check_p{"check", "-q", "old.bin", "compact.vrn"};

INSTANTIATE_TEST_SUITE_P(
    Cases, ThreadsFromTheEnvironment,
    testing::Values(threads_case{"letters_create", "abc", create_p, 2},
                    threads_case{"negative_create", "-1", create_p, 2},
                    threads_case{"letters_apply", "abc", apply_p, 2},
                    threads_case{"negative_check", "-1", check_p, 2},
                    threads_case{"trailing_letters", "4x", create_p, 2},
                    threads_case{"too_many", "99999999999", create_p, 2},
                    threads_case{"number", "3", create_p, 0}, threads_case{"zero", "0", apply_p, 0},
                    threads_case{"empty_is_unset", "", create_p, 0},
                    threads_case{"option_wins",
                                 "abc",
                                 {"create", "-q", "-T", "2", "old.bin", "new.bin", "p.vrn"},
                                 0},
                    threads_case{"info_takes_no_threads", "abc", {"info", "example.vrn"}, 0}),
    [](const testing::TestParamInfo<threads_case> &info) { return std::string(info.param.label); });

// A patch from /dev/stdin, a named pipe or <(...) is read as "-" is.
struct pipe_case {
    const char *label;
    std::string command_line; // writes out.bin from old.bin
};

void PrintTo(const pipe_case &c, std::ostream *os) {
    *os << c.label;
}

class PatchFromAPipe : public CommandLine, public testing::WithParamInterface<pipe_case> {};

TEST_P(PatchFromAPipe, IsTakenAsStandardInputIs) {
    ASSERT_EQ(mkfifo("fifo", 0600), 0);
    for (const char *patch : {"example.vrn", "compact.vrn"}) {
        std::string line = GetParam().command_line;
        for (std::size_t at; (at = line.find("PATCH")) != std::string::npos;) {
            line.replace(at, 5, patch);
        }
        EXPECT_EQ(run_shell(line + " 2>err.txt"), 0) << line << "\n" << test::read_file("err.txt");
        EXPECT_EQ(test::read_file("out.bin"), test::read_file("new.bin")) << line;
        ASSERT_EQ(unlink("out.bin"), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PatchFromAPipe,
    testing::Values(
        pipe_case{"dev_stdin_from_a_pipe",
                  "cat PATCH | " + program + " apply -q old.bin /dev/stdin out.bin"},
        pipe_case{"dev_stdin_from_a_file", program + " apply -q old.bin /dev/stdin out.bin <PATCH"},
        pipe_case{"proc_fd",
                  "cat PATCH | " + program + " apply -q old.bin /proc/self/fd/0 out.bin"},
        pipe_case{"process_substitution", program + " apply -q old.bin <(cat PATCH) out.bin"},
        pipe_case{"named_pipe",
                  "{ cat PATCH >fifo & } && " + program + " apply -q old.bin fifo out.bin && wait"},
        pipe_case{"check_then_apply", "cat PATCH | " + program +
                                          " check -q old.bin /dev/stdin && " + program +
                                          " apply -q old.bin <(cat PATCH) out.bin"}),
    [](const testing::TestParamInfo<pipe_case> &info) { return std::string(info.param.label); });

TEST_F(CommandLine, InfoOfAPatchFromAPipe) {
    EXPECT_EQ(run_shell(program + " info <(cat compact.vrn) >info.txt"), 0);
    EXPECT_EQ(test::read_file("info.txt").rfind("Format: compact\n", 0), 0u);
    // An original is still read at any offset: a pipe will not do.
    EXPECT_EQ(run_shell(program + " apply -q <(cat old.bin) example.vrn out.bin 2>err.txt"), 1);
    EXPECT_NE(test::read_file("err.txt").find("is not a regular file"), std::string::npos);
}

// Standard output that is closed, or open only for reading, takes nothing: what would go
// there fails the run with status 1 and a message, and no file is written instead.
struct closed_output_case {
    const char *label;
    std::string command_line;
};

void PrintTo(const closed_output_case &c, std::ostream *os) {
    *os << c.label;
}

class ClosedStandardOutput : public CommandLine,
                             public testing::WithParamInterface<closed_output_case> {};

TEST_P(ClosedStandardOutput, FailsTheRun) {
    EXPECT_EQ(run_shell(program + " " + GetParam().command_line + " 2>err.txt"), 1);
    EXPECT_EQ(test::read_file("err.txt"),
              "varnpatch: cannot write to standard output: Bad file descriptor\n");
    EXPECT_EQ(dir.entries(), inputs_and("err.txt"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClosedStandardOutput,
    testing::Values(
        closed_output_case{"create_closed", "create -q old.bin new.bin -o - >&-"},
        closed_output_case{"create_compact_closed", "create -c old.bin new.bin -o - >&-"},
        closed_output_case{"apply_closed", "apply old.bin example.vrn -o - >&-"},
        closed_output_case{"apply_third_operand_closed", "apply old.bin example.vrn - >&-"},
        closed_output_case{"apply_read_only", "apply old.bin compact.vrn -o - 1<old.bin"},
        closed_output_case{"all_closed_but_error", "create old.bin new.bin -o - <&- >&-"},
        closed_output_case{"info_closed", "info example.vrn >&-"},
        closed_output_case{"help_closed", "--help >&-"},
        closed_output_case{"version_closed", "-V >&-"}),
    [](const testing::TestParamInfo<closed_output_case> &info) {
        return std::string(info.param.label);
    });

// In this process as well: a stream open only for reading.
TEST_F(CommandLine, StandardOutputOpenOnlyForReadingFailsBeforeTheRun) {
    FILE *out = std::fopen("old.bin", "r");
    ASSERT_NE(out, nullptr);
    FILE *err = std::tmpfile();
    EXPECT_EQ(cli::run({"create", "old.bin", "new.bin", "-o", "-"}, out, err), 1);
    EXPECT_EQ(stream_text(err),
              "varnpatch: cannot write to standard output: Bad file descriptor\n");
    std::fclose(out);
    std::fclose(err);
}

// The original cut short while a plain apply writes to a pipe straight from its mapping: the
// write fails, and the message names the original that could not be read, as a compact
// apply's does, not the output.
TEST_F(CommandLine, OriginalCutShortDuringAPlainApplyToAPipe) {
    // 8 MiB copied in pieces of 2 MiB: each is larger than the output's buffer, so it is
    // written from the mapped original straight into the pipe.
    test::write_file("big.bin", faults::random_bytes(8 << 20, 30));
    test::write_file("copy.vrn", faults::copy_ranges_patch(4, 2 << 20));
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    // The reader cuts the original short once the first bytes arrive, while the write that
    // sent them is still filling the pipe, then drains the pipe.
    std::thread reader([&] {
        char buf[65536];
        bool cut = false;
        while (read(ends[0], buf, sizeof buf) > 0) {
            if (!cut) {
                cut = truncate("big.bin", 1000000) == 0;
            }
        }
        close(ends[0]);
    });
    FILE *out = fdopen(ends[1], "w");
    ASSERT_NE(out, nullptr);
    FILE *err = std::tmpfile();
    const int status = cli::run({"apply", "-q", "big.bin", "copy.vrn", "-o", "-"}, out, err);
    std::fclose(out);
    reader.join();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(stream_text(err), "Could not read \"big.bin\".\nvarnpatch: the output sent to "
                                "standard output is unusable: discard it\n");
    std::fclose(err);
}

// On a terminal a run that succeeds shows 100 as its last percentage, no message is written
// onto a percentage line, and the run ends with what it wrote; with -q nothing is shown.
struct terminal_case {
    const char *label;
    std::vector<std::string> args;
    std::string last; // a pattern of how the run's output ends
};

void PrintTo(const terminal_case &c, std::ostream *os) {
    *os << c.label;
}

// Inputs large enough for the runs to go through many percentages.
class TerminalRuns : public CommandLine {
  protected:
    void SetUp() override {
        CommandLine::SetUp();
        // 2 MiB with edits.
        std::string original = faults::random_bytes(2 << 20, 40);
        std::string modified = original;
        for (std::size_t i = 100; i < modified.size(); i += 20011) {
            modified[i] = static_cast<char>(modified[i] ^ 0x11);
        }
        test::write_file("big.old", original);
        test::write_file("big.new", modified);
        ASSERT_EQ(run_cli({"create", "-q", "big.old", "big.new", "big.vrn"}).status, 0);
        ASSERT_EQ(run_cli({"create", "-q", "-c", "big.old", "big.new", "big.cvrn"}).status, 0);
    }
};

class OnATerminal : public TerminalRuns, public testing::WithParamInterface<terminal_case> {};

TEST_P(OnATerminal, ProgressEndsAt100AndTheResultIsSaid) {
    SKIP_WITHOUT_TERMINAL();
    std::vector<std::string> args = GetParam().args;
    cli_result r = run_on_terminal(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string &shown = r.err;
    // Every percentage is overwritten by the next or ends its line.
    EXPECT_FALSE(std::regex_search(shown, std::regex("%[^\r\n]"))) << shown;
    std::string rest = shown;
    std::string last_percent;
    for (std::smatch m; std::regex_search(rest, m, std::regex("\r([0-9]+)%")); rest = m.suffix()) {
        last_percent = m[1];
    }
    EXPECT_EQ(last_percent, "100") << shown;
    EXPECT_TRUE(std::regex_search(shown, std::regex(GetParam().last + "$"))) << shown;

    args.push_back("-q");
    r = run_on_terminal(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OnATerminal,
    testing::Values(
        terminal_case{"plain_create",
                      {"create", "-f", "big.old", "big.new", "p.vrn"},
                      "\r100%\nWrote [0-9]+ bytes to \"p\\.vrn\"\\.\n"},
        terminal_case{"compact_create",
                      {"create", "-c", "-f", "big.old", "big.new", "p.vrn"},
                      "\r100%\nWrote [0-9]+ bytes to \"p\\.vrn\"\\.\n"},
        terminal_case{"plain_apply",
                      {"apply", "-f", "big.old", "big.vrn", "out.bin"},
                      "\r100%\nWrote 2097152 bytes to \"out\\.bin\"\\.\nvarnpatch: a plain patch "
                      "carries no checksum, so the rebuilt file is not checked\n"},
        terminal_case{"compact_apply",
                      {"apply", "-f", "big.old", "big.cvrn", "out.bin"},
                      "\r100%\nWrote 2097152 bytes to \"out\\.bin\"\\.\n"},
        terminal_case{
            "check",
            {"check", "big.old", "big.cvrn"},
            "\r100%\nThe patch rebuilds 2097152 bytes from \"big\\.old\", which match the "
            "checksum it records; nothing was written\\.\n"}),
    [](const testing::TestParamInfo<terminal_case> &info) {
        return std::string(info.param.label);
    });

// A step message that comes while a percentage stands on the terminal without its line end
// starts a line of its own: the percentage is blanked first. The message is sent here by the
// reader of the output, in the middle of an apply whose percentage is on the screen.
ssize_t send_a_step_message(void *sent, const char *, std::size_t size) {
    if (!*static_cast<bool *>(sent)) {
        *static_cast<bool *>(sent) = true;
        varn::varn_progress_message(*cli::running(), varn::msg_analysing, nullptr);
    }
    return static_cast<ssize_t>(size);
}

TEST_F(TerminalRuns, AStepMessageNeverLandsOnAPercentage) {
    SKIP_WITHOUT_TERMINAL();
    for (const char *patch : {"big.vrn", "big.cvrn"}) {
        bool sent = false;
        cookie_io_functions_t calls{};
        calls.write = send_a_step_message;
        FILE *out = fopencookie(&sent, "wb", calls);
        ASSERT_NE(out, nullptr);
        test::terminal screen;
        ASSERT_TRUE(screen.ready());
        EXPECT_EQ(cli::run({"apply", "big.old", patch, "-o", "-"}, out, screen.file()), 0);
        std::fclose(out);
        const std::string shown = screen.text();
        EXPECT_TRUE(sent);
        EXPECT_NE(shown.find("%\r    \rAnalysing...\n"), std::string::npos) << shown;
        EXPECT_FALSE(std::regex_search(shown, std::regex("%[^\r\n]"))) << shown;
    }
}

} // namespace

// The command line with pipes and logs: "-o -" writes the patch or the rebuilt file to
// standard output, a PATCH of "-" is read from standard input, --threads sets the threads
// of both formats, and percentages are shown only on a terminal.
#include "cli.h"
#include "core/report.h"
#include "core/threads.h"
#include "fault_support.h"
#include "plain/diff.h"
#include "run_cli.h"
#include "terminal.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sched.h>
#include <sys/wait.h>

namespace {

struct result {
    int status;
    std::string out;
    std::string err;
};

// A run in this process, its standard output and error in files, and standard input holding
// `input` (a file too, so that nothing is read from the test's own).
result run(const std::vector<std::string> &args, const std::string &input = "") {
    FILE *in = std::tmpfile();
    FILE *out = std::tmpfile();
    FILE *err = std::tmpfile();
    std::fwrite(input.data(), 1, input.size(), in);
    std::rewind(in);
    int status = cli::run(args, out, err, in);
    result r{status, stream_text(out), stream_text(err)};
    std::fclose(in);
    std::fclose(out);
    std::fclose(err);
    return r;
}

// The built program under /bin/sh, in the current folder.
int run_shell(const std::string &command_line) {
    int status = std::system(command_line.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const std::string program = VARNPATCH_BIN;

// The inputs: an original of 300 KiB and a modified file with bytes changed, some cut out
// and new ones put in, so that every patch has copies and additions and every output spans
// many writes.
void write_pair() {
    std::string original = faults::random_bytes(300 * 1024, 11);
    std::string modified =
        original.substr(0, 70000) + faults::random_bytes(5000, 12) + original.substr(90000);
    for (std::size_t i = 1000; i < modified.size(); i += 7919) {
        modified[i] = static_cast<char>(modified[i] ^ 0x21);
    }
    test::write_file("old.bin", original);
    test::write_file("new.bin", modified);
}

class Streams : public faults::fixture {
  protected:
    void SetUp() override {
        faults::fixture::SetUp();
        write_pair();
    }
};

// The two formats, as create is asked for them.
struct format_case {
    const char *label;
    std::vector<std::string> create_options;
};

void PrintTo(const format_case &c, std::ostream *os) {
    *os << c.label;
}

const format_case plain_format{"plain", {}};
const format_case compact_format{"compact", {"--compact"}};

std::vector<std::string> create_args(const format_case &f, std::vector<std::string> more) {
    std::vector<std::string> args{"create", "-q", "old.bin", "new.bin"};
    args.insert(args.end(), f.create_options.begin(), f.create_options.end());
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

class Formats : public Streams, public testing::WithParamInterface<format_case> {
  protected:
    // The patch of old.bin and new.bin in this format, written to p.vrn.
    std::string made_patch() {
        result r = run(create_args(GetParam(), {"-o", "p.vrn"}));
        EXPECT_EQ(r.status, 0) << r.err;
        return test::read_file("p.vrn");
    }
};

TEST_P(Formats, PatchOnStandardOutputIsTheOneWrittenToAFile) {
    const std::string patch = made_patch();
    ASSERT_FALSE(patch.empty());
    result r = run(create_args(GetParam(), {"-o", "-"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == patch) << r.out.size() << " bytes, not " << patch.size();
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"new.bin", "old.bin", "p.vrn"}));
}

TEST_P(Formats, RebuiltFileOnStandardOutputIsTheOneWrittenToAFile) {
    made_patch();
    result r = run({"apply", "-q", "old.bin", "p.vrn", "-o", "-"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == test::read_file("new.bin")) << r.out.size() << " bytes";
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"new.bin", "old.bin", "p.vrn"}));
}

TEST_P(Formats, PatchFromStandardInputIsAppliedAndDescribed) {
    const std::string patch = made_patch();
    const std::string modified = test::read_file("new.bin");
    ASSERT_EQ(unlink("new.bin"), 0);
    result r = run({"apply", "-q", "old.bin", "-"}, patch); // to the name the patch records
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(test::read_file("new.bin") == modified);
    r = run({"apply", "-q", "old.bin", "-", "-o", "-"}, patch);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == modified);

    result from_file = run({"info", "p.vrn"});
    result from_input = run({"info", "-"}, patch);
    EXPECT_EQ(from_input.status, 0) << from_input.err;
    EXPECT_EQ(from_input.out, from_file.out);
    EXPECT_NE(from_input.out.find("Modified name:      new.bin"), std::string::npos);
}

// The built program between real pipes: the patch made into one, applied from another,
// the rebuilt file sent on through a third.
TEST_P(Formats, ProgramThroughPipesWritesWhatItWritesToFiles) {
    const std::string patch = made_patch();
    std::string options;
    for (const std::string &o : GetParam().create_options) {
        options += " " + o;
    }
    ASSERT_EQ(run_shell(program + " create" + options +
                        " old.bin new.bin -o - 2>err.txt | cat >piped.vrn"),
              0);
    EXPECT_TRUE(test::read_file("piped.vrn") == patch);
    EXPECT_NE(test::read_file("err.txt").find("Analysing...\nWrote " +
                                              std::to_string(patch.size()) +
                                              " bytes to standard output.\n"),
              std::string::npos)
        << test::read_file("err.txt");
    ASSERT_EQ(run_shell("cat p.vrn | " + program + " apply old.bin - -o - 2>err.txt | cat >out"),
              0);
    EXPECT_TRUE(test::read_file("out") == test::read_file("new.bin"));
    EXPECT_EQ(test::read_file("err.txt").find('%'), std::string::npos);
    ASSERT_EQ(run_shell(program + " info - <p.vrn >info.txt"), 0);
    EXPECT_EQ(test::read_file("info.txt"), run({"info", "p.vrn"}).out);
}

// The same patch whatever the number of threads, by option, alias or variable. Each create
// is a program of its own: within one process the index's budget grows from one create to
// the next, and with it what a large original's patch is made of.
TEST_P(Formats, EveryThreadCountGivesTheSameBytes) {
    // Large enough for the search to share its work out: 6 MiB, with changes spread over it.
    std::string original = faults::random_bytes(6 << 20, 21);
    std::string modified = original;
    for (std::size_t i = 4096; i < modified.size(); i += 4096 + i % 6151) {
        modified[i] = static_cast<char>(modified[i] + 1);
    }
    test::write_file("old.bin", original);
    test::write_file("new.bin", modified);
    std::string create = program + " create -q";
    for (const std::string &o : GetParam().create_options) {
        create += " " + o;
    }
    ASSERT_EQ(run_shell(create + " old.bin new.bin -o p.vrn"), 0);
    const std::string patch = test::read_file("p.vrn");
    for (const char *threads :
         {"--threads 1", "-T 2", "-T7", "--threads=0", "--threads 16", "-T 1000"}) {
        std::string line = create;
        line.append(" ").append(threads).append(" old.bin new.bin -o - >again.vrn");
        ASSERT_EQ(run_shell(line), 0);
        EXPECT_TRUE(test::read_file("again.vrn") == patch) << threads;
        line = program;
        line.append(" apply -q ").append(threads).append(" old.bin p.vrn -o - >out");
        ASSERT_EQ(run_shell(line), 0);
        EXPECT_TRUE(test::read_file("out") == modified) << threads;
    }
    ASSERT_EQ(run_shell("VARNPATCH_THREADS=1 " + create + " old.bin new.bin -o - >again.vrn"), 0);
    EXPECT_TRUE(test::read_file("again.vrn") == patch);
}

INSTANTIATE_TEST_SUITE_P(Formats, Formats, testing::Values(plain_format, compact_format),
                         [](const testing::TestParamInfo<format_case> &info) {
                             return std::string(info.param.label);
                         });

// A failed run that writes to standard output ends in status 1 with its message on standard
// error. What the output already received cannot be taken back: once it has received any, a
// last line says to discard it.
struct failed_case {
    const char *label;
    void (*setup)();
    std::vector<std::string> args;
    std::string message;
    bool sends_some; // part of the output goes out before the fault is found
};

void PrintTo(const failed_case &c, std::ostream *os) {
    *os << c.label;
}

const std::string unusable =
    "varnpatch: the output sent to standard output is unusable: discard it\n";

class FailedToStandardOutput : public Streams, public testing::WithParamInterface<failed_case> {};

TEST_P(FailedToStandardOutput, ExitsWith1AndSaysSo) {
    const failed_case &c = GetParam();
    c.setup();
    const std::vector<std::string> before = dir.entries();
    result r = run(c.args);
    EXPECT_EQ(r.status, 1);
    ASSERT_GE(r.err.size(), c.message.size());
    if (c.sends_some) {
        EXPECT_FALSE(r.out.empty());
        EXPECT_EQ(r.err.substr(r.err.size() - unusable.size()), unusable) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    } else {
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.substr(r.err.size() - c.message.size()), c.message) << r.err;
    }
    EXPECT_EQ(dir.entries(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailedToStandardOutput,
    testing::Values(
        failed_case{"different_original",
                    [] {
                        test::write_file("p.vrn",
                                         test::read_file(test::data_file("worked-example.vrn")));
                    },
                    {"apply", "old.bin", "p.vrn", "-o", "-"},
                    "'Old' file is different from the one used to create this patch\n",
                    false},
        failed_case{"different_original_compact",
                    [] {
                        ASSERT_EQ(
                            run({"create", "-q", "-c", "old.bin", "new.bin", "-o", "p.vrn"}).status,
                            0);
                        test::write_file("old.bin", faults::random_bytes(300 * 1024, 13));
                    },
                    {"apply", "old.bin", "p.vrn", "-o", "-"},
                    "'Old' file is different from the one used to create this patch\n",
                    false},
        failed_case{"damage_found_part_way",
                    [] {
                        // Three copies of 1 MiB from an original of 2.5 MiB that the patch
                        // does not measure: the third runs past its end, when the first two
                        // have gone out.
                        std::string stream;
                        for (std::uint32_t i = 0; i < 3; ++i) {
                            stream += "\x01" + test::le(i << 20, 4) + test::le(1 << 20, 4);
                        }
                        test::write_file("p.vrn",
                                         test::make_patch(stream, "VarnPatch|old.bin|new.bin|"));
                        test::write_file("old.bin", faults::random_bytes(5 << 19, 14));
                    },
                    {"apply", "old.bin", "p.vrn", "-o", "-"},
                    "\"p.vrn\" is damaged: a command runs past the end of the patch or of the "
                    "original.\n",
                    true},
        failed_case{"damaged_patch_from_standard_input",
                    [] {},
                    {"apply", "old.bin", "-", "-o", "-"},
                    "\"standard input\" is not a valid VarnPatch file (1).\n",
                    false},
        failed_case{"nothing_in_common",
                    [] { test::write_file("new.bin", std::string(5000, 'z')); },
                    {"create", "old.bin", "new.bin", "-o", "-"},
                    "These files have nothing much in common.\n"
                    "varnpatch: a compact patch (--compact) can be made from any two files\n",
                    false}),
    [](const testing::TestParamInfo<failed_case> &info) { return std::string(info.param.label); });

// Standard output that stops taking bytes part-way: the engine's write error names it.
TEST_F(Streams, StandardOutputThatFailsPartWayFailsTheRun) {
    ASSERT_EQ(run({"create", "-q", "old.bin", "new.bin", "-o", "p.vrn"}).status, 0);
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"apply", "-q", "old.bin", "p.vrn", "-o", "-"},
          {"create", "-q", "old.bin", "new.bin", "-o", "-"},
          {"create", "-q", "-c", "old.bin", "new.bin", "-o", "-"}}) {
        std::string received;
        FILE *out = test::failing_writer(&received, 1000);
        FILE *err = std::tmpfile();
        int status = cli::run(args, out, err);
        std::fclose(out);
        EXPECT_EQ(status, 1) << args[0];
        // A stream of this process may give no reason; the message has one all the same.
        const std::string said = stream_text(err);
        EXPECT_EQ(said.rfind("Could not write \"standard output\": ", 0), 0u) << said;
        EXPECT_EQ(said.find(".\n" + unusable), said.size() - unusable.size() - 2) << said;
        EXPECT_EQ(received.size(), 1000u) << args[0];
        std::fclose(err);
    }
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"new.bin", "old.bin", "p.vrn"}));
}

// Standard output that asks for the run to be cancelled once it has taken its first bytes,
// as Ctrl-C would while a reader is busy with them.
ssize_t cancel_after_write(void *received, const char *bytes, std::size_t size) {
    static_cast<std::string *>(received)->append(bytes, size);
    cli::cancel_running();
    return static_cast<ssize_t>(size);
}

TEST_F(Streams, CancelledWhileWritingToStandardOutputSaysToDiscardIt) {
    // 4 MiB rebuilt 256 KiB at a time: the first MiB goes out long before the end.
    test::write_file("old.bin", faults::random_bytes(4 << 20, 15));
    test::write_file("p.vrn", faults::copy_ranges_patch(16, 256 * 1024));
    std::string received;
    cookie_io_functions_t calls{};
    calls.write = cancel_after_write;
    FILE *out = fopencookie(&received, "wb", calls);
    ASSERT_NE(out, nullptr);
    FILE *err = std::tmpfile();
    EXPECT_EQ(cli::run({"apply", "-q", "old.bin", "p.vrn", "-o", "-"}, out, err), 1);
    std::fclose(out);
    EXPECT_EQ(stream_text(err),
              "varnpatch: cancelled; the output sent to standard output is unusable: "
              "discard it\n");
    std::fclose(err);
    EXPECT_GT(received.size(), 0u);
    EXPECT_LT(received.size(), std::size_t{4} << 20);
}

TEST_F(Streams, ProgramFailingToStandardOutputExitsWith1) {
    test::write_file("p.vrn", test::read_file(test::data_file("worked-example.vrn")));
    EXPECT_EQ(run_shell("{ " + program +
                        " apply old.bin p.vrn -o - 2>err.txt; echo $? >status; } | cat >out"),
              0);
    EXPECT_EQ(test::read_file("status"), "1\n");
    EXPECT_EQ(test::read_file("out"), "");
    EXPECT_NE(test::read_file("err.txt").find("'Old' file is different"), std::string::npos);
    EXPECT_EQ(run_shell(program + " create old.bin new.bin -o - >/dev/full 2>err.txt"), 1);
    EXPECT_NE(test::read_file("err.txt").find(
                  "Could not write \"standard output\": No space left on device.\n"),
              std::string::npos);
}

// The patch from standard input is kept in a file that has no name, or loses it at once:
// the folder it is made in stays empty whatever way the run ends.
TEST_F(Streams, StandardInputLeavesNoFileBehind) {
    ASSERT_EQ(run({"create", "-q", "old.bin", "new.bin", "-o", "p.vrn"}).status, 0);
    ASSERT_EQ(mkdir("spool", 0700), 0);
    const char *saved = std::getenv("TMPDIR");
    const std::string saved_tmpdir = saved ? saved : "";
    setenv("TMPDIR", dir.file("spool").c_str(), 1);
    const std::string patch = test::read_file("p.vrn");
    result done = run({"apply", "-q", "old.bin", "-", "-o", "-"}, patch);
    result refused = run({"apply", "-q", "old.bin", "-", "-o", "-"}, patch.substr(1));
    result described = run({"info", "-"}, patch);
    result garbage = run({"info", "-"}, "not a patch at all");
    setenv("TMPDIR", dir.file("nowhere").c_str(), 1);
    result no_folder = run({"info", "-"}, patch);
    if (saved) {
        setenv("TMPDIR", saved_tmpdir.c_str(), 1);
    } else {
        unsetenv("TMPDIR");
    }
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_TRUE(done.out == test::read_file("new.bin"));
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(described.status, 0) << described.err;
    EXPECT_EQ(garbage.status, 1);
    EXPECT_EQ(garbage.err, "\"standard input\" is not a valid VarnPatch file (3).\n");
    EXPECT_EQ(test::entries("spool"), std::vector<std::string>{});
    EXPECT_EQ(no_folder.status, 1);
    EXPECT_EQ(no_folder.err, "varnpatch: cannot keep standard input in a temporary file in \"" +
                                 dir.file("nowhere") + "\": No such file or directory\n");
}

TEST_F(Streams, StandardInputThatCannotBeReadFailsTheRun) {
    ASSERT_EQ(run({"create", "-q", "old.bin", "new.bin", "-o", "p.vrn"}).status, 0);
    FILE *in = test::failing_reader(test::read_file("p.vrn"), 5000);
    FILE *out = std::tmpfile();
    FILE *err = std::tmpfile();
    int status = cli::run({"apply", "old.bin", "-", "-o", "rebuilt"}, out, err, in);
    std::fclose(in);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(stream_text(out), "");
    EXPECT_EQ(stream_text(err), "varnpatch: cannot read standard input: Input/output error\n");
    std::fclose(out);
    std::fclose(err);
    EXPECT_FALSE(test::file_exists("rebuilt"));
}

// Only PATCH may be "-": the original and the modified file are read at any offset.
struct refused_case {
    const char *label;
    std::vector<std::string> args;
    std::string message;
};

void PrintTo(const refused_case &c, std::ostream *os) {
    *os << c.label;
}

class StandardInputRefused : public Streams, public testing::WithParamInterface<refused_case> {};

TEST_P(StandardInputRefused, AsAnInputReadAtAnyOffset) {
    result r = run(GetParam().args, test::read_file("old.bin"));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "varnpatch: " + GetParam().message +
                         " cannot be '-' (standard input): it is read at any offset, so it must "
                         "be a file\nTry 'varnpatch --help' for more information.\n");
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"new.bin", "old.bin"}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StandardInputRefused,
    testing::Values(
        refused_case{"apply_original", {"apply", "-", "p.vrn", "-o", "x"}, "ORIGINAL"},
        refused_case{"create_original", {"create", "-", "new.bin", "-o", "-"}, "ORIGINAL"},
        refused_case{"create_modified", {"create", "old.bin", "-", "-o", "p.vrn"}, "MODIFIED"}),
    [](const testing::TestParamInfo<refused_case> &info) { return std::string(info.param.label); });

// A file named "-" is still a file when its name is not "-" alone, and a recorded name "-"
// is a file's name: only "-o -" writes to standard output.
TEST_F(Streams, AFileNamedDashIsGivenAsDotSlashDash) {
    test::write_file("new.bin", test::read_file(test::data_file("new.bin")));
    test::write_file("old.bin", test::read_file(test::data_file("old.bin")));
    result r = run({"create", "-q", "old.bin", "new.bin", "-o", "./-"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(test::read_file("-"), test::read_file(test::data_file("worked-example.vrn")));
    r = run({"apply", "-q", "old.bin", "./-", "-o", "rebuilt"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::read_file("rebuilt"), test::read_file("new.bin"));

    test::write_file("dash.vrn",
                     test::make_patch(test::bytes({0x02, 0x02}) + "hi", "VarnPatch|o|-|"));
    ASSERT_EQ(unlink("-"), 0);
    r = run({"apply", "-q", "old.bin", "dash.vrn"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(test::read_file("-"), "hi");
}

// A patch or a rebuilt file is not written to a terminal unless -f insists, and a patch is
// not awaited from one.
TEST_F(Streams, TerminalsAreNotTakenForPipes) {
    SKIP_WITHOUT_TERMINAL();
    ASSERT_EQ(run({"create", "-q", "old.bin", "new.bin", "-o", "p.vrn"}).status, 0);
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"apply", "old.bin", "p.vrn", "-o", "-"},
          {"create", "old.bin", "new.bin", "-o", "-"}}) {
        test::terminal screen;
        ASSERT_TRUE(screen.ready());
        FILE *err = std::tmpfile();
        EXPECT_EQ(cli::run(args, screen.file(), err), 1) << args[0];
        EXPECT_EQ(stream_text(err), "varnpatch: standard output is a terminal; redirect it, or use "
                                    "-f to write there anyway\n")
            << args[0];
        std::fclose(err);
        EXPECT_EQ(screen.text(), "") << args[0];
    }
    {
        test::terminal screen;
        ASSERT_TRUE(screen.ready());
        FILE *err = std::tmpfile();
        EXPECT_EQ(
            cli::run({"apply", "-f", "-q", "old.bin", "p.vrn", "-o", "-"}, screen.file(), err), 0);
        EXPECT_EQ(stream_text(err), "");
        std::fclose(err);
        EXPECT_TRUE(screen.text() == test::read_file("new.bin"));
    }
    test::terminal keyboard;
    ASSERT_TRUE(keyboard.ready());
    FILE *out = std::tmpfile();
    FILE *err = std::tmpfile();
    EXPECT_EQ(cli::run({"info", "-"}, out, err, keyboard.file()), 1);
    EXPECT_EQ(stream_text(out), "");
    EXPECT_EQ(stream_text(err), "varnpatch: standard input is a terminal; give the patch through a "
                                "pipe or from a file\n");
    std::fclose(out);
    std::fclose(err);
}

// Percentages overwrite each other on a terminal; anywhere else they would pile up on one
// line, so a run shows only its messages. Either way it ends with a line that says what it
// wrote (on a terminal once the percentage has reached 100).
struct progress_case {
    const char *label;
    std::vector<std::string> args;
    const char *message;   // one of the run's messages
    std::string last_line; // with SIZE for the length of the file `sized_by`
    const char *sized_by;
};

void PrintTo(const progress_case &c, std::ostream *os) {
    *os << c.label;
}

class Progress : public Streams, public testing::WithParamInterface<progress_case> {
  protected:
    void SetUp() override {
        Streams::SetUp();
        ASSERT_EQ(run({"create", "-q", "old.bin", "new.bin", "-o", "p.vrn"}).status, 0);
        ASSERT_EQ(run({"create", "-q", "-c", "old.bin", "new.bin", "-o", "c.vrn"}).status, 0);
    }
    std::string last_line() {
        std::string line = GetParam().last_line;
        const std::string size = "SIZE";
        struct stat st {};
        EXPECT_EQ(stat(GetParam().sized_by, &st), 0);
        return line.replace(line.find(size), size.size(), std::to_string(st.st_size));
    }
};

TEST_P(Progress, IsShownOnlyOnATerminal) {
    SKIP_WITHOUT_TERMINAL();
    result logged = run(GetParam().args);
    ASSERT_EQ(logged.status, 0) << logged.err;
    EXPECT_EQ(logged.err.find('%'), std::string::npos) << logged.err;
    EXPECT_EQ(logged.err.find('\r'), std::string::npos) << logged.err;
    EXPECT_NE(logged.err.find(GetParam().message), std::string::npos) << logged.err;
    ASSERT_GE(logged.err.size(), last_line().size());
    EXPECT_EQ(logged.err.substr(logged.err.size() - last_line().size()), last_line()) << logged.err;

    test::terminal screen;
    ASSERT_TRUE(screen.ready());
    FILE *out = std::tmpfile();
    std::vector<std::string> args = GetParam().args;
    args.push_back("-f");
    ASSERT_EQ(cli::run(args, out, screen.file()), 0);
    std::fclose(out);
    std::string shown = screen.text();
    EXPECT_NE(shown.find('\r'), std::string::npos) << shown;
    EXPECT_NE(shown.find(GetParam().message), std::string::npos) << shown;
    const std::string wrote = "\r100%\n" + last_line().substr(last_line().find("Wrote "));
    ASSERT_GE(shown.size(), wrote.size()) << shown;
    EXPECT_EQ(shown.substr(shown.size() - wrote.size()), wrote) << shown;

    result quiet = run([&] {
        std::vector<std::string> a = args;
        a.push_back("-q");
        return a;
    }());
    EXPECT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Progress,
    testing::Values(progress_case{"create_plain",
                                  {"create", "old.bin", "new.bin", "-o", "out"},
                                  "Analysing...\n",
                                  "Analysing...\nWrote SIZE bytes to \"out\".\n",
                                  "out"},
                    progress_case{"create_compact",
                                  {"create", "-c", "old.bin", "new.bin", "-o", "out"},
                                  "Analysing...\n",
                                  "Analysing...\nWrote SIZE bytes to \"out\".\n",
                                  "out"},
                    progress_case{
                        "apply_plain",
                        {"apply", "old.bin", "p.vrn", "-o", "out"},
                        "This Patch was generated from\n",
                        "\nWrote SIZE bytes to \"out\".\nvarnpatch: a plain patch carries "
                        "no checksum, so the rebuilt file is not checked\n",
                        "new.bin"},
                    progress_case{"apply_compact",
                                  {"apply", "old.bin", "c.vrn", "-o", "out"},
                                  "This Patch was generated from\n",
                                  "\nWrote SIZE bytes to \"out\".\n",
                                  "new.bin"},
                    progress_case{"apply_to_standard_output",
                                  {"apply", "old.bin", "c.vrn", "-o", "-"},
                                  "This Patch was generated from\n",
                                  "\nWrote SIZE bytes to standard output.\n",
                                  "new.bin"}),
    [](const testing::TestParamInfo<progress_case> &info) {
        return std::string(info.param.label);
    });

// The built program decides by its own standard error.
TEST_F(Streams, ProgramShowsPercentagesOnlyOnATerminal) {
    SKIP_WITHOUT_TERMINAL();
    EXPECT_EQ(run_shell(program + " create old.bin new.bin -o p.vrn 2>err.txt"), 0);
    const std::string logged = test::read_file("err.txt");
    EXPECT_EQ(logged.find('%'), std::string::npos) << logged;
    EXPECT_NE(logged.find("\nWrote "), std::string::npos) << logged;

    test::terminal screen;
    ASSERT_TRUE(screen.ready());
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(screen.fd(), 2);
        execl(VARNPATCH_BIN, VARNPATCH_BIN, "apply", "-f", "old.bin", "p.vrn", "-o", "out",
              static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string shown = screen.text();
    EXPECT_NE(shown.find('\r'), std::string::npos) << shown;
    EXPECT_NE(shown.find('%'), std::string::npos) << shown;
    EXPECT_TRUE(test::read_file("out") == test::read_file("new.bin"));
}

// --threads N (or -T N) sets what VARNPATCH_THREADS sets, for the plain search and the
// compact format alike, and wins over the variable; 0 is one thread per core.
TEST_F(Streams, ThreadOptionSetsBothEnginesAndWinsOverTheVariable) {
    cpu_set_t usable;
    ASSERT_EQ(sched_getaffinity(0, sizeof usable, &usable), 0);
    const unsigned per_core = std::min(static_cast<unsigned>(CPU_COUNT(&usable)), 16u);
    auto threads_after = [](const std::vector<std::string> &options) {
        std::vector<std::string> args{"create", "-q", "-f", "old.bin", "new.bin", "-o", "p.vrn"};
        args.insert(args.end(), options.begin(), options.end());
        result r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        varn::run asked;
        asked.threads = cli::last_thread_setting();
        return std::vector<unsigned>{varn::search_threads(asked),
                                     varn::thread_count(asked.threads)};
    };
    const char *saved = std::getenv("VARNPATCH_THREADS");
    const std::string saved_value = saved ? saved : "";
    unsetenv("VARNPATCH_THREADS");
    EXPECT_EQ(threads_after({"--threads", "3"}), (std::vector<unsigned>{3, 3}));
    EXPECT_EQ(threads_after({"-T", "0"}), (std::vector<unsigned>{per_core, per_core}));
    EXPECT_EQ(threads_after({"-T5"}), (std::vector<unsigned>{5, 5}));
    EXPECT_EQ(threads_after({}), (std::vector<unsigned>{per_core, per_core}));
    setenv("VARNPATCH_THREADS", "2", 1);
    EXPECT_EQ(threads_after({}), (std::vector<unsigned>{2, 2}));
    EXPECT_EQ(threads_after({"--threads=4"}), (std::vector<unsigned>{4, 4}));
    EXPECT_EQ(threads_after({"--threads", "0"}), (std::vector<unsigned>{per_core, per_core}));
    if (saved) {
        setenv("VARNPATCH_THREADS", saved_value.c_str(), 1);
    } else {
        unsetenv("VARNPATCH_THREADS");
    }
    test::engine().threads = 0;
    test::engine().threads = 0;
}

// The console setting the command line makes for a log: the desktop app's percent sink
// still hears every percentage, and only the line end that would close them is left out.
TEST(ConsoleProgress, OffLeavesTheSinksAndEndsNoLineItDidNotBegin) {
    test::recorder rec;
    test::engine().console.progress = false;
    varn::varn_percent(test::engine(), 5);
    EXPECT_FALSE(varn::console_line_open(test::engine()));
    varn::varn_percent(test::engine(), 100);
    varn::varn_message(test::engine(), "\n", nullptr);
    varn::varn_message(test::engine(), "\n",
                       nullptr); // a line break of its own, not a percentage's
    varn::varn_percent(test::engine(), 40);
    varn::varn_error(test::engine(), "Out of memory.\n", nullptr);
    test::engine().console.progress = true;
    varn::varn_percent(test::engine(), 7);
    EXPECT_EQ(rec.console(), "\nOut of memory.\n\r7%");
    EXPECT_EQ(rec.percents, (std::vector<std::int32_t>{5, 100, 40, 7}));
}

} // namespace

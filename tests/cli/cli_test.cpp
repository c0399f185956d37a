// The varnpatch command: in-process through run(), and a few runs of the built program.
#include "cli.h"
#include "core/output.h"
#include "run_cli.h"
#include "terminal.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct result {
    int status;
    std::string out;
    std::string err;
};

// Takes ownership of fp: it is closed here, so a caller may read it once and not touch it
// afterwards. For a tmpfile() stream, closing also deletes the file.
std::string slurp(FILE *fp) {
    std::string text = stream_text(fp);
    std::fclose(fp);
    return text;
}

// Runs the command inside the test process, so relative paths resolve against the folder the
// fixture changed to. Both streams are temporary files, read back only after cli::run has
// returned, which means neither is a terminal.
result run(const std::vector<std::string> &args) {
    FILE *out = std::tmpfile();
    FILE *err = std::tmpfile();
    int status = cli::run(args, out, err);
    return {status, slurp(out), slurp(err)};
}

// The same with standard error on a terminal, where the progress is shown.
result run_on_terminal(const std::vector<std::string> &args) {
    // The stream given as standard error belongs to screen, so unlike out it is not closed here.
    // Callers start with SKIP_WITHOUT_TERMINAL(), because a screen that is not ready counts as a
    // failure below.
    test::terminal screen;
    EXPECT_TRUE(screen.ready());
    FILE *out = std::tmpfile();
    int status = cli::run(args, out, screen.file());
    return {status, slurp(out), screen.text()};
}

// Builds a patch by hand: command stream, trailer, then the trailer's length as left-aligned
// decimal padded with spaces to five characters. The trailer "VarnPatch|o|m|" is 14 characters
// long, so the patch ends in "14" and three spaces.
std::string make_patch(const std::string &stream, const std::string &trailer) {
    char field[16];
    std::snprintf(field, sizeof field, "%-5d", static_cast<int>(trailer.size()));
    return stream + trailer + field;
}

mode_t mode_of(const std::string &path) {
    struct stat st {};
    stat(path.c_str(), &st);
    // Keeps the set-id and sticky bits besides the nine permission bits; a mask of 0777 would hide
    // the set-user-ID bit that PermissionBitsFollowTheOriginal looks for.
    return st.st_mode & 07777;
}

// Each test works in a fresh current folder holding the worked example's files.
class CliTest : public testing::Test {
  protected:
    void SetUp() override {
        // The old folder has to be recorded before chdir, since TearDown returns to it. From then
        // on relative names mean files in dir, and the paths data_file gives must not depend on
        // the current folder.
        ASSERT_NE(getcwd(saved_cwd, sizeof saved_cwd), nullptr);
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
        test::write_file("old.bin", test::read_file(test::data_file("old.bin")));
        test::write_file("example.vrn", test::read_file(test::data_file("worked-example.vrn")));
    }
    // Runs before the fixture's members are destroyed, so the process has left the temporary
    // folder by the time dir goes. The current folder belongs to the whole process, and later
    // tests would otherwise inherit it.
    void TearDown() override { ASSERT_EQ(chdir(saved_cwd), 0); }

    std::string expected_new() { return test::read_file(test::data_file("new.bin")); }

    test::temp_dir dir;
    char saved_cwd[4096] = {};
};

TEST_F(CliTest, ApplyWritesTheRecordedNameInTheCurrentFolder) {
    // No output is named, so "new.bin" can only come from the names recorded in the patch. The
    // listing at the end also catches a temporary file left beside the result.
    result r = run({"apply", "old.bin", "example.vrn"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::read_file("new.bin"), expected_new());
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("This Patch was generated from"), std::string::npos);
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"example.vrn", "new.bin", "old.bin"}));
}

TEST_F(CliTest, ApplyToAnOutputPath) {
    ASSERT_EQ(mkdir("sub", 0755), 0);
    result r = run({"apply", "-q", "old.bin", "example.vrn", "-o", "sub/rebuilt"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::read_file("sub/rebuilt"), expected_new());
    EXPECT_EQ(r.err, ""); // quiet: no names, no progress
}

TEST_F(CliTest, ExistingOutputIsReplacedOnlyWithForce) {
    test::write_file("new.bin", "keep me");
    result r = run({"apply", "old.bin", "example.vrn"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("\"new.bin\" already exists (use -f to replace it)"), std::string::npos);
    EXPECT_EQ(test::read_file("new.bin"), "keep me");

    r = run({"apply", "-f", "old.bin", "example.vrn"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::read_file("new.bin"), expected_new());
}

TEST_F(CliTest, OriginalChosenAsOutputIsSafe) {
    // The output exists, being the original itself, so -f is required. The result is right only if
    // the old bytes are read before the file they came from is replaced.
    result r = run({"apply", "-f", "old.bin", "example.vrn", "-o", "old.bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::read_file("old.bin"), expected_new());
}

// A link named as the output stands for the file behind it: that file is replaced (or made)
// and the link stays, as the checks before the run (does it exist, is it a regular file)
// look at that file too.
TEST_F(CliTest, AnOutputGivenAsALinkReplacesTheFileBehindIt) {
    ASSERT_EQ(mkdir("real", 0755), 0);
    test::write_file("real/target", "keep me");
    ASSERT_EQ(symlink("real/target", "link"), 0);
    ASSERT_EQ(symlink("real/made", "dangling"), 0);
    ASSERT_EQ(symlink("looped", "looped"), 0);
    auto is_link = [](const char *path) {
        struct stat st {};
        // lstat describes the link itself; stat would follow it, and S_ISLNK would then never be
        // true.
        return lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
    };

    result r = run({"apply", "old.bin", "example.vrn", "-o", "link"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("\"link\" already exists (use -f to replace it)"), std::string::npos);
    EXPECT_EQ(test::read_file("real/target"), "keep me");

    r = run({"apply", "old.bin", "example.vrn", "-o", "link", "-f"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(is_link("link"));
    EXPECT_EQ(test::read_file("real/target"), expected_new());

    // The file behind this link does not exist yet, so no -f is needed. The looped link further
    // down points at itself and can never be resolved, which gives the failing case.
    r = run({"apply", "old.bin", "example.vrn", "-o", "dangling"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(is_link("dangling"));
    EXPECT_EQ(test::read_file("real/made"), expected_new());

    r = run({"apply", "old.bin", "example.vrn", "-o", "looped"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot write \"looped\""), std::string::npos) << r.err;
    EXPECT_TRUE(is_link("looped"));
    EXPECT_EQ(test::entries("real"), (std::vector<std::string>{"made", "target"}));
}

TEST_F(CliTest, FailedApplyLeavesNothingAndKeepsTheTarget) {
    test::write_file("new.bin", "keep me");
    test::write_file("wrong.bin", "not the original");
    // With -f the existing new.bin is no obstacle, so the failure comes from the contents of
    // wrong.bin. The old target must survive it, so it may only be replaced once rebuilding has
    // succeeded.
    result r = run({"apply", "-f", "wrong.bin", "example.vrn"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("'Old' file is different from the one used to create this patch\n"),
              std::string::npos);
    EXPECT_EQ(test::read_file("new.bin"), "keep me");
    EXPECT_EQ(dir.entries(),
              (std::vector<std::string>{"example.vrn", "new.bin", "old.bin", "wrong.bin"}));
}

TEST_F(CliTest, InvalidPatchGetsTheEngineMessage) {
    test::write_file("bad.vrn", "hello world, no trailer");
    result r = run({"apply", "old.bin", "bad.vrn"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "\"bad.vrn\" is not a valid VarnPatch file (3).\n");
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"bad.vrn", "example.vrn", "old.bin"}));
}

TEST_F(CliTest, PermissionBitsFollowTheOriginal) {
    // 04755 is 0755 plus the set-user-ID bit. The execute bits must reach the rebuilt file and the
    // extra bit must not.
    ASSERT_EQ(chmod("old.bin", 04755), 0);
    result r = run({"apply", "old.bin", "example.vrn"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(mode_of("new.bin"), 0755u); // no set-id bit carried over
}

TEST_F(CliTest, CreateWritesTheModifiedNamePlusVrnHere) {
    SKIP_WITHOUT_TERMINAL();
    test::write_file("new.bin", expected_new());
    result r = run_on_terminal({"create", "old.bin", "new.bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::read_file("new.bin.vrn"),
              test::read_file(test::data_file("worked-example.vrn")));
    EXPECT_EQ(r.out, "");
    // Each percentage starts with a carriage return and so overwrites the one before; the newline
    // after 100% ends that line before the closing message.
    EXPECT_EQ(r.err, "Building indexes...\nLoading files to memory...\nAnalysing...\n"
                     "\r9%\r10%\r98%\r99%\r100%\nWrote 59 bytes to \"new.bin.vrn\".\n");
    EXPECT_EQ(mode_of("new.bin.vrn"), varn::new_file_mode());

    // Standard error that is no terminal gets no percentages, and the last line as well. Every
    // command is a session of its own: nothing of the first create is left to clean.
    r = run({"create", "-f", "old.bin", "new.bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::read_file("new.bin.vrn"),
              test::read_file(test::data_file("worked-example.vrn")));
    EXPECT_EQ(r.err, "Building indexes...\nLoading files to memory...\nAnalysing...\n"
                     "Wrote 59 bytes to \"new.bin.vrn\".\n");

    r = run({"apply", "-q", "old.bin", "new.bin.vrn", "-o", "again.bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::read_file("again.bin"), expected_new());
}

TEST_F(CliTest, CreateRecordsLastComponentsAndWritesWhereAsked) {
    ASSERT_EQ(mkdir("in", 0755), 0);
    ASSERT_EQ(mkdir("out", 0755), 0);
    test::write_file("in/old.bin", test::read_file("old.bin"));
    test::write_file("in/new.bin", expected_new());
    result r = run({"create", "-q", "in/old.bin", "in/new.bin", "-o", "out/p.vrn"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Equality with the same example as in CreateWritesTheModifiedNamePlusVrnHere shows that the
    // folder "in/" is not recorded: names taken as typed would give different bytes.
    EXPECT_EQ(test::read_file("out/p.vrn"), test::read_file(test::data_file("worked-example.vrn")));
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"example.vrn", "in", "old.bin", "out"}));
}

TEST_F(CliTest, CreateReplacesAnExistingPatchOnlyWithForce) {
    test::write_file("new.bin", expected_new());
    test::write_file("new.bin.vrn", "keep me");
    result r = run({"create", "old.bin", "new.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("\"new.bin.vrn\" already exists (use -f to replace it)"),
              std::string::npos);
    EXPECT_EQ(test::read_file("new.bin.vrn"), "keep me");
    r = run({"create", "-fq", "old.bin", "new.bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::read_file("new.bin.vrn"),
              test::read_file(test::data_file("worked-example.vrn")));
}

TEST_F(CliTest, CreateWithNothingInCommonLeavesNoPatch) {
    test::write_file("other.bin", std::string(500, 'q'));
    // This is the default output name. Since -f allows replacing it, its unchanged contents show
    // that a patch which cannot be made never reaches the target.
    test::write_file("other.bin.vrn", "keep me");
    result r = run({"create", "-f", "old.bin", "other.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("These files have nothing much in common.\n"), std::string::npos);
    EXPECT_EQ(r.err.back(), '\n'); // the progress line is ended
    EXPECT_EQ(test::read_file("other.bin.vrn"), "keep me");
    EXPECT_EQ(dir.entries(),
              (std::vector<std::string>{"example.vrn", "old.bin", "other.bin", "other.bin.vrn"}));
}

struct name_case {
    // Becomes the end of the test's name, for which GoogleTest accepts letters, digits and
    // underscores and wants each one unique in the suite.
    const char *label;
    std::string recorded;
    std::string written; // empty: refused
};

// GoogleTest finds this overload by argument-dependent lookup when it prints a parameter;
// otherwise it would dump the object's raw bytes.
void PrintTo(const name_case &c, std::ostream *os) {
    *os << c.label;
}

class RecordedNames : public CliTest, public testing::WithParamInterface<name_case> {};

TEST_P(RecordedNames, AreOnlyNames) {
    std::string stream = test::bytes({0x02, 0x02}) + "hi";
    // The recorded name goes into the trailer untouched, so the cleaning under test happens wholly
    // on the reading side.
    test::write_file("named.vrn", make_patch(stream, "VarnPatch|o|" + GetParam().recorded + "|"));
    result r = run({"apply", "-q", "old.bin", "named.vrn"});
    if (GetParam().written.empty()) {
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("name the output with -o"), std::string::npos) << r.err;
        EXPECT_EQ(dir.entries(), (std::vector<std::string>{"example.vrn", "named.vrn", "old.bin"}));
    } else {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(test::read_file(GetParam().written), "hi");
        // The four are example.vrn, named.vrn, old.bin and the rebuilt file. With "../x" taken as
        // a path, the result would land outside the folder and only three would be counted.
        EXPECT_EQ(dir.entries().size(), 4u);
    }
}

// The expected names follow from keeping what comes after the last slash, then turning each
// control character into an underscore: "../x" gives "x", and the newline and escape in the
// control case give "a_b_". An empty remainder, "." or ".." is refused, so "x/.." fails after the
// cut although the full text is neither.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordedNames,
    testing::Values(name_case{"parent", "../x", "x"}, name_case{"absolute", "/abs/x", "x"},
                    name_case{"control", "a\nb\x1b", "a_b_"}, name_case{"empty", "", ""},
                    name_case{"dot", ".", ""}, name_case{"dotdot", "..", ""},
                    name_case{"trailing_slash", "dir/", ""},
                    name_case{"parent_after_cut", "x/..", ""}, name_case{"slash_only", "/", ""},
                    name_case{"deep_parent", "../../../../x", "x"},
                    name_case{"delete_character", "a\x7f", "a_"}),
    [](const testing::TestParamInfo<name_case> &info) { return std::string(info.param.label); });

// Names recorded in a patch reach the terminal only as text: a patch whose names carry
// escape sequences must not retitle the window or clear the screen.
TEST_F(CliTest, RecordedNamesCannotDriveTheTerminal) {
    std::string stream = test::bytes({0x02, 0x02}) + "hi";
    // A hex escape in a string literal takes in every hex digit that follows. Here the characters
    // ], o and [ end the escapes; a letter from a to f in their place would be swallowed.
    test::write_file("esc.vrn", make_patch(stream, "VarnPatch|\x1b]0;t\x07o|\x1b[2Jn|"));
    for (const auto &args : {std::vector<std::string>{"apply", "old.bin", "esc.vrn", "-o", "out"},
                             std::vector<std::string>{"info", "esc.vrn"}}) {
        result r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        // apply prints the names on standard error and info on standard output, so both are
        // searched together.
        std::string shown = r.out + r.err;
        EXPECT_EQ(shown.find('\x1b'), std::string::npos) << shown;
        EXPECT_EQ(shown.find('\x07'), std::string::npos) << shown;
        // Each control byte is expected as four visible characters, such as a backslash followed
        // by x1B, with upper-case digits.
        EXPECT_NE(shown.find("\\x1B]0;t\\x07o"), std::string::npos) << shown;
        EXPECT_NE(shown.find("\\x1B[2Jn"), std::string::npos) << shown;
    }
    EXPECT_EQ(test::read_file("out"), "hi");
}

TEST_F(CliTest, NamesOnTheCommandLineCannotDriveTheTerminal) {
    for (const auto &args : {std::vector<std::string>{"apply", "x\x1b]0;t\x07", "example.vrn"},
                             std::vector<std::string>{"x\x1b]0;t\x07"}}) {
        result r = run(args);
        // The two runs fail differently: a missing input gives 1 and an unknown command 2, as
        // other tests here pin down.
        EXPECT_NE(r.status, 0);
        EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("x\\x1B]0;t\\x07"), std::string::npos) << r.err;
    }
}

TEST_F(CliTest, InfoDescribesThePatch) {
    result r = run({"info", "example.vrn"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Format: plain\n"
                     "Original name:      old.bin\n"
                     "Modified name:      new.bin\n"
                     "Original length:    1000 bytes\n"
                     "Command stream:     23 bytes\n"
                     "Match commands:     2, copying 332 bytes\n"
                     "Addition commands:  2, carrying 8 bytes\n"
                     "Rebuilt file:       340 bytes\n");
    EXPECT_EQ(r.err, "");
}

// Found damaged part-way, after some progress: the message takes a line of its own, and no
// empty line follows it.
TEST_F(CliTest, DamageFoundAfterProgressIsReportedOnItsOwnLine) {
    SKIP_WITHOUT_TERMINAL();
    // Replaces the fixture's 1000-byte original with its first 300 bytes, so that a command in the
    // patch reaches beyond the end.
    test::write_file("old.bin", test::read_file(test::data_file("old.bin")).substr(0, 300));
    test::write_file("p.vrn", test::read_file(test::data_file("trailer-without-length.vrn")));
    result r = run_on_terminal({"apply", "old.bin", "p.vrn", "-o", "out.bin"});
    EXPECT_EQ(r.status, 1);
    const std::string message =
        "\"p.vrn\" is damaged: a command runs past the end of the patch or of the original.\n";
    // Has to stop the test: the subtractions below are unsigned and would wrap around for shorter
    // text, and before.back() needs at least one character.
    ASSERT_GT(r.err.size(), message.size());
    EXPECT_EQ(r.err.substr(r.err.size() - message.size()), message);
    std::string before = r.err.substr(0, r.err.size() - message.size());
    EXPECT_NE(before.rfind('\r'), std::string::npos) << "no progress before the damage";
    EXPECT_EQ(before.back(), '\n') << r.err;
    EXPECT_FALSE(test::file_exists("out.bin"));
}

TEST_F(CliTest, InfoOfADamagedPatchFails) {
    // The stream holds three bytes of text, fewer than its command needs. As standard output must
    // stay empty, info may print nothing until the whole stream has been examined.
    test::write_file("cut.vrn", make_patch(test::bytes({0x02, 0x09}) + "abc", "VarnPatch|o|m|"));
    result r = run({"info", "cut.vrn"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "\"cut.vrn\" is damaged: a command runs past the end of the patch or of "
                     "the original.\n");
}

struct bad_input_case {
    const char *label;
    std::vector<std::string> args;
    std::string message;
};

void PrintTo(const bad_input_case &c, std::ostream *os) {
    *os << c.label;
}

class BadInputs : public CliTest, public testing::WithParamInterface<bad_input_case> {};

TEST_P(BadInputs, FailWithAMessageAndNoOutput) {
    // Made for each case, including those that never name it, so that a single expected listing
    // serves all. The listing then shows that a failed run adds no file.
    ASSERT_EQ(mkdir("folder", 0755), 0);
    result r = run(GetParam().args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"example.vrn", "folder", "old.bin"}));
}

// Each row has just one thing wrong. In create_folder_as_patch, for instance, old.bin serves as
// both original and modified file, which leaves the folder given to -o as the only cause.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadInputs,
    testing::Values(
        bad_input_case{"missing_original",
                       {"apply", "nope.bin", "example.vrn"},
                       "varnpatch: cannot open \"nope.bin\": No such file or directory"},
        bad_input_case{"missing_patch",
                       {"apply", "old.bin", "nope.vrn"},
                       "varnpatch: cannot open \"nope.vrn\": No such file or directory"},
        bad_input_case{"folder_as_patch",
                       {"apply", "old.bin", "folder"},
                       "varnpatch: \"folder\" is a folder, not a file"},
        bad_input_case{"folder_as_output",
                       {"apply", "old.bin", "example.vrn", "-o", "folder"},
                       "varnpatch: \"folder\" is a folder; name a file to write with -o"},
        bad_input_case{"missing_output_folder",
                       {"apply", "old.bin", "example.vrn", "-o", "no/such/out"},
                       "varnpatch: cannot write \"no/such/out\": No such file or directory"},
        bad_input_case{"info_missing", {"info", "nope.vrn"}, "cannot open \"nope.vrn\""},
        bad_input_case{"create_missing_original",
                       {"create", "nope.bin", "old.bin", "-o", "p.vrn"},
                       "varnpatch: cannot open \"nope.bin\": No such file or directory"},
        bad_input_case{"create_folder_as_modified",
                       {"create", "old.bin", "folder", "-o", "p.vrn"},
                       "varnpatch: \"folder\" is a folder, not a file"},
        bad_input_case{"create_folder_as_patch",
                       {"create", "old.bin", "old.bin", "-o", "folder"},
                       "varnpatch: \"folder\" is a folder; name a file to write with -o"}),
    [](const testing::TestParamInfo<bad_input_case> &info) {
        return std::string(info.param.label);
    });

TEST_F(CliTest, UnwritableOutputFolderFails) {
    if (geteuid() == 0) {
        GTEST_SKIP() << "permission bits do not stop root";
    }
    // 0500 lets the owner list and enter the folder but not create files in it.
    ASSERT_EQ(mkdir("locked", 0500), 0);
    result r = run({"apply", "old.bin", "example.vrn", "-o", "locked/out"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot write \"locked/out\": Permission denied"), std::string::npos);
}

// Status 2 rather than 1 shows that the command line was refused before an input was opened: a
// missing file would give 1. The names used here therefore need not exist, and no fixture is
// required.
TEST(CliUsage, WrongCommandLinesExitWith2) {
    // The first element has to spell out its type: the braced list's element type is deduced from
    // it, and the plain braced entries then convert to it.
    for (const std::vector<std::string> &args : {std::vector<std::string>{},
                                                 {"frobnicate"},
                                                 {"apply", "only-one"},
                                                 {"create", "only-one"},
                                                 {"create", "a", "b", "c", "d"},
                                                 {"apply", "a", "b", "c", "d"},
                                                 {"check", "a", "b", "c"},
                                                 {"check", "a"},
                                                 {"info"},
                                                 {"apply", "a", "b", "-o"},
                                                 {"apply", "a", "b", "-x"},
                                                 {"info", "a", "--bogus"},
                                                 {"info", "a", "-o", "x"},
                                                 {"info", "a", "-f"},
                                                 {"create", "a", "b", "-T"},
                                                 {"create", "a", "b", "--threads"},
                                                 {"create", "a", "b", "--threads", "many"},
                                                 {"create", "a", "b", "--threads=-1"},
                                                 {"create", "a", "b", "--threads="},
                                                 {"apply", "a", "b", "-T4x"},
                                                 {"apply", "a", "b", "-T", "+4"},
                                                 {"apply", "a", "b", "-T", "99999999999"},
                                                 {"apply", "-", "b"},
                                                 {"create", "-", "b"},
                                                 {"create", "a", "-"}}) {
        result r = run(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("Try 'varnpatch --help'"), std::string::npos);
    }
}

TEST(CliUsage, HelpAndVersionGoToStandardOutput) {
    result help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("varnpatch apply  ORIGINAL PATCH [OUTPUT] [-f] [-q]"),
              std::string::npos);
    EXPECT_NE(help.out.find("Exit status"), std::string::npos);
    EXPECT_EQ(help.err, "");
    result version = run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("varnpatch ") + VARN_VERSION + "\n");
    EXPECT_EQ(run({"-V"}).out, version.out);
}

// What info, --help and --version print is all they do: standard output lost is a failure.
TEST(CliUsage, StandardOutputThatCannotBeWrittenFailsTheRun) {
    for (const std::vector<std::string> &args : {std::vector<std::string>{"--help"},
                                                 {"--version"},
                                                 {"info", test::data_file("worked-example.vrn")}}) {
        // On Linux /dev/full opens normally, but every write to it fails with ENOSPC. stdio may
        // hold the text back in its buffer, so cli::run has to flush and check before it returns;
        // the fclose below comes too late to influence status.
        FILE *full = std::fopen("/dev/full", "w");
        ASSERT_NE(full, nullptr);
        FILE *err = std::tmpfile();
        int status = cli::run(args, full, err);
        std::fclose(full);
        EXPECT_EQ(status, 1) << args[0];
        EXPECT_NE(slurp(err).find("varnpatch: cannot write to standard output: No space left"),
                  std::string::npos)
            << args[0];
    }
}

// The built program, run as a user runs it.
int run_program(const std::string &command_line) {
    // std::system goes through the shell, which is what makes the redirections in command_line
    // work, and returns a wait status instead of the exit code: on Linux, exit code 2 arrives as
    // 512. Anything but a normal exit gives -1, a value no test here expects.
    int status = std::system((std::string(VARNPATCH_BIN) + " " + command_line).c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(CliTest, ProgramEndToEnd) {
    EXPECT_EQ(run_program("apply old.bin example.vrn -o out.bin 2>err.txt"), 0);
    EXPECT_EQ(test::read_file("out.bin"), expected_new());
    // A file gets no progress line: the messages, then what was written and, as the patch is
    // a plain one, that nothing checked it.
    const std::string log = test::read_file("err.txt");
    EXPECT_EQ(log.find('\r'), std::string::npos) << log;
    EXPECT_NE(log.find("This Patch was generated from"), std::string::npos) << log;
    EXPECT_NE(log.find("\n\nWrote 340 bytes to \"out.bin\".\nvarnpatch: a plain patch carries no "
                       "checksum, so the rebuilt file is not checked\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.back(), '\n');
    EXPECT_EQ(run_program("info example.vrn >info.txt"), 0);
    EXPECT_NE(test::read_file("info.txt").find("Rebuilt file:       340 bytes"), std::string::npos);
    EXPECT_EQ(run_program("apply old.bin 2>/dev/null"), 2);
    // Depends on the first step: out.bin is there by now, and without -f that is an error with
    // status 1. One operand too few, just above, is a usage error with status 2.
    EXPECT_EQ(run_program("apply old.bin example.vrn -o out.bin 2>/dev/null"), 1);
    EXPECT_EQ(run_program("--help >/dev/null"), 0);
    EXPECT_EQ(run_program("create -q old.bin old.bin -o again.vrn"), 0);
    // test::bytes can hold the zero byte, where a string made from a plain literal would end
    // early.
    EXPECT_EQ(test::read_file("again.vrn").substr(0, 3), test::bytes({0x13, 0x00, 0xE8}));
}

// The built program's threads (scanning segments side by side for an original up to 16 MiB,
// marking positions ahead of the scan for a longer one) run on the stacks the program gives
// them, and the patch rebuilds the modified file.
TEST_F(CliTest, ProgramThreadsHaveTheStacksTheyNeed) {
    for (std::uint32_t mib : {3u, 17u}) {
        std::mt19937 rng(mib);
        std::string original(std::size_t{mib} << 20, '\0');
        for (char &c : original) {
            c = static_cast<char>(rng());
        }
        std::string modified = original;
        // Steps by 1000 to 3999 bytes, leaving unchanged stretches between the altered bytes for
        // the patch to copy.
        for (std::size_t i = 1000; i < modified.size(); i += 1000 + rng() % 3000) {
            modified[i] = static_cast<char>(modified[i] ^ 0x5A);
        }
        test::write_file("big.old", original);
        test::write_file("big.new", modified);
        // The second round finds the first round's files in place, hence -f on both commands.
        // ASSERT stops here because there is nothing to compare once a step fails.
        ASSERT_EQ(run_program("create -q -f big.old big.new -o big.vrn"), 0) << mib << " MiB";
        ASSERT_EQ(run_program("apply -q -f big.old big.vrn -o big.out"), 0) << mib << " MiB";
        // Compared with == inside EXPECT_TRUE, as EXPECT_EQ would print megabytes of binary data
        // on a mismatch.
        EXPECT_TRUE(test::read_file("big.out") == modified) << mib << " MiB";
    }
}

// Started with its standard descriptors closed, the program must not let its output file take
// their place: the progress and messages would be written into the patch or the rebuilt file.
TEST_F(CliTest, ProgramStartedWithoutStandardDescriptorsWritesOnlyItsOutput) {
    // The shell closes descriptors 0, 1 and 2, and open() hands out the lowest free number, so the
    // files opened first would become the standard streams. Without -q there are messages that
    // could end up in them.
    EXPECT_EQ(run_program("apply old.bin example.vrn -o out.bin <&- >&- 2>&-"), 0);
    EXPECT_EQ(test::read_file("out.bin"), expected_new());
    EXPECT_EQ(run_program("create old.bin out.bin -o again.vrn <&- >&- 2>&-"), 0);
    // The new patch is checked by applying it in-process with proper streams: messages mixed into
    // again.vrn would spoil the result.
    result r = run({"apply", "old.bin", "again.vrn", "-o", "again.bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::read_file("again.bin"), expected_new());
}

} // namespace

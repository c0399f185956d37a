// Folder patches through the command line: create, apply into a new folder and in place,
// info and its list, the refusals, and in-place runs killed at many points and run again.
#include "folder_support.h"
#include "run_cli.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace folder_test;

// The tests here run the command-line program on whole folders and compare the trees it leaves
// with trees described in memory. The fixture writes a small old and new tree into a fresh folder
// and makes that the current one, so the tests and the refusal cases built on it can use short
// relative names. The current folder belongs to the whole process, so it is saved first and
// restored afterwards. The kill test stands apart: it builds larger trees and starts the program
// through its own fork and wait helpers, because it needs the process id while the program is
// still running.
class FolderCli : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(getcwd(saved_cwd, sizeof saved_cwd), nullptr);
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
        mkdir("old", 0755);
        mkdir("new", 0755);
        build("old", old_tree());
        build("new", new_tree());
    }
    // This runs before `dir` is destroyed, so the process is no longer standing in the temporary
    // folder when the next test asks for its current one.
    void TearDown() override { ASSERT_EQ(chdir(saved_cwd), 0); }

    // Together with new_tree() this fixes the totals that the info test expects. `lib` and
    // `readme` stay the same, which gives 2 unchanged; changing an entry in either tree means
    // changing those numbers too.
    static tree old_tree() {
        return {{"lib", folder()},
                {"lib/app.so", file(noise(100000, 1), 0755)},
                {"lib/old.so", file(noise(20000, 2))},
                {"readme", file("read me\n")},
                {"run.sh", file("#!/bin/sh\n")}};
    }
    // `lib/new.so` has the bytes of `lib/old.so` under another path, so it counts as renamed while
    // the old path counts as removed. `run.sh` differs in its mode alone and still counts as
    // changed, beside `lib/app.so`.
    static tree new_tree() {
        std::string app = noise(100000, 1);
        // Flipping a bit makes the byte differ whatever value it had, and the length stays at
        // 100000.
        app[500] ^= 1;
        return {{"lib", folder()},
                {"lib/app.so", file(app, 0755)},
                {"lib/new.so", file(noise(20000, 2))},
                {"lib/link", link("app.so")},
                {"readme", file("read me\n")},
                {"run.sh", file("#!/bin/sh\n", 0755)},
                {"added", file("added\n")}};
    }

    test::temp_dir dir;
    char saved_cwd[4096] = {};
};

TEST_F(FolderCli, CreatesAppliesAndDescribes) {
    cli_result made = run_cli({"create", "-q", "old", "new"});
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.err, "");
    // The length 8 is given on both sides, so just the signature is compared and a shorter file
    // fails.
    ASSERT_EQ(test::read_file("new.vrn").compare(0, 8, std::string("\x89VRNF\r\n\x1a", 8)), 0);

    // This has to come before the in-place run below, which turns `old` into the new tree and
    // leaves no old tree to apply to.
    cli_result applied = run_cli({"apply", "-q", "old", "new.vrn", "-o", "out"});
    ASSERT_EQ(applied.status, 0) << applied.err;
    EXPECT_EQ(show(read_tree("out")), show(new_tree()));

    cli_result info = run_cli({"info", "new.vrn", "--list"});
    ASSERT_EQ(info.status, 0) << info.err;
    // The 6 listed paths are 2 changed, 1 renamed, 2 added and 1 removed. Each line is searched
    // for on its own, so their order is not held.
    for (const char *line :
         {"Format: folder\n", "Unchanged:          2\n", "Changed:            2\n",
          "Renamed:            1\n", "Added:              2\n", "Removed:            1\n",
          "changed   f 0755 lib/app.so\n", "renamed   f 0644 lib/new.so\n",
          "removed   f 0000 lib/old.so\n", "added     l 0000 lib/link -> app.so\n",
          "Paths listed:       6, and 2 unchanged left out\n"}) {
        EXPECT_NE(info.out.find(line), std::string::npos) << line << info.out;
    }
    // What stays as it is is counted, not listed.
    EXPECT_EQ(info.out.find(" readme\n"), std::string::npos) << info.out;

    cli_result in_place = run_cli({"apply", "-q", "--in-place", "old", "new.vrn"});
    ASSERT_EQ(in_place.status, 0) << in_place.err;
    EXPECT_EQ(show(read_tree("old")), show(new_tree()));
    // `old` now holds the new tree, so a second run must succeed and say there is nothing to do.
    // It is run without -q because that message is looked for on standard error.
    cli_result again = run_cli({"apply", "--in-place", "old", "new.vrn"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.err.find("\"old\" is already up to date."), std::string::npos) << again.err;
}

// As for files, a third operand names the output: the patch of create, the new folder of
// apply. Every line info shows, the list's too, is a key, ": " and a value.
TEST_F(FolderCli, ThirdOperandsNameTheOutputsAndInfoRowsAreKeyed) {
    cli_result made = run_cli({"create", "-q", "old", "new", "third.vrn"});
    ASSERT_EQ(made.status, 0) << made.err;
    cli_result applied = run_cli({"apply", "-q", "old", "third.vrn", "out"});
    ASSERT_EQ(applied.status, 0) << applied.err;
    EXPECT_EQ(show(read_tree("out")), show(new_tree()));

    cli_result info = run_cli({"info", "third.vrn", "--list"});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("Path:               added     l 0000 lib/link -> app.so\n"),
              std::string::npos)
        << info.out;
    std::size_t start = 0;
    while (start < info.out.size()) {
        std::size_t end = info.out.find('\n', start);
        // The assertion also ends the loop: with no line end found, `end + 1` would wrap to 0 and
        // the walk would start again from the top.
        ASSERT_NE(end, std::string::npos) << info.out;
        const std::string line = info.out.substr(start, end - start);
        const std::size_t colon = line.find(": ");
        // An empty line fails here as well, having no ": ", and so does a line that starts with
        // it, since its key would be empty.
        EXPECT_TRUE(colon != std::string::npos && colon > 0) << line;
        start = end + 1;
    }
}

// A folder create takes --memory, as a file's does: the files' embedded patch is made within
// it, with the sparse index under a budget this small.
TEST_F(FolderCli, CreateUnderAMemoryBudgetApplies) {
    cli_result made = run_cli({"create", "-q", "--memory", "1", "old", "new", "p.vrn"});
    ASSERT_EQ(made.status, 0) << made.err;
    cli_result applied = run_cli({"apply", "-q", "old", "p.vrn", "out"});
    ASSERT_EQ(applied.status, 0) << applied.err;
    EXPECT_EQ(show(read_tree("out")), show(new_tree()));
}

// Status 2 goes with options or operands given wrongly, status 1 with inputs or outputs that do
// not fit the request. `says` is a fragment looked for anywhere in the message, not the whole
// text.
struct refusal_case {
    const char *label;
    std::vector<std::string> args;
    int status;
    const char *says;
};

// GoogleTest finds this by argument-dependent lookup and shows the label for a failing case
// instead of the bytes of the struct.
void PrintTo(const refusal_case &c, std::ostream *os) {
    *os << c.label;
}

// WithParamInterface adds GetParam() without bringing in a second testing::Test base beside the
// one FolderCli has.
class FolderCliRefusal : public FolderCli, public testing::WithParamInterface<refusal_case> {};

// Each wrong use is refused with its reason, and writes nothing.
TEST_P(FolderCliRefusal, SaysWhyAndWritesNothing) {
    ASSERT_EQ(run_cli({"create", "-q", "old", "new", "-o", "p.vrn"}).status, 0);
    test::write_file("file", "a file\n");
    // Taken after `p.vrn` and `file` are made, so these do not count as output. It covers the
    // whole current folder, so damage to an input shows as well as a new file.
    const tree before = read_tree(".");
    cli_result got = run_cli(GetParam().args);
    EXPECT_EQ(got.status, GetParam().status) << got.err;
    EXPECT_NE(got.err.find(GetParam().says), std::string::npos) << got.err;
    EXPECT_EQ(show(read_tree(".")), show(before));
}

// `file` holds plain text and is no patch of either kind, so the rows that pass it as one expect
// the refusal to speak of the folder or the option instead. `new` already equals the result of the
// patch and is still refused as a target, because it is not empty. The labels become test names,
// so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Uses, FolderCliRefusal,
    testing::Values(
        refusal_case{"no_output", {"apply", "old", "p.vrn"}, 2, "needs -o NEW_DIR, or --in-place"},
        refusal_case{"both", {"apply", "--in-place", "old", "p.vrn", "-o", "x"}, 2, "takes no -o"},
        refusal_case{
            "to_standard_output", {"apply", "old", "p.vrn", "-o", "-"}, 2, "standard output"},
        refusal_case{"in_place_on_a_file",
                     {"apply", "--in-place", "file", "p.vrn"},
                     2,
                     "ORIGINAL must be one"},
        refusal_case{"folder_patch_on_a_file",
                     {"apply", "file", "p.vrn", "-o", "x"},
                     1,
                     "is a folder patch: it applies to a folder"},
        refusal_case{"file_patch_on_a_folder",
                     {"apply", "old", "file", "-o", "x"},
                     1,
                     "\"old\" is a folder"},
        refusal_case{"folder_and_file", {"create", "old", "file"}, 1, "is a folder, not a file"},
        refusal_case{"into_a_full_folder",
                     {"apply", "old", "p.vrn", "-o", "new"},
                     1,
                     "is not an empty folder"},
        refusal_case{"list_of_a_file_patch",
                     {"info", "--list", "file"},
                     2,
                     "--list lists the paths of a folder patch only"},
        refusal_case{"in_place_with_create",
                     {"create", "--in-place", "old", "new"},
                     2,
                     "--in-place is an option of apply only"},
        refusal_case{"in_place_with_check",
                     {"check", "--in-place", "old", "p.vrn"},
                     2,
                     "--in-place is an option of apply only"},
        refusal_case{"list_with_apply",
                     {"apply", "--list", "old", "p.vrn", "-o", "x"},
                     2,
                     "--list is an option of info only"},
        refusal_case{"output_twice",
                     {"apply", "old", "p.vrn", "x", "-o", "y"},
                     2,
                     "the output is given twice"},
        refusal_case{"in_place_with_a_third_operand",
                     {"apply", "--in-place", "old", "p.vrn", "x"},
                     2,
                     "takes no -o"}),
    [](const testing::TestParamInfo<refusal_case> &info) { return std::string(info.param.label); });

// A changed old file is named, the run fails with 1, and nothing is written.
TEST_F(FolderCli, ADifferentOldFileIsNamed) {
    ASSERT_EQ(run_cli({"create", "-q", "old", "new", "-o", "p.vrn"}).status, 0);
    // The file is changed after the patch is made, so the patch still describes the former bytes.
    test::write_file("old/lib/app.so", "not the one\n");
    const tree before = read_tree("old");
    // Both forms can share one tree because neither may write to it. For the in-place form, an
    // equal tree also shows that no other file was updated before the mismatch was reported.
    for (std::vector<std::string> args :
         {std::vector<std::string>{"apply", "old", "p.vrn", "-o", "out"},
          std::vector<std::string>{"apply", "--in-place", "old", "p.vrn"}}) {
        cli_result got = run_cli(args);
        EXPECT_EQ(got.status, 1);
        EXPECT_NE(got.err.find("'lib/app.so' is different from the one used to create this patch"),
                  std::string::npos)
            << got.err;
        EXPECT_EQ(read_tree("old"), before);
        EXPECT_FALSE(test::file_exists("out"));
    }
}

// --- Killed in place -------------------------------------------------------------------------

tree big_old() {
    // With 150 files to change, 150 to remove and one of 3 MB, an in-place run has many separate
    // steps at which a kill can land.
    tree t{{"a", folder()}, {"b", folder()}, {"gone", folder()}};
    for (int i = 0; i < 150; ++i) {
        t["a/f" + std::to_string(i)] = file(noise(40000, 100 + static_cast<unsigned>(i)));
        t["gone/g" + std::to_string(i)] = file("gone " + std::to_string(i) + "\n");
    }
    t["b/large"] = file(noise(3000000, 7));
    return t;
}

tree big_new() {
    tree t = big_old();
    for (int i = 0; i < 150; ++i) {
        std::string &bytes = t["a/f" + std::to_string(i)].bytes;
        // The highest position is 149 * 100 = 14900, well within the 40000 bytes. With the 8 bytes
        // appended next, each file is changed both inside and in length, to 40008.
        bytes[static_cast<std::size_t>(i) * 100] ^= 0x11;
        bytes += "appended";
        t.erase("gone/g" + std::to_string(i));
    }
    // The folder goes as well as its files, so the run has to remove a folder that it has emptied.
    t.erase("gone");
    // Five bytes replace five, so the large file changes without changing its length.
    t["b/large"].bytes.replace(1000000, 5, "XXXXX");
    t["c"] = folder();
    t["c/new"] = file("new file\n");
    t["c/link"] = link("../b/large");
    return t;
}

// Returns while the program is still running, so the caller can kill it; each call needs a
// finish() to collect the child.
pid_t start(const std::vector<std::string> &args) {
    pid_t pid = fork();
    if (pid == 0) {
        // The pointers borrow from `args`, which lives on in the child until execv replaces it.
        // The casts only satisfy the signature of execv, which does not change the strings.
        std::vector<char *> argv{const_cast<char *>(VARNPATCH_BIN)};
        for (const std::string &a : args) {
            argv.push_back(const_cast<char *>(a.c_str()));
        }
        argv.push_back(nullptr);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        execv(VARNPATCH_BIN, argv.data());
        // Reached only when execv fails. _exit keeps the child from going on with the tests or
        // flushing output buffers copied from the parent.
        _exit(127);
    }
    return pid;
}

// Gives the raw wait status, not the exit code: 0 means a normal exit with 0, while an exit with 1
// reads as 256. Callers compare it with 0 or pass it to WIFSIGNALED.
int finish(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

// Killed at many points of an in-place apply, every file and link is wholly old or wholly new
// (a folder is there or not); the
// same command run again gives the exact new tree and leaves no temporary file.
TEST(FolderKill, InPlaceKilledAnywhereIsFinishedByTheNextRun) {
    test::temp_dir dir;
    const tree old_t = big_old(), new_t = big_new();
    std::string old_dir = dir.file("old"), new_dir = dir.file("new"), patch = dir.file("p.vrn");
    mkdir(old_dir.c_str(), 0755);
    mkdir(new_dir.c_str(), 0755);
    build(old_dir, old_t);
    build(new_dir, new_t);
    ASSERT_EQ(finish(start({"create", "-q", old_dir, new_dir, "-o", patch})), 0);
    // How long a whole run takes here, to spread the kills over it.
    std::string work = dir.file("work");
    auto copy = [&] {
        // The old copy must go first: with `work` still there, cp would put the tree inside it as
        // a subfolder. The -a keeps modes and links, which the comparisons depend on.
        ASSERT_EQ(std::system(
                      ("rm -rf '" + work + "' && cp -a '" + old_dir + "' '" + work + "'").c_str()),
                  0);
    };
    copy();
    auto began = std::chrono::steady_clock::now();
    ASSERT_EQ(finish(start({"apply", "-q", "--in-place", work, patch})), 0);
    auto whole = std::chrono::steady_clock::now() - began;
    ASSERT_EQ(show(read_tree(work)), show(new_t));
    const int points = 24;
    int interrupted = 0;
    for (int k = 0; k < points; ++k) {
        copy();
        pid_t pid = start({"apply", "-q", "--in-place", work, patch});
        // The kills are evenly spaced from the very start to 23/24 of the measured time. If a
        // whole run takes 240 ms, they come at 0, 10, 20 and so on up to 230 ms.
        std::this_thread::sleep_for(whole * k / points);
        // SIGKILL cannot be caught, so the program gets no chance to tidy up. If it has already
        // ended, the id still belongs to it until finish() waits, and the status then shows a
        // normal exit.
        kill(pid, SIGKILL);
        int status = finish(pid);
        interrupted += WIFSIGNALED(status);
        for (const auto &[path, n] : read_tree(work)) {
            // A match at position 0 means the name stands at the top of the tree, so a temporary
            // file left in a subfolder is not skipped and fails the check below.
            if (path.rfind(".varnpatch-", 0) == 0) {
                continue; // the staging folder
            }
            auto o = old_t.find(path), w = new_t.find(path);
            if (n.kind == 'd') {
                EXPECT_TRUE((o != old_t.end() && o->second.kind == 'd') ||
                            (w != new_t.end() && w->second.kind == 'd'))
                    << "killed at " << k << ": " << path;
                continue;
            }
            // A half-made file matches neither side: `a/f3` with byte 300 changed but "appended"
            // missing would fail. Paths that are absent are not seen by this loop; the comparison
            // after the next run covers them.
            bool is_old = o != old_t.end() && o->second == n;
            bool is_new = w != new_t.end() && w->second == n;
            EXPECT_TRUE(is_old || is_new) << "killed at " << k << ": " << path;
        }
        ASSERT_EQ(finish(start({"apply", "-q", "--in-place", work, patch})), 0) << k;
        // Nothing is skipped in this comparison, so a staging folder left behind would make it
        // fail.
        EXPECT_EQ(show(read_tree(work)), show(new_t)) << k;
    }
    // At least one kill must have hit a running program, or the loop would have looked at finished
    // runs only.
    EXPECT_GT(interrupted, 0);
}

} // namespace

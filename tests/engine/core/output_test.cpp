// Atomic outputs: the target changes only on commit, and nothing is left beside it.
#include "core/output.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Writes files through a pending_output in a temporary folder and checks the target's content and
// the folder's listing around commit and discard. In each test that gets a stream, the test closes
// it itself before the output is committed or discarded. A failed open shows as a null stream, a
// refused commit as a returned error number. The mask here drops the file type bits, so that the
// result compares directly with the mode given to pending_open.
mode_t mode_of(const std::string &path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

TEST(PendingOutput, CommitPutsTheFileInPlaceWithItsMode) {
    test::temp_dir dir;
    varn::pending_output out;
    FILE *fp = varn::pending_open(out, dir.file("result"), 0750);
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{}); // nothing visible while it is written
    std::fputs("content", fp);
    // Closing flushes the text from the stdio buffer; a commit before it could put an empty file
    // in place.
    std::fclose(fp);
    EXPECT_EQ(varn::pending_commit(out, false), 0);
    EXPECT_EQ(test::read_file(dir.file("result")), "content");
    // The execute bits in 0750 tell this mode from what a plain fopen gives, which starts from
    // 0666.
    EXPECT_EQ(mode_of(dir.file("result")), 0750u);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"result"});
}

TEST(PendingOutput, DiscardLeavesAnExistingTargetUntouched) {
    test::temp_dir dir;
    test::write_file(dir.file("result"), "precious");
    varn::pending_output out;
    FILE *fp = varn::pending_open(out, dir.file("result"), 0644);
    ASSERT_NE(fp, nullptr);
    std::fputs("half-written", fp);
    std::fclose(fp);
    varn::pending_discard(out);
    // A second discard of the same output must do no harm.
    varn::pending_discard(out);
    EXPECT_EQ(test::read_file(dir.file("result")), "precious");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"result"});
}

TEST(PendingOutput, ReplacesOnlyWhenAsked) {
    test::temp_dir dir;
    for (bool replace : {false, true}) {
        // Written afresh in each pass, so that neither pass depends on the result of the other.
        test::write_file(dir.file("result"), "old");
        varn::pending_output out;
        FILE *fp = varn::pending_open(out, dir.file("result"), 0644);
        ASSERT_NE(fp, nullptr);
        std::fputs("new", fp);
        std::fclose(fp);
        EXPECT_EQ(varn::pending_commit(out, replace), replace ? 0 : EEXIST);
        EXPECT_EQ(test::read_file(dir.file("result")), replace ? "new" : "old");
        // Checked while the output still exists, so a refused commit has to clean up by itself and
        // not leave it to the destructor.
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"result"});
    }
}

TEST(PendingOutput, InputChosenAsOutputIsReadWhileTheNewFileIsWritten) {
    test::temp_dir dir;
    test::write_file(dir.file("same"), "input bytes");
    FILE *in = std::fopen(dir.file("same").c_str(), "rb");
    varn::pending_output out;
    FILE *fp = varn::pending_open(out, dir.file("same"), 0644);
    ASSERT_NE(fp, nullptr);
    char buf[32] = {};
    // "input bytes" is 11 bytes long; had the open truncated the target, this would read 0.
    ASSERT_EQ(std::fread(buf, 1, 11, in), 11u); // the input was not emptied
    std::fprintf(fp, "[%s]", buf);
    std::fclose(fp);
    std::fclose(in);
    EXPECT_EQ(varn::pending_commit(out, true), 0);
    EXPECT_EQ(test::read_file(dir.file("same")), "[input bytes]");
}

TEST(PendingOutput, UnwritableFolderFailsAtOnce) {
    test::temp_dir dir;
    varn::pending_output out;
    EXPECT_EQ(varn::pending_open(out, dir.file("missing/result"), 0644), nullptr);
    EXPECT_EQ(errno, ENOENT);
    // Nobody can create a file here, root included, so this case holds where the permission case
    // below is skipped.
    EXPECT_EQ(varn::pending_open(out, "/proc/varn-test-output", 0644), nullptr);
    if (geteuid() != 0) { // permission bits do not stop root
        ASSERT_EQ(mkdir(dir.file("locked").c_str(), 0500), 0);
        EXPECT_EQ(varn::pending_open(out, dir.file("locked/result"), 0644), nullptr);
        EXPECT_EQ(errno, EACCES);
    }
}

} // namespace

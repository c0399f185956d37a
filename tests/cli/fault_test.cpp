// Faults around the command line's apply: full disks, short originals, files too large for the
// format, unwritable folders, a kill in mid-run. Each ends in exit status 1 with one clear
// message, no output, and a file that stood at the target untouched.
#include "cli.h"
#include "run_cli.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A patch that copies `count` ranges of `each` bytes in turn from an original of
// count * each bytes, naming that length.
std::string copy_ranges_patch(std::uint32_t count, std::uint32_t each) {
    std::string stream;
    for (std::uint32_t i = 0; i < count; ++i) {
        stream += "\x01" + test::le(i * each, 4) + test::le(each, 4);
    }
    return test::make_patch(stream,
                            "VarnPatch|old.bin|new.bin|" + std::to_string(count * each) + "|");
}

std::string pattern(std::size_t length) {
    std::string bytes(length, '\0');
    for (std::size_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<char>(i * 13 + i / 509);
    }
    return bytes;
}

// A file of `length` bytes that takes no room: zeros, with `marker` written at `marker_at`.
void sparse_file(const std::string &path, off_t length, const std::string &marker = "",
                 off_t marker_at = 0) {
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, length), 0);
    if (!marker.empty()) {
        ASSERT_EQ(pwrite(fd, marker.data(), marker.size(), marker_at),
                  static_cast<ssize_t>(marker.size()));
    }
    close(fd);
}

// Each test works in a fresh current folder.
class Faults : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(getcwd(saved_cwd, sizeof saved_cwd), nullptr);
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
    }
    void TearDown() override {
        if (!mounted.empty()) {
            umount2(mounted.c_str(), MNT_DETACH);
        }
        ASSERT_EQ(chdir(saved_cwd), 0);
    }
    // Mounts a tmpfs of `options` on the new folder `name`. False when this process may not
    // mount (not root, or no such right in its sandbox).
    bool mount_tmpfs(const std::string &name, const char *options) {
        if (geteuid() != 0 || mkdir(name.c_str(), 0755) != 0) {
            return false;
        }
        if (mount("varn-test", name.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options) != 0) {
            return false;
        }
        mounted = dir.file(name);
        return true;
    }

    test::temp_dir dir;
    char saved_cwd[4096] = {};
    std::string mounted;
};

TEST_F(Faults, FullTmpfsFailsTheApplyAndKeepsTheTarget) {
    if (!mount_tmpfs("small", "size=64k")) {
        GTEST_SKIP() << "needs root and the right to mount a tmpfs";
    }
    test::write_file("old.bin", pattern(256 * 1024));
    test::write_file("p.vrn", copy_ranges_patch(4, 64 * 1024));
    test::write_file("small/new.bin", "keep me");

    cli_result r = run_cli({"apply", "-q", "-f", "old.bin", "p.vrn", "-o", "small/new.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Could not write \"new.bin\".\n");
    EXPECT_EQ(test::read_file("small/new.bin"), "keep me");
    EXPECT_EQ(test::entries("small"), std::vector<std::string>{"new.bin"});

    // Without a file at the target nothing at all is left.
    ASSERT_EQ(unlink("small/new.bin"), 0);
    r = run_cli({"apply", "-q", "old.bin", "p.vrn", "-o", "small/new.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Could not write \"new.bin\".\n");
    EXPECT_EQ(test::entries("small"), std::vector<std::string>{});
}

// The same full disk for any user: a file size limit makes every write past it fail, as a
// disk that fills up after that many bytes does.
class FileSizeLimit : public Faults, public testing::WithParamInterface<rlim_t> {
  protected:
    void SetUp() override {
        Faults::SetUp();
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
        saved_handler = std::signal(SIGXFSZ, SIG_IGN); // the write fails instead of killing us
    }
    void TearDown() override {
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, saved_handler);
        Faults::TearDown();
    }
    rlimit saved{};
    void (*saved_handler)(int) = nullptr;
};

TEST_P(FileSizeLimit, FailsTheApplyAndKeepsTheTarget) {
    test::write_file("old.bin", pattern(256 * 1024));
    test::write_file("p.vrn", copy_ranges_patch(4, 64 * 1024));
    test::write_file("new.bin", "keep me");
    rlimit limit = saved;
    limit.rlim_cur = GetParam();
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    cli_result r = run_cli({"apply", "-q", "-f", "old.bin", "p.vrn"});
    setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Could not write \"new.bin\".\n");
    EXPECT_EQ(test::read_file("new.bin"), "keep me");
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"new.bin", "old.bin", "p.vrn"}));
}

INSTANTIATE_TEST_SUITE_P(Bytes, FileSizeLimit,
                         testing::Values(rlim_t{0}, rlim_t{1}, rlim_t{4096}, rlim_t{100000},
                                         rlim_t{256 * 1024 - 1}));

struct short_case {
    const char *label;
    std::string golden;        // the patch, from tests/data
    std::size_t original_size; // a prefix of old.bin
    std::string message;
};

void PrintTo(const short_case &c, std::ostream *os) {
    *os << c.label;
}

class ShortOriginal : public Faults, public testing::WithParamInterface<short_case> {};

TEST_P(ShortOriginal, IsRefusedAndTheTargetKept) {
    const short_case &c = GetParam();
    test::write_file("old.bin",
                     test::read_file(test::data_file("old.bin")).substr(0, c.original_size));
    test::write_file("p.vrn", test::read_file(test::data_file(c.golden)));
    test::write_file("new.bin", "keep me");
    cli_result r = run_cli({"apply", "-q", "-f", "old.bin", "p.vrn"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.message);
    EXPECT_EQ(test::read_file("new.bin"), "keep me");
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"new.bin", "old.bin", "p.vrn"}));
}

const std::string damaged =
    "\"p.vrn\" is damaged: a command runs past the end of the patch or of the original.\n";
const std::string differs = "'Old' file is different from the one used to create this patch\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, ShortOriginal,
    testing::Values(
        // With a recorded length the check refuses it before any command runs.
        short_case{"one_byte_short", "worked-example.vrn", 999, differs},
        short_case{"empty", "worked-example.vrn", 0, differs},
        // Without one, the first match that reaches past the end does.
        short_case{"unrecorded_cut_inside_a_match", "trailer-without-length.vrn", 300, damaged},
        short_case{"unrecorded_cut_before_a_match", "trailer-without-length.vrn", 100, damaged},
        short_case{"unrecorded_empty", "trailer-without-length.vrn", 0, damaged}),
    [](const testing::TestParamInfo<short_case> &info) { return std::string(info.param.label); });

struct large_case {
    const char *label;
    const char *which; // "original" or "patch": the file made large
    off_t length;
    std::vector<std::string> args;
    std::string message;
};

void PrintTo(const large_case &c, std::ostream *os) {
    *os << c.label;
}

class LargeInputs : public Faults, public testing::WithParamInterface<large_case> {};

// Files of 4 GiB or more are refused before anything is read: the sparse files here would
// take minutes to read. One byte less is measured and goes on to the next check.
TEST_P(LargeInputs, AreRefusedAtOnce) {
    const large_case &c = GetParam();
    test::write_file("old.bin", test::read_file(test::data_file("old.bin")));
    test::write_file("p.vrn", test::read_file(test::data_file("trailer-without-length.vrn")));
    sparse_file(std::string(c.which) == "original" ? "old.bin" : "p.vrn", c.length);
    cli_result r = run_cli(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.message);
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"old.bin", "p.vrn"}));
}

const std::vector<std::string> apply_args{"apply", "-q", "old.bin", "p.vrn"};

INSTANTIATE_TEST_SUITE_P(
    Cases, LargeInputs,
    testing::Values(
        large_case{"original_4GiB", "original", 0x100000000ll, apply_args,
                   "\"old.bin\" is too large: files of 4 GiB or more are not supported.\n"},
        large_case{"original_5GiB", "original", 0x140000000ll, apply_args,
                   "\"old.bin\" is too large: files of 4 GiB or more are not supported.\n"},
        large_case{"patch_4GiB", "patch", 0x100000000ll, apply_args,
                   "\"p.vrn\" is too large: files of 4 GiB or more are not supported.\n"},
        large_case{"info_patch_4GiB",
                   "patch",
                   0x100000000ll,
                   {"info", "p.vrn"},
                   "\"p.vrn\" is too large: files of 4 GiB or more are not supported.\n"},
        // All zeros: measured, then its trailer fails.
        large_case{"patch_just_under_4GiB", "patch", 0xFFFFFFFFll, apply_args,
                   "\"p.vrn\" is not a valid VarnPatch file (3).\n"}),
    [](const testing::TestParamInfo<large_case> &info) { return std::string(info.param.label); });

// Between 2 and 4 GiB the recorded length is the signed 32-bit number the format writes; it
// reads back as the real length, and a match far into the file is served.
TEST_F(Faults, ThreeGiBOriginalAppliesAndShowsItsLength) {
    const off_t length = 3000000000ll;
    sparse_file("big.bin", length, "far away", length - 8);
    std::string stream = "\x09" + test::le(static_cast<std::uint32_t>(length - 8), 4) + "\x08" +
                         test::bytes({0x02, 0x01}) + "!";
    test::write_file("p.vrn", test::make_patch(stream, "VarnPatch|big.bin|out.bin|-1294967296|"));

    cli_result info = run_cli({"info", "p.vrn"});
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("Original length:    3000000000 bytes\n"), std::string::npos)
        << info.out;

    cli_result r = run_cli({"apply", "-q", "big.bin", "p.vrn"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::read_file("out.bin"), "far away!");

    // One byte more is not the original the patch was made from.
    ASSERT_EQ(truncate("big.bin", length + 1), 0);
    r = run_cli({"apply", "-q", "-f", "big.bin", "p.vrn"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, differs);
    EXPECT_EQ(test::read_file("out.bin"), "far away!");
}

TEST_F(Faults, ReadOnlyFolderRefusesTheOutputAndKeepsItsFile) {
    if (!mount_tmpfs("locked", "size=1m")) {
        GTEST_SKIP() << "needs root and the right to mount a tmpfs (the unprivileged case is "
                        "the permission test of the command line)";
    }
    test::write_file("locked/new.bin", "keep me");
    ASSERT_EQ(mount("varn-test", "locked", "tmpfs", MS_REMOUNT | MS_RDONLY, "size=1m"), 0);
    test::write_file("old.bin", test::read_file(test::data_file("old.bin")));
    test::write_file("p.vrn", test::read_file(test::data_file("worked-example.vrn")));

    cli_result r = run_cli({"apply", "-q", "-f", "old.bin", "p.vrn", "-o", "locked/new.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "varnpatch: cannot write \"locked/new.bin\": Read-only file system\n");
    EXPECT_EQ(test::read_file("locked/new.bin"), "keep me");
    EXPECT_EQ(test::entries("locked"), std::vector<std::string>{"new.bin"});
}

// The longest name a folder takes is a valid target; one byte more is refused at the end of
// the run, with nothing left behind.
TEST_F(Faults, LongestFileNameIsWrittenAndLongerRefused) {
    test::write_file("old.bin", test::read_file(test::data_file("old.bin")));
    test::write_file("p.vrn", test::read_file(test::data_file("worked-example.vrn")));
    const std::string longest(NAME_MAX, 'n');
    cli_result r = run_cli({"apply", "-q", "old.bin", "p.vrn", "-o", longest});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::read_file(longest), test::read_file(test::data_file("new.bin")));

    const std::string too_long(NAME_MAX + 1, 'n');
    r = run_cli({"apply", "-q", "old.bin", "p.vrn", "-o", too_long});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "varnpatch: cannot write \"" + too_long + "\": File name too long\n");
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{longest, "old.bin", "p.vrn"}));
}

struct special_case {
    const char *label;
    std::vector<std::string> args;
    std::string message;
};

void PrintTo(const special_case &c, std::ostream *os) {
    *os << c.label;
}

class SpecialFiles : public Faults, public testing::WithParamInterface<special_case> {};

// A named pipe as an input would block the run for ever waiting for a writer; a device or a
// pipe as the target would be replaced by a plain file. Each is refused and stays as it was.
TEST_P(SpecialFiles, AreRefusedAndLeftAlone) {
    test::write_file("old.bin", test::read_file(test::data_file("old.bin")));
    test::write_file("p.vrn", test::read_file(test::data_file("worked-example.vrn")));
    ASSERT_EQ(mkfifo("pipe", 0644), 0);
    ASSERT_EQ(symlink("/dev/null", "device"), 0);
    cli_result r = run_cli(GetParam().args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, GetParam().message);
    struct stat st {};
    ASSERT_EQ(lstat("pipe", &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    ASSERT_EQ(lstat("device", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"device", "old.bin", "p.vrn", "pipe"}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SpecialFiles,
    testing::Values(
        special_case{"pipe_as_patch",
                     {"apply", "-q", "old.bin", "pipe"},
                     "varnpatch: \"pipe\" is not a regular file\n"},
        special_case{"pipe_as_original",
                     {"apply", "-q", "pipe", "p.vrn", "-o", "out"},
                     "varnpatch: \"pipe\" is not a regular file\n"},
        special_case{"device_as_original",
                     {"apply", "-q", "device", "p.vrn", "-o", "out"},
                     "varnpatch: \"device\" is not a regular file\n"},
        special_case{
            "pipe_for_info", {"info", "pipe"}, "varnpatch: \"pipe\" is not a regular file\n"},
        special_case{"pipe_as_output",
                     {"apply", "-q", "-f", "old.bin", "p.vrn", "-o", "pipe"},
                     "varnpatch: \"pipe\" is not a regular file; name a file to write with -o\n"},
        special_case{"device_as_output",
                     {"apply", "-q", "-f", "old.bin", "p.vrn", "-o", "device"},
                     "varnpatch: \"device\" is not a regular file; name a file to write with "
                     "-o\n"}),
    [](const testing::TestParamInfo<special_case> &info) { return std::string(info.param.label); });

// Whether files in `folder` can be made without a name, so that a killed writer leaves none.
bool unnamed_files_supported(const std::string &folder) {
    int fd = open(folder.c_str(), O_TMPFILE | O_WRONLY, 0600);
    if (fd < 0) {
        return false;
    }
    close(fd);
    return true;
}

class Signals : public Faults, public testing::WithParamInterface<int> {};

// The built program, stopped once its progress shows and then sent the signal. SIGKILL gives it
// no chance to clean up; SIGTERM and SIGINT cancel the run, which then removes its output.
TEST_P(Signals, InMidApplyLeaveTheTargetAsItWas) {
    const int signo = GetParam();
    const std::uint32_t count = 1024, each = 1024 * 1024; // a 1 GiB output
    sparse_file("old.bin", off_t{count} * each);
    test::write_file("p.vrn", copy_ranges_patch(count, each));
    test::write_file("new.bin", "keep me");

    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(pipe_fds[1], 2);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        execl(VARNPATCH_BIN, VARNPATCH_BIN, "apply", "-f", "old.bin", "p.vrn",
              static_cast<char *>(nullptr));
        _exit(127);
    }
    close(pipe_fds[1]);
    std::string seen;
    char c;
    while (seen.find('%') == std::string::npos && read(pipe_fds[0], &c, 1) == 1) {
        seen += c;
    }
    kill(child, SIGSTOP);
    // Proof that the run was caught in the middle: it holds a partly written file here.
    std::uintmax_t written = 0;
    std::error_code ignored;
    for (const auto &fd :
         std::filesystem::directory_iterator("/proc/" + std::to_string(child) + "/fd", ignored)) {
        std::string target = std::filesystem::read_symlink(fd.path(), ignored).string();
        struct stat st {};
        if (target.rfind(dir.path() + "/", 0) == 0 && stat(fd.path().c_str(), &st) == 0 &&
            S_ISREG(st.st_mode) && target != dir.file("old.bin") && target != dir.file("p.vrn")) {
            written = static_cast<std::uintmax_t>(st.st_size);
        }
    }
    kill(child, signo);
    kill(child, SIGCONT);
    while (read(pipe_fds[0], &c, 1) == 1) {
        seen += c;
    }
    close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_GT(written, 0u) << "the run was not caught writing its output";
    EXPECT_LT(written, std::uintmax_t{count} * each);
    if (signo == SIGKILL) {
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "the run ended before it could be killed: " << seen;
    } else {
        ASSERT_TRUE(WIFEXITED(status)) << seen;
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_NE(seen.find("varnpatch: cancelled; nothing was written\n"), std::string::npos)
            << seen;
    }

    EXPECT_EQ(test::read_file("new.bin"), "keep me");
    std::vector<std::string> left = dir.entries();
    if (signo != SIGKILL || unnamed_files_supported(".")) {
        EXPECT_EQ(left, (std::vector<std::string>{"new.bin", "old.bin", "p.vrn"}));
    } else {
        // Here the half-written file had to have a name: a hidden one beside the target.
        for (const std::string &name : left) {
            EXPECT_TRUE(name == "new.bin" || name == "old.bin" || name == "p.vrn" ||
                        name.rfind(".new.bin.", 0) == 0)
                << name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Signals, testing::Values(SIGKILL, SIGTERM, SIGINT),
                         [](const testing::TestParamInfo<int> &info) {
                             return std::string(sigabbrev_np(info.param));
                         });

} // namespace

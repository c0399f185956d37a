// Faults while the command line writes an output, for applying and for creating alike: a full
// disk, a folder that cannot be written, a signal in mid-run. Each ends in exit status 1 with one
// clear message (SIGKILL aside, which allows none), no output, and a file that stood at the target
// untouched.
#include "fault_support.h"
#include "run_cli.h"
#include "terminal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tuple>

namespace {

// One way to write an output: the command without "-o TARGET", and the target's file name.
struct job {
    const char *label;
    std::vector<std::string> args;
    std::string target;
};

void PrintTo(const job &j, std::ostream *os) {
    *os << j.label;
}

const job apply_job{"apply", {"apply", "-q", "-f", "old.bin", "p.vrn"}, "new.bin"};
const job create_job{"create", {"create", "-q", "-f", "old.bin", "mod.bin"}, "out.vrn"};

std::vector<std::string> writing_to(const job &j, const std::string &path) {
    std::vector<std::string> args = j.args;
    args.push_back("-o");
    args.push_back(path);
    return args;
}

// The engine's message for a failed write of the output, with the reason the system gave.
std::string write_error(const job &j, const char *reason) {
    return "Could not write \"" + j.target + "\": " + reason + ".\n";
}

// The inputs of both jobs; each job's output is about 256 KiB: p.vrn copies old.bin whole,
// and mod.bin shares only its first 64 bytes with old.bin, so its patch is nearly all
// additions.
void write_inputs() {
    std::string original = faults::random_bytes(256 * 1024, 1);
    test::write_file("old.bin", original);
    test::write_file("p.vrn", faults::copy_ranges_patch(4, 64 * 1024));
    test::write_file("mod.bin", original.substr(0, 64) + faults::random_bytes(256 * 1024, 2));
}

const std::vector<std::string> inputs{"mod.bin", "old.bin", "p.vrn"};

std::vector<std::string> inputs_and(const std::string &name) {
    std::vector<std::string> names = inputs;
    names.push_back(name);
    std::sort(names.begin(), names.end());
    return names;
}

class FullTmpfs : public faults::fixture, public testing::WithParamInterface<job> {};

TEST_P(FullTmpfs, FailsTheRunAndKeepsTheTarget) {
    if (!mount_tmpfs("small", "size=64k")) {
        GTEST_SKIP() << "needs root and the right to mount a tmpfs";
    }
    write_inputs();
    const std::string target = "small/" + GetParam().target;
    test::write_file(target, "keep me");
    cli_result r = run_cli(writing_to(GetParam(), target));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, write_error(GetParam(), "No space left on device"));
    EXPECT_EQ(test::read_file(target), "keep me");
    EXPECT_EQ(test::entries("small"), std::vector<std::string>{GetParam().target});

    // Without a file at the target nothing at all is left.
    ASSERT_EQ(unlink(target.c_str()), 0);
    r = run_cli(writing_to(GetParam(), target));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, write_error(GetParam(), "No space left on device"));
    EXPECT_EQ(test::entries("small"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Jobs, FullTmpfs, testing::Values(apply_job, create_job),
                         [](const testing::TestParamInfo<job> &info) {
                             return std::string(info.param.label);
                         });

// The same full disk for any user: a file size limit makes every write past it fail, as a
// disk that fills up after that many bytes does.
class FileSizeLimit : public faults::fixture,
                      public testing::WithParamInterface<std::tuple<job, rlim_t>> {
  protected:
    void SetUp() override {
        faults::fixture::SetUp();
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
        saved_handler = std::signal(SIGXFSZ, SIG_IGN); // the write fails instead of killing us
    }
    void TearDown() override {
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, saved_handler);
        faults::fixture::TearDown();
    }
    rlimit saved{};
    void (*saved_handler)(int) = nullptr;
};

TEST_P(FileSizeLimit, FailsTheRunAndKeepsTheTarget) {
    const job &j = std::get<0>(GetParam());
    write_inputs();
    test::write_file(j.target, "keep me");
    rlimit limit = saved;
    limit.rlim_cur = std::get<1>(GetParam());
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    cli_result r = run_cli(writing_to(j, j.target));
    setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, write_error(j, "File too large"));
    EXPECT_EQ(test::read_file(j.target), "keep me");
    EXPECT_EQ(dir.entries(), inputs_and(j.target));
}

INSTANTIATE_TEST_SUITE_P(Jobs, FileSizeLimit,
                         testing::Combine(testing::Values(apply_job, create_job),
                                          testing::Values(rlim_t{0}, rlim_t{1}, rlim_t{4096},
                                                          rlim_t{100000}, rlim_t{256 * 1024 - 1})),
                         [](const testing::TestParamInfo<std::tuple<job, rlim_t>> &info) {
                             return std::string(std::get<0>(info.param).label) + "_" +
                                    std::to_string(std::get<1>(info.param));
                         });

// The two ways a folder refuses new files: a read-only file system, which stops root as
// well, and missing write permission, which stops everyone else.
enum class lock { read_only_mount, no_write_permission };

const char *label_of(lock l) {
    return l == lock::read_only_mount ? "read_only_mount" : "no_write_permission";
}

void PrintTo(lock l, std::ostream *os) {
    *os << label_of(l);
}

class LockedFolder : public faults::fixture,
                     public testing::WithParamInterface<std::tuple<job, lock>> {};

TEST_P(LockedFolder, RefusesTheOutputAndKeepsItsFile) {
    const job &j = std::get<0>(GetParam());
    const std::string target = "locked/" + j.target;
    std::string reason;
    if (std::get<1>(GetParam()) == lock::read_only_mount) {
        if (!mount_tmpfs("locked", "size=1m")) {
            GTEST_SKIP() << "needs root and the right to mount a tmpfs";
        }
        test::write_file(target, "keep me");
        ASSERT_EQ(mount("varn-test", "locked", "tmpfs", MS_REMOUNT | MS_RDONLY, "size=1m"), 0);
        reason = "Read-only file system";
    } else {
        if (geteuid() == 0) {
            GTEST_SKIP() << "permission bits do not stop root";
        }
        ASSERT_EQ(mkdir("locked", 0755), 0);
        test::write_file(target, "keep me");
        ASSERT_EQ(chmod("locked", 0555), 0);
        reason = "Permission denied";
    }
    write_inputs();
    cli_result r = run_cli(writing_to(j, target));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "varnpatch: cannot write \"" + target + "\": " + reason + "\n");
    EXPECT_EQ(test::read_file(target), "keep me");
    EXPECT_EQ(test::entries("locked"), std::vector<std::string>{j.target});
}

INSTANTIATE_TEST_SUITE_P(Jobs, LockedFolder,
                         testing::Combine(testing::Values(apply_job, create_job),
                                          testing::Values(lock::read_only_mount,
                                                          lock::no_write_permission)),
                         [](const testing::TestParamInfo<std::tuple<job, lock>> &info) {
                             return std::string(std::get<0>(info.param).label) + "_" +
                                    label_of(std::get<1>(info.param));
                         });

// Whether files in `folder` can be made without a name, so that a killed writer leaves none.
bool unnamed_files_supported(const std::string &folder) {
    int fd = open(folder.c_str(), O_TMPFILE | O_WRONLY, 0600);
    if (fd < 0) {
        return false;
    }
    close(fd);
    return true;
}

// A run long enough to be caught in the middle, with progress shown.
struct long_job {
    const char *label;
    void (*setup)();
    std::vector<std::string> args;
    std::string target;
    bool writes_as_it_goes; // else the output is written at the end of the run
};

void PrintTo(const long_job &j, std::ostream *os) {
    *os << j.label;
}

const long_job long_apply{"apply",
                          [] {
                              // A 1 GiB output copied from a sparse original.
                              faults::sparse_file("old.bin", off_t{1024} * 1024 * 1024);
                              test::write_file("p.vrn",
                                               faults::copy_ranges_patch(1024, 1024 * 1024));
                          },
                          {"apply", "-f", "old.bin", "p.vrn"},
                          "new.bin",
                          true};
const long_job long_create{"create",
                           [] {
                               // 32 MiB to scan, with nothing to find.
                               test::write_file("old.bin", faults::random_bytes(1 << 20, 3));
                               test::write_file("p.vrn", "");
                               test::write_file("mod.bin", faults::random_bytes(32 << 20, 4));
                           },
                           {"create", "-f", "old.bin", "mod.bin", "-o", "out.vrn"},
                           "out.vrn",
                           false};

const long_job long_compact_create{
    "compact_create",
    [] {
        // 48 MiB to search, with nothing to find.
        test::write_file("old.bin", faults::random_bytes(1 << 20, 5));
        test::write_file("p.vrn", "");
        test::write_file("mod.bin", faults::random_bytes(48 << 20, 6));
    },
    {"create", "-c", "-f", "old.bin", "mod.bin", "-o", "out.vrn"},
    "out.vrn",
    false};
const long_job long_compact_apply{
    "compact_apply",
    [] {
        // Four blocks of 16 MiB, decoded and written one after another.
        std::string original = faults::random_bytes(64 << 20, 7);
        test::write_file("old.bin", original);
        original[12345] = 'x';
        test::write_file("mod.bin", original);
        // By the built program: in this process, under valgrind, it would take minutes.
        ASSERT_EQ(std::system(VARNPATCH_BIN " create -c -q old.bin mod.bin -o p.vrn"), 0);
        ASSERT_EQ(unlink("mod.bin"), 0);
    },
    {"apply", "-f", "old.bin", "p.vrn", "-o", "new.bin"},
    "new.bin",
    false};

// Files past 4 GiB, sparse but for their ends, which a compact patch searches with its sparse
// index and rebuilds in 257 blocks.
void write_large_pair() {
    const off_t gib4 = off_t{1} << 32;
    const std::string head = faults::random_bytes(1 << 20, 8),
                      tail = faults::random_bytes(1 << 20, 9);
    faults::sparse_file("old.bin", gib4 + (2 << 20), head, 0);
    int fd = open("old.bin", O_WRONLY);
    ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), gib4), static_cast<ssize_t>(tail.size()));
    close(fd);
    faults::sparse_file("mod.bin", gib4 + (3 << 20), tail, 4096);
    fd = open("mod.bin", O_WRONLY);
    ASSERT_EQ(pwrite(fd, head.data(), head.size(), gib4 + (1 << 20)),
              static_cast<ssize_t>(head.size()));
    close(fd);
}
const long_job long_large_compact_create{
    "large_compact_create",
    [] {
        write_large_pair();
        test::write_file("p.vrn", "");
    },
    {"create", "-c", "-f", "old.bin", "mod.bin", "-o", "out.vrn"},
    "out.vrn",
    false};
const long_job long_large_compact_apply{
    "large_compact_apply",
    [] {
        write_large_pair();
        ASSERT_EQ(std::system(VARNPATCH_BIN " create -c -q old.bin mod.bin -o p.vrn"), 0);
        ASSERT_EQ(unlink("mod.bin"), 0);
    },
    {"apply", "-f", "old.bin", "p.vrn", "-o", "new.bin"},
    "new.bin",
    false}; // its progress shows while the original is checked, before anything is written

class Signals : public faults::fixture,
                public testing::WithParamInterface<std::tuple<long_job, int>> {};

// The run's open output files in this folder (not its inputs), and the largest one's size.
bool holds_output(pid_t child, const std::string &folder, std::uintmax_t *written) {
    bool holds = false;
    std::error_code ignored;
    for (const auto &fd :
         std::filesystem::directory_iterator("/proc/" + std::to_string(child) + "/fd", ignored)) {
        std::string path = std::filesystem::read_symlink(fd.path(), ignored).string();
        struct stat st {};
        bool is_input =
            path == folder + "/old.bin" || path == folder + "/p.vrn" || path == folder + "/mod.bin";
        if (path.rfind(folder + "/", 0) == 0 && !is_input && stat(fd.path().c_str(), &st) == 0 &&
            S_ISREG(st.st_mode)) {
            holds = true;
            *written = std::max<std::uintmax_t>(*written, static_cast<std::uintmax_t>(st.st_size));
        }
    }
    return holds;
}

// The built program, stopped once its progress shows on its terminal (where the system gives
// none, once it holds its output open) and then sent the signal. SIGKILL gives it no chance to
// clean up; SIGTERM and SIGINT cancel the run, which then removes its output.
TEST_P(Signals, InMidRunLeaveTheTargetAsItWas) {
    const long_job &j = std::get<0>(GetParam());
    const int signo = std::get<1>(GetParam());
    j.setup();
    test::write_file(j.target, "keep me");
    const std::vector<std::string> before = dir.entries();

    test::terminal screen;
    const bool on_terminal = screen.ready();
    // Without a terminal, standard error goes to a file that has no name in this folder.
    int log = on_terminal ? screen.fd() : memfd_create("stderr", 0);
    ASSERT_GE(log, 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(log, 2);
        // On a busy machine a run of a fraction of a second could end before this test, waiting
        // for its turn, has looked at it: the run gets the least of the processors' time, so
        // that the test is sure to catch it in the middle. On an idle one nothing changes.
        setpriority(PRIO_PROCESS, 0, 19);
        std::vector<char *> argv{const_cast<char *>(VARNPATCH_BIN)};
        for (const std::string &arg : j.args) {
            argv.push_back(const_cast<char *>(arg.c_str()));
        }
        argv.push_back(nullptr);
        execv(VARNPATCH_BIN, argv.data());
        _exit(127);
    }
    std::uintmax_t written = 0;
    if (on_terminal) {
        screen.release();
        screen.wait_for('%');
    } else {
        // Until the output is open, and for a job that writes as it goes, being written.
        for (int tries = 0; tries < 10000; ++tries, usleep(1000)) {
            written = 0;
            if (holds_output(child, dir.path(), &written) &&
                (!j.writes_as_it_goes || written > 0)) {
                break;
            }
        }
    }
    kill(child, SIGSTOP);
    // Proof that the run was caught in the middle: it holds its new output in this folder.
    written = 0;
    const bool held = holds_output(child, dir.path(), &written);
    kill(child, signo);
    kill(child, SIGCONT);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    std::string seen;
    if (on_terminal) {
        seen = screen.text();
    } else {
        char buf[4096];
        for (ssize_t n, at = 0; (n = pread(log, buf, sizeof buf, at)) > 0; at += n) {
            seen.append(buf, static_cast<std::size_t>(n));
        }
        close(log);
    }
    EXPECT_TRUE(held) << "the run was not caught with its output open";
    if (j.writes_as_it_goes) {
        EXPECT_GT(written, 0u) << "the run was not caught writing its output";
    }
    if (signo == SIGKILL) {
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "the run ended before it could be killed: " << seen;
    } else {
        ASSERT_TRUE(WIFEXITED(status)) << seen;
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_NE(seen.find("varnpatch: cancelled; nothing was written\n"), std::string::npos)
            << seen;
    }

    EXPECT_EQ(test::read_file(j.target), "keep me");
    std::vector<std::string> left = dir.entries();
    if (signo != SIGKILL || unnamed_files_supported(".")) {
        EXPECT_EQ(left, before);
    } else {
        // Here the half-written file had to have a name: a hidden one beside the target.
        for (const std::string &name : left) {
            EXPECT_TRUE(std::find(before.begin(), before.end(), name) != before.end() ||
                        name.rfind("." + j.target + ".", 0) == 0)
                << name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Jobs, Signals,
                         testing::Combine(testing::Values(long_apply, long_create,
                                                          long_compact_create, long_compact_apply),
                                          testing::Values(SIGKILL, SIGTERM, SIGINT)),
                         [](const testing::TestParamInfo<std::tuple<long_job, int>> &info) {
                             return std::string(std::get<0>(info.param).label) + "_" +
                                    sigabbrev_np(std::get<1>(info.param));
                         });

// A cancel of a run over files past 4 GiB: one signal is enough to show it reaches every
// stage the large files add.
INSTANTIATE_TEST_SUITE_P(LargeJobs, Signals,
                         testing::Combine(testing::Values(long_large_compact_create,
                                                          long_large_compact_apply),
                                          testing::Values(SIGINT)),
                         [](const testing::TestParamInfo<std::tuple<long_job, int>> &info) {
                             return std::string(std::get<0>(info.param).label) + "_" +
                                    sigabbrev_np(std::get<1>(info.param));
                         });

} // namespace

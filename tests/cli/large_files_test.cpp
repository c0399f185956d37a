// Files past 4 GiB through the command line: compact patches of sparse files whose few data
// lie near their ends (they take no disk and little time), the plain format's refusal, and
// the memory a compact create takes under a budget, measured from outside the program.
#include "fault_support.h"
#include "run_cli.h"
#include "sample_inputs.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using faults::random_bytes;

constexpr off_t gib4 = off_t{1} << 32;

// A sparse file of `length` bytes with `pieces` (offset, bytes) written into it.
void sparse_with(const std::string &path, off_t length,
                 const std::vector<std::pair<off_t, std::string>> &pieces) {
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, length), 0);
    for (const auto &[at, data] : pieces) {
        ASSERT_EQ(pwrite(fd, data.data(), data.size(), at), static_cast<ssize_t>(data.size()));
    }
    close(fd);
}

std::string read_at(const std::string &path, off_t at, std::size_t n) {
    std::string data(n, '\0');
    int fd = open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    ssize_t got = pread(fd, data.data(), n, at);
    close(fd);
    data.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return data;
}

off_t length_of(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

using LargeFiles = faults::fixture;

// Random pieces that only a copy can carry cheaply: one moves from past 4 GiB to the front,
// another from the front to past 4 GiB, and new bytes come in past 4 GiB. The patch is small
// only if both copies were found, and it rebuilds the modified file, which apply checks
// against the checksum the patch records.
TEST_F(LargeFiles, CompactPatchCopiesAcrossFourGiB) {
    const std::string near = random_bytes(1 << 20, 1), far = random_bytes(1 << 20, 2),
                      fresh = random_bytes(5000, 3);
    sparse_with("old.bin", gib4 + (3 << 20), {{1000, near}, {gib4 + 5000, far}});
    sparse_with("new.bin", gib4 + (4 << 20),
                {{10, far}, {gib4 + 100, near}, {gib4 + (2 << 20), fresh}});

    cli_result r = run_cli({"create", "-c", "-q", "old.bin", "new.bin", "-o", "p.vrn"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_LT(length_of("p.vrn"), 64 << 10);
    cli_result info = run_cli({"info", "p.vrn"});
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("Original length:    " + std::to_string(gib4 + (3 << 20)) + " bytes\n"),
              std::string::npos)
        << info.out;
    EXPECT_NE(info.out.find("Modified length:    " + std::to_string(gib4 + (4 << 20)) + " bytes\n"),
              std::string::npos)
        << info.out;

    r = run_cli({"apply", "-q", "old.bin", "p.vrn", "-o", "back.bin"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(length_of("back.bin"), gib4 + (4 << 20));
    EXPECT_TRUE(read_at("back.bin", 10, far.size()) == far);
    EXPECT_TRUE(read_at("back.bin", gib4 + 100, near.size()) == near);
    EXPECT_TRUE(read_at("back.bin", gib4 + (2 << 20), fresh.size()) == fresh);

    // Cut short by a byte, the patch is refused, and nothing is written.
    ASSERT_EQ(truncate("p.vrn", length_of("p.vrn") - 1), 0);
    ASSERT_EQ(unlink("back.bin"), 0);
    r = run_cli({"apply", "-q", "old.bin", "p.vrn", "-o", "back.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "\"p.vrn\" is incomplete: the compact patch ends too soon.\n");
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"new.bin", "old.bin", "p.vrn"}));
}

// A folder patch of a tree whose one large file is past 4 GiB and changes past 4 GiB, beside
// a small file that changes too: made, rebuilt into a new folder and in place, and refused
// once the old large file differs past 4 GiB.
TEST_F(LargeFiles, FolderPatchOfAFilePastFourGiB) {
    const std::string far = random_bytes(1 << 20, 7), fresh = random_bytes(5000, 8);
    ASSERT_EQ(mkdir("old", 0755), 0);
    ASSERT_EQ(mkdir("new", 0755), 0);
    sparse_with("old/big.bin", gib4 + (2 << 20), {{gib4 + 4096, far}});
    sparse_with("new/big.bin", gib4 + (3 << 20), {{gib4 + 100, far}, {gib4 + (2 << 20), fresh}});
    test::write_file("old/notes.txt", "the first notes\n");
    test::write_file("new/notes.txt", "the second notes\n");

    cli_result r = run_cli({"create", "-q", "old", "new", "-o", "p.vrn"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_LT(length_of("p.vrn"), 64 << 10);

    r = run_cli({"apply", "-q", "old", "p.vrn", "-o", "out"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(length_of("out/big.bin"), gib4 + (3 << 20));
    EXPECT_TRUE(read_at("out/big.bin", gib4 + 100, far.size()) == far);
    EXPECT_TRUE(read_at("out/big.bin", gib4 + (2 << 20), fresh.size()) == fresh);
    EXPECT_TRUE(read_at("out/big.bin", 0, 4096) == std::string(4096, '\0'));
    EXPECT_EQ(test::read_file("out/notes.txt"), "the second notes\n");
    ASSERT_EQ(unlink("out/big.bin"), 0);

    // The old large file, one byte different past 4 GiB: named, and nothing written.
    sparse_with("other.bin", gib4 + (2 << 20), {{gib4 + 4096, far}, {gib4 + 5000, "x"}});
    ASSERT_EQ(rename("old/big.bin", "kept.bin"), 0);
    ASSERT_EQ(rename("other.bin", "old/big.bin"), 0);
    r = run_cli({"apply", "-q", "--in-place", "old", "p.vrn"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "'big.bin' is different from the one used to create this patch\n");
    EXPECT_EQ(test::entries("old"), (std::vector<std::string>{"big.bin", "notes.txt"}));
    EXPECT_EQ(test::read_file("old/notes.txt"), "the first notes\n");

    ASSERT_EQ(rename("kept.bin", "old/big.bin"), 0);
    r = run_cli({"apply", "-q", "--in-place", "old", "p.vrn"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(length_of("old/big.bin"), gib4 + (3 << 20));
    EXPECT_TRUE(read_at("old/big.bin", gib4 + (2 << 20), fresh.size()) == fresh);
    EXPECT_EQ(test::read_file("old/notes.txt"), "the second notes\n");
}

// An original past 4 GiB whose patch is applied to one that differs past 4 GiB: refused
// before the output is kept, with the one message.
TEST_F(LargeFiles, OriginalThatDiffersPastFourGiBIsRefused) {
    const std::string piece = random_bytes(4096, 4);
    sparse_with("old.bin", gib4 + 8192, {{gib4, piece}});
    sparse_with("new.bin", 8192, {{0, piece}});
    cli_result r = run_cli({"create", "-c", "-q", "old.bin", "new.bin", "-o", "p.vrn"});
    ASSERT_EQ(r.status, 0) << r.err;
    sparse_with("other.bin", gib4 + 8192, {{gib4, piece}, {gib4 + 5000, "x"}});
    r = run_cli({"apply", "-q", "other.bin", "p.vrn", "-o", "back.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "'Old' file is different from the one used to create this patch\n");
    r = run_cli({"apply", "-q", "old.bin", "p.vrn", "-o", "back.bin"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_at("back.bin", 0, 8192) == piece + std::string(4096, '\0'));
}

// A disk that fills up while a compact patch of files past 4 GiB is made or applied: the run
// fails with the reason, and nothing is left on it.
TEST_F(LargeFiles, FullDiskFailsTheRunAndLeavesNothing) {
    if (!mount_tmpfs("small", "size=1m")) {
        GTEST_SKIP() << "needs root and the right to mount a tmpfs";
    }
    const std::string moved = random_bytes(1 << 20, 5), fresh = random_bytes(2 << 20, 6);
    sparse_with("old.bin", gib4 + (1 << 20), {{gib4, moved}});
    sparse_with("new.bin", gib4 + (4 << 20), {{0, moved}, {gib4 + (1 << 20), fresh}});

    // The new bytes alone are twice what the disk holds.
    cli_result r = run_cli({"create", "-c", "-q", "old.bin", "new.bin", "-o", "small/p.vrn"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Could not write \"p.vrn\": No space left on device.\n");
    EXPECT_EQ(test::entries("small"), std::vector<std::string>{});

    r = run_cli({"create", "-c", "-q", "old.bin", "new.bin", "-o", "p.vrn"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = run_cli({"apply", "-q", "old.bin", "p.vrn", "-o", "small/back.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Could not write \"back.bin\": No space left on device.\n");
    EXPECT_EQ(test::entries("small"), std::vector<std::string>{});
}

// The built program's exit status and the most memory it had resident (in bytes), run with
// `env` added to its environment.
std::pair<int, long long> run_measured(const std::vector<std::string> &args,
                                       const std::string &env = "") {
    std::vector<char *> argv{const_cast<char *>(VARNPATCH_BIN)};
    for (const std::string &arg : args) {
        argv.push_back(const_cast<char *>(arg.c_str()));
    }
    argv.push_back(nullptr);
    pid_t child = fork();
    if (child == 0) {
        if (!env.empty()) {
            putenv(const_cast<char *>(env.c_str()));
        }
        execv(VARNPATCH_BIN, argv.data());
        _exit(127);
    }
    int status = 0;
    rusage used{};
    wait4(child, &status, 0, &used);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
            static_cast<long long>(used.ru_maxrss) * 1024};
}

struct budget_case {
    const char *label;
    std::vector<std::string> options;
    std::string env;
};

void PrintTo(const budget_case &c, std::ostream *os) {
    *os << c.label;
}

class MemoryBudget : public LargeFiles, public testing::WithParamInterface<budget_case> {};

// A pair of 24 MiB with moves and scattered edits: the full index would take some 110 MiB.
// Under a budget of 32 MiB the create stays below the budget and 64 MiB, and its patch
// still carries the moves as copies.
TEST_P(MemoryBudget, CreateStaysWithinIt) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' shadow memory counts as resident";
#endif
    // The pair lives only in its files while the create runs: a forked child's copy of this
    // process's pages counts in the peak the child reports.
    {
        const std::string a = random_bytes(24 << 20, 7);
        std::string b = a.substr(8 << 20, 8 << 20) + random_bytes(100000, 8) +
                        a.substr(0, 8 << 20) + a.substr(16 << 20);
        for (std::size_t at = 12345; at < b.size(); at += 120000) {
            b[at] = static_cast<char>(b[at] ^ 0x55);
        }
        test::write_file("old.bin", a);
        test::write_file("new.bin", b);
    }
    std::vector<std::string> args{"create", "-c", "-q"};
    args.insert(args.end(), GetParam().options.begin(), GetParam().options.end());
    args.insert(args.end(), {"old.bin", "new.bin", "p.vrn"});
    auto [status, peak] = run_measured(args, GetParam().env);
    ASSERT_EQ(status, 0);
    EXPECT_LT(peak, (32ll + 64) << 20);
    EXPECT_LT(length_of("p.vrn"), 130000); // the new bytes and the edits
    cli_result r = run_cli({"apply", "-q", "old.bin", "p.vrn", "-o", "back.bin"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(test::read_file("back.bin") == test::read_file("new.bin"));
}

INSTANTIATE_TEST_SUITE_P(Settings, MemoryBudget,
                         testing::Values(budget_case{"option", {"--memory", "32M"}, ""},
                                         budget_case{"option_joined", {"--memory=32MiB"}, ""},
                                         budget_case{"environment", {}, "VARNPATCH_MEMORY=32m"},
                                         budget_case{"option_over_environment",
                                                     {"--memory", "32M"},
                                                     "VARNPATCH_MEMORY=64G"}),
                         [](const testing::TestParamInfo<budget_case> &info) {
                             return std::string(info.param.label);
                         });

// Under the sparse index the patch is the same whatever the number of threads.
TEST_F(LargeFiles, SparseIndexGivesTheSamePatchForAnyThreadCount) {
    const std::string a = random_bytes(20 << 20, 9);
    std::string b = a.substr(10 << 20) + random_bytes(50000, 10) + a.substr(0, 10 << 20);
    for (std::size_t at = 777; at < b.size(); at += 99999) {
        b[at] = static_cast<char>(b[at] + 1);
    }
    test::write_file("old.bin", a);
    test::write_file("new.bin", b);
    std::string first;
    for (const char *threads : {"1", "2", "7", "16"}) {
        cli_result r = run_cli({"create", "-c", "-q", "-f", "--memory", "16M", "-T", threads,
                                "old.bin", "new.bin", "p.vrn"});
        ASSERT_EQ(r.status, 0) << r.err;
        std::string patch = test::read_file("p.vrn");
        EXPECT_LT(patch.size(), 80000u) << threads;
        if (first.empty()) {
            first = patch;
        }
        EXPECT_TRUE(patch == first) << threads << " threads";
    }
}

class SparseRoundTrip : public LargeFiles, public testing::WithParamInterface<test::sample_kind> {};

// Every kind of pair, with a budget so small that even the smallest original takes the sparse
// index: the patch rebuilds the modified file.
TEST_P(SparseRoundTrip, RebuildsTheModifiedFile) {
    test::sample_pair p = test::make_sample(GetParam(), 41, 200000);
    test::write_file("old.bin", p.original);
    test::write_file("new.bin", p.modified);
    cli_result r = run_cli({"create", "-c", "-q", "--memory", "1", "old.bin", "new.bin", "p.vrn"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = run_cli({"apply", "-q", "old.bin", "p.vrn", "-o", "back.bin"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(test::read_file("back.bin") == p.modified);
}

INSTANTIATE_TEST_SUITE_P(Samples, SparseRoundTrip,
                         testing::Values(test::sample_kind::edits, test::sample_kind::moves,
                                         test::sample_kind::repeats, test::sample_kind::zero_runs,
                                         test::sample_kind::shifted, test::sample_kind::unrelated,
                                         test::sample_kind::tiny, test::sample_kind::empty_original,
                                         test::sample_kind::empty_modified),
                         [](const testing::TestParamInfo<test::sample_kind> &info) {
                             return std::string(test::sample_name(info.param));
                         });

// A size the option or the variable cannot be is a usage error, before anything is read.
TEST_F(LargeFiles, MalformedMemorySizeIsAUsageError) {
    test::write_file("old.bin", "abc");
    test::write_file("new.bin", "abd");
    for (const char *size : {"", "0", "12Q", "M", "1.5G", "-1G", "99999999999999999999"}) {
        cli_result r = run_cli({"create", "-c", "--memory", size, "old.bin", "new.bin", "p.vrn"});
        EXPECT_EQ(r.status, 2) << size;
        EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1),
                  "varnpatch: option '--memory' needs a size of memory (512M, 4G)\n")
            << size;
    }
    ASSERT_EQ(setenv("VARNPATCH_MEMORY", "lots", 1), 0);
    cli_result r = run_cli({"create", "-c", "old.bin", "new.bin", "p.vrn"});
    unsetenv("VARNPATCH_MEMORY");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1),
              "varnpatch: VARNPATCH_MEMORY='lots' is not a size of memory (512M, 4G)\n");
    r = run_cli({"apply", "--memory", "1G", "old.bin", "p.vrn"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1),
              "varnpatch: apply takes no option '--memory'\n");
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"new.bin", "old.bin"}));
}

} // namespace

// A front end runs the engine many times in one process. Whatever a run takes, memory and
// descriptors, it gives back by the end of that run or of the next one (the caches of a
// create stay until the next create), on success and on every kind of failure alike. The sanitizer
// build's leak checker and valgrind look at the same runs from outside.
#include "cli.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#else
#define RUNNING_ON_VALGRIND 0
#endif

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer keeps its own heap, which the C library's statistics do not see.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

std::size_t open_descriptors() {
    std::size_t count = 0;
    DIR *fds = opendir("/proc/self/fd");
    while (readdir(fds)) {
        ++count;
    }
    closedir(fds);
    return count;
}

// The helpers that give a create's pages back may still be ending after the run has returned
// (they hold what they share with it until then): waits until the process has only its own
// thread, for at most five seconds, so that the figures are taken between runs.
void wait_for_helpers() {
    for (int tries = 0; tries < 500; ++tries) {
        std::size_t threads = 0;
        if (DIR *tasks = opendir("/proc/self/task")) {
            while (dirent *e = readdir(tasks)) {
                threads += e->d_name[0] != '.';
            }
            closedir(tasks);
        }
        if (threads <= 1) {
            return;
        }
        usleep(10000);
    }
}

class ManyRuns : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(getcwd(saved_cwd, sizeof saved_cwd), nullptr);
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
        test::write_file("old.bin", test::read_file(test::data_file("old.bin")));
        test::write_file("new.bin", test::read_file(test::data_file("new.bin")));
        test::write_file("unrelated.bin", std::string(2000, 'u'));
        test::write_file("short.bin", "too short");
        test::write_file("good.vrn", test::read_file(test::data_file("worked-example.vrn")));
        test::write_file("invalid.vrn", "no trailer here");
        test::write_file("damaged.vrn",
                         test::make_patch(test::bytes({0x02, 0x09}) + "abc", "VarnPatch|o|m|"));
        test::write_file("noname.vrn",
                         test::make_patch(test::bytes({0x02, 0x01}) + "x", "VarnPatch|o|..|"));
        sink = std::fopen("/dev/null", "w");
    }
    void TearDown() override {
        std::fclose(sink);
        ASSERT_EQ(chdir(saved_cwd), 0);
    }

    // One of each way a run can end, through files and through standard input and output.
    // Returns the exit statuses, which must not drift.
    std::vector<int> workload() {
        struct run {
            std::vector<std::string> args;
            const char *input = nullptr; // the file standard input holds, if any
        };
        const std::vector<run> runs{
            {{"apply", "-f", "old.bin", "good.vrn", "-o", "out.bin"}},  // done
            {{"apply", "old.bin", "good.vrn", "-o", "out.bin"}},        // target exists
            {{"apply", "old.bin", "invalid.vrn"}},                      // trailer refused
            {{"apply", "old.bin", "damaged.vrn", "-o", "x"}},           // damaged stream
            {{"apply", "short.bin", "good.vrn", "-o", "y"}},            // different original
            {{"apply", "old.bin", "noname.vrn"}},                       // no usable name
            {{"apply", "missing.bin", "good.vrn"}},                     // input missing
            {{"create", "-f", "old.bin", "new.bin", "-o", "made.vrn"}}, // done
            {{"create", "old.bin", "new.bin", "-o", "made.vrn"}},       // target exists
            {{"create", "old.bin", "unrelated.bin", "-o", "none.vrn"}}, // nothing in common
            {{"create", "old.bin", "missing.bin"}},                     // input missing
            {{"info", "good.vrn"}},
            {{"info", "damaged.vrn"}},
            {{"frobnicate"}},
            {{"apply", "old.bin", "good.vrn", "-o", "-"}},                 // done, to the pipe
            {{"apply", "short.bin", "good.vrn", "-o", "-"}},               // different original
            {{"apply", "old.bin", "damaged.vrn", "-o", "-"}},              // damaged stream
            {{"create", "old.bin", "new.bin", "-o", "-"}},                 // done, to the pipe
            {{"create", "old.bin", "unrelated.bin", "-o", "-"}},           // nothing in common
            {{"apply", "-T", "2", "old.bin", "-", "-o", "-"}, "good.vrn"}, // from the pipe
            {{"apply", "old.bin", "-", "-o", "x"}, "invalid.vrn"},         // trailer refused
            {{"info", "-"}, "good.vrn"},
            {{"create", "-c", "-f", "old.bin", "new.bin", "-o", "compact.vrn"}}, // compact
            {{"apply", "-f", "old.bin", "compact.vrn", "-o", "out2.bin"}},
            {{"apply", "short.bin", "compact.vrn", "-o", "z"}}, // different original
            {{"info", "compact.vrn"}}};
        std::vector<int> statuses;
        statuses.reserve(runs.size());
        for (const run &r : runs) {
            FILE *in = r.input ? std::fopen(r.input, "rb") : stdin;
            statuses.push_back(cli::run(r.args, sink, sink, in));
            if (r.input) {
                std::fclose(in);
            }
        }
        return statuses;
    }

    test::temp_dir dir;
    char saved_cwd[4096] = {};
    FILE *sink = nullptr;
};

TEST_F(ManyRuns, GiveBackTheirMemoryAndDescriptors) {
    const std::vector<int> expected{0, 1, 1, 1, 1, 1, 1, 0, 1, 1, 1, 0, 1,
                                    2, 0, 1, 1, 0, 1, 0, 1, 0, 0, 0, 1, 0};
    // The first rounds may set up what the C library keeps for the process (its allocator
    // holds some freed blocks for reuse, which its figures count as in use).
    for (int round = 0; round < 5; ++round) {
        ASSERT_EQ(workload(), expected);
    }
    wait_for_helpers();
    const std::size_t heap_before = heap_in_use();
    const std::size_t fds_before = open_descriptors();
    // Under valgrind, which finds a leak of any size by itself at the end, a few rounds do.
    const int rounds = RUNNING_ON_VALGRIND ? 20 : 600;
    for (int round = 0; round < rounds; ++round) {
        ASSERT_EQ(workload(), expected) << "round " << round;
    }
    wait_for_helpers();
    EXPECT_EQ(open_descriptors(), fds_before);
    // 15600 runs: one leaked block of the smallest size (32 bytes with its header) in even one
    // run per round adds 19200 bytes. The allocator's own bookkeeping may shift by some
    // kilobytes once, depending on what ran earlier in the process and on how the threads of
    // the runs were scheduled on a busy machine; that stays under the bound.
    // The caches a create leaves for the next one are the same size at the end of every round.
    // Under valgrind the C library's figures are not those of valgrind's own heap, and
    // valgrind makes the check itself.
    const std::size_t heap_after = heap_in_use();
    EXPECT_TRUE(RUNNING_ON_VALGRIND || heap_after <= heap_before + 16384)
        << "grew by " << heap_after - heap_before << " bytes";
    EXPECT_EQ(dir.entries(),
              (std::vector<std::string>{"compact.vrn", "damaged.vrn", "good.vrn", "invalid.vrn",
                                        "made.vrn", "new.bin", "noname.vrn", "old.bin", "out.bin",
                                        "out2.bin", "short.bin", "unrelated.bin"}));
}

} // namespace

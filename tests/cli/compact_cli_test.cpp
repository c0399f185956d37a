// Compact patches through the command line: round trips over the kinds of sample, info,
// refusals that leave nothing behind, and the sweep that changes every byte of a small
// compact patch and cuts it at every length.
#include "core/messages.h"
#include "fault_support.h"
#include "reference_compact.h"
#include "reference_patch.h"
#include "run_cli.h"
#include "sample_elf.h"
#include "sample_inputs.h"
#include "sample_wasm.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using test::sample_kind;

// Each test runs in a fresh folder of its own.
class CompactCli : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(getcwd(saved_cwd, sizeof saved_cwd), nullptr);
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
    }
    void TearDown() override { ASSERT_EQ(chdir(saved_cwd), 0); }

    test::temp_dir dir;
    char saved_cwd[4096] = {};
};

class CompactCliRoundTrip : public CompactCli, public testing::WithParamInterface<sample_kind> {};

TEST_P(CompactCliRoundTrip, CreatesAppliesAndDescribes) {
    test::sample_pair p = test::make_sample(GetParam(), 31, 200000);
    test::write_file("app-1.0", p.original);
    test::write_file("app-1.1", p.modified);
    cli_result made = run_cli({"create", "--compact", "-q", "app-1.0", "app-1.1"});
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.err, "");
    std::string patch = test::read_file("app-1.1.vrn");
    ASSERT_EQ(patch.compare(0, 8, std::string("\x89VRNC\r\n\x1a", 8)), 0);

    ASSERT_EQ(rename("app-1.1", "expected"), 0);
    cli_result applied = run_cli({"apply", "-q", "app-1.0", "app-1.1.vrn"});
    ASSERT_EQ(applied.status, 0) << applied.err;
    EXPECT_TRUE(test::read_file("app-1.1") == p.modified);

    cli_result info = run_cli({"info", "app-1.1.vrn"});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(info.out.substr(0, info.out.find('\n')), "Format: compact");
    EXPECT_NE(info.out.find("\nFormat version:     1\n"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Modified length:    " + std::to_string(p.modified.size()) + " bytes"),
              std::string::npos)
        << info.out;
}

INSTANTIATE_TEST_SUITE_P(Samples, CompactCliRoundTrip,
                         testing::Values(sample_kind::edits, sample_kind::moves,
                                         sample_kind::repeats, sample_kind::zero_runs,
                                         sample_kind::shifted, sample_kind::unrelated,
                                         sample_kind::tiny, sample_kind::empty_original,
                                         sample_kind::empty_modified),
                         [](const testing::TestParamInfo<sample_kind> &info) {
                             return std::string(test::sample_name(info.param));
                         });

// Another original of the same length: refused before anything is written, and the file
// already standing at the output stays as it was.
TEST_F(CompactCli, AnotherOriginalIsRefusedAndTheTargetKept) {
    test::sample_pair p = test::make_sample(sample_kind::edits, 32, 50000);
    test::write_file("old", p.original);
    test::write_file("new", p.modified);
    ASSERT_EQ(run_cli({"create", "-c", "-q", "old", "new", "-o", "p.vrn"}).status, 0);
    std::string other = p.original;
    other[100] = static_cast<char>(other[100] + 1);
    test::write_file("other", other);
    test::write_file("out", "keep me");
    cli_result r = run_cli({"apply", "-q", "-f", "other", "p.vrn", "-o", "out"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "'Old' file is different from the one used to create this patch\n");
    EXPECT_EQ(test::read_file("out"), "keep me");
    EXPECT_EQ(test::entries("."),
              (std::vector<std::string>{"new", "old", "other", "out", "p.vrn"}));
}

// Another original of the same length, under a patch of many pieces: pieces may be written
// to a new file before the original's check is done, but the run still fails with the
// check's message and leaves the file that stood at the output as it was; standard output,
// which hands bytes on as they come, receives nothing.
class AnotherLargeOriginal : public CompactCli, public testing::WithParamInterface<bool> {};

TEST_P(AnotherLargeOriginal, IsRefusedAndLeavesNothing) {
    const bool to_standard_output = GetParam();
    std::string original = faults::random_bytes(24 << 20, 41);
    std::string modified = original;
    for (std::size_t i = 777; i < modified.size(); i += 100000) {
        modified[i] = static_cast<char>(~modified[i]);
    }
    test::write_file("old", original);
    test::write_file("new", modified);
    ASSERT_EQ(run_cli({"create", "-c", "-q", "old", "new", "-o", "p.vrn"}).status, 0);
    original[original.size() - 10] = static_cast<char>(original[original.size() - 10] + 1);
    test::write_file("other", original);
    test::write_file("out", "keep me");
    const std::vector<std::string> before = test::entries(".");
    cli_result r =
        run_cli({"apply", "-q", "-f", "other", "p.vrn", "-o", to_standard_output ? "-" : "out"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "'Old' file is different from the one used to create this patch\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(test::read_file("out"), "keep me");
    EXPECT_EQ(test::entries("."), before);
}

INSTANTIATE_TEST_SUITE_P(Outputs, AnotherLargeOriginal, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "standard_output" : "file");
                         });

TEST_F(CompactCli, CompactIsAnOptionOfCreateOnly) {
    for (const char *command : {"apply", "check", "info"}) {
        cli_result r = run_cli({command, "--compact", "a", "b"});
        EXPECT_EQ(r.status, 2) << command;
        EXPECT_NE(r.err.find(std::string(command) + " takes no option '-c' (--compact)"),
                  std::string::npos)
            << r.err;
    }
}

// The built program with its address space limited to `limit` bytes: the exit status and
// what it wrote to standard error.
// The arguments are made before the fork: once the limit is set the child allocates nothing,
// as a child of this test under valgrind is valgrind itself, which needs far more memory.
std::pair<int, std::string> run_limited(const std::vector<std::string> &args, rlim_t limit) {
    std::vector<char *> argv{const_cast<char *>(VARNPATCH_BIN)};
    for (const std::string &arg : args) {
        argv.push_back(const_cast<char *>(arg.c_str()));
    }
    argv.push_back(nullptr);
    pid_t child = fork();
    if (child == 0) {
        int err = open("err.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(err, 2);
        rlimit r{limit, limit};
        setrlimit(RLIMIT_AS, &r);
        execv(VARNPATCH_BIN, argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
            test::read_file("err.txt")};
}

// However little memory a run may have, it either does its work or fails with the one
// message, leaving nothing behind; some limit gives each of the two. The limit is on address
// space, which each thread's stack and each allocator arena the threads happen to make take
// too, so the limits reach well past what the files need.
TEST_F(CompactCli, TooLittleMemoryIsOneMessageAndNothingLeft) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer needs more address space than any limit leaves";
#endif
    test::sample_pair p = test::make_sample(sample_kind::shifted, 34, 6'000'000);
    test::write_file("old", p.original);
    test::write_file("new", p.modified);
    ASSERT_EQ(
        run_limited({"create", "-c", "-q", "old", "new", "-o", "made.vrn"}, RLIM_INFINITY).first,
        0);
    int failed[2] = {}, done[2] = {}; // apply, create
    for (rlim_t mib : {4, 8, 16, 24, 32, 48, 64, 128, 256, 512, 1024}) {
        for (bool creating : {true, false}) {
            std::vector<std::string> args =
                creating
                    ? std::vector<std::string>{"create", "-c", "-q", "old", "new", "-o", "p.vrn"}
                    : std::vector<std::string>{"apply", "-q", "old", "made.vrn", "-o", "out"};
            const char *output = creating ? "p.vrn" : "out";
            auto [status, err] = run_limited(args, mib << 20);
            if (status == 0) {
                ++done[creating];
                EXPECT_EQ(err, "");
                if (!creating) {
                    EXPECT_TRUE(test::read_file(output) == p.modified) << mib << " MiB";
                }
                ASSERT_EQ(unlink(output), 0);
            } else {
                ++failed[creating];
                EXPECT_EQ(status, 1) << mib << " MiB: " << err;
                EXPECT_EQ(err, "Out of memory.\n") << mib << " MiB, " << args[0];
            }
            EXPECT_EQ(test::entries("."),
                      (std::vector<std::string>{"err.txt", "made.vrn", "new", "old"}))
                << mib << " MiB, " << args[0];
        }
    }
    for (int creating : {0, 1}) {
        EXPECT_GT(failed[creating], 0) << creating;
        EXPECT_GT(done[creating], 0) << creating;
    }
}

// Another program cuts the original short, or writes into it, while a compact create or apply
// runs: the run fails with "Could not read" and the original's name, and leaves nothing. The
// command line's own output tells the test when: a create is changed under it when it writes
// "Analysing..." to standard error (the original indexed, not yet searched), an apply to
// standard output when the first rebuilt bytes arrive there (the rest still to be read from
// the original).
struct changed_original_case {
    const char *label;
    std::vector<std::string> args;
    bool at_output; // the change comes with the first bytes on standard output
    bool cut;       // cut short; otherwise 16 bytes written over in its middle
    std::string err;
};

void PrintTo(const changed_original_case &c, std::ostream *os) {
    *os << c.label;
}

// The other program: changes old.bin, once, when the run first writes what it waits for.
struct other_program {
    const char *waits_for; // nullptr: any bytes
    bool cut;
    std::string seen{};
    bool changed = false;

    static ssize_t written(void *self, const char *bytes, std::size_t size) {
        auto &o = *static_cast<other_program *>(self);
        o.seen.append(bytes, size);
        if (!o.changed && (!o.waits_for || o.seen.find(o.waits_for) != std::string::npos)) {
            o.changed = true;
            if (o.cut) {
                EXPECT_EQ(truncate("old.bin", 1000), 0);
            } else {
                int fd = open("old.bin", O_WRONLY);
                EXPECT_GE(fd, 0);
                EXPECT_EQ(pwrite(fd, "written meanwhile", 16, 2 << 20), 16);
                close(fd);
            }
        }
        return static_cast<ssize_t>(size);
    }
    FILE *stream() {
        cookie_io_functions_t calls{};
        calls.write = written;
        return fopencookie(this, "wb", calls);
    }
};

class OriginalChangedDuringARun : public CompactCli,
                                  public testing::WithParamInterface<changed_original_case> {};

TEST_P(OriginalChangedDuringARun, FailsWithCouldNotReadAndLeavesNothing) {
    const changed_original_case &c = GetParam();
    // 4 MiB with a byte changed every 64 KiB: an apply writes its first MiB long before it
    // has read the original's last.
    std::string original = faults::random_bytes(4 << 20, 36);
    std::string modified = original;
    for (std::size_t i = 1000; i < modified.size(); i += 65536) {
        modified[i] = static_cast<char>(~modified[i]);
    }
    test::write_file("old.bin", original);
    test::write_file("new.bin", modified);
    ASSERT_EQ(run_cli({"create", "-c", "-q", "old.bin", "new.bin", "-o", "made.vrn"}).status, 0);
    // Its time of last change far back, so that a write is seen however soon it follows.
    const timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, "old.bin", long_ago, 0), 0);
    const std::vector<std::string> before = test::entries(".");

    std::vector<std::string> args = c.args;
#if defined(__SANITIZE_THREAD__)
    // The sanitizer takes the page of zeros that the guard maps in place of a vanished one
    // for a write racing with the other threads' reads of it: on one thread the cut is caught
    // all the same.
    args.insert(args.begin() + 1, {"--threads", "1"});
#endif
    other_program other{c.at_output ? nullptr : varn::msg_analysing, c.cut};
    FILE *hooked = other.stream();
    ASSERT_NE(hooked, nullptr);
    FILE *plain = std::tmpfile();
    FILE *out = c.at_output ? hooked : plain;
    FILE *err = c.at_output ? plain : hooked;
    const int status = cli::run(args, out, err);
    std::fclose(hooked);
    const std::string said = c.at_output ? stream_text(plain) : other.seen;
    std::fclose(plain);
    EXPECT_TRUE(other.changed);
    EXPECT_EQ(status, 1);
    ASSERT_GE(said.size(), c.err.size()) << said;
    EXPECT_EQ(said.substr(said.size() - c.err.size()), c.err) << said;
    EXPECT_EQ(test::entries("."), before);
}

const std::vector<std::string> changed_create = {"create",  "-c", "-f",   "old.bin",
                                                 "new.bin", "-o", "p.vrn"};
const std::vector<std::string> changed_sparse_create = {
    "create", "-c", "-f", "--memory", "1M", "old.bin", "new.bin", "-o", "p.vrn"};

INSTANTIATE_TEST_SUITE_P(
    Changes, OriginalChangedDuringARun,
    testing::Values(
        changed_original_case{"create_cut_short", changed_create, false, true,
                              "Could not read \"old.bin\".\n"},
        changed_original_case{"create_written_into", changed_create, false, false,
                              "Could not read \"old.bin\".\n"},
        // Under a budget this small the sparse index is taken, which reads the original
        // in pieces and gives their pages back.
        changed_original_case{"sparse_create_cut_short", changed_sparse_create, false, true,
                              "Could not read \"old.bin\".\n"},
        changed_original_case{"sparse_create_written_into", changed_sparse_create, false, false,
                              "Could not read \"old.bin\".\n"},
        changed_original_case{"apply_cut_short",
                              {"apply", "-q", "old.bin", "made.vrn", "-o", "-"},
                              true,
                              true,
                              "Could not read \"old.bin\".\nvarnpatch: the output sent to "
                              "standard output is unusable: discard it\n"},
        // On one thread the pieces behind the first are made only once it is
        // written: those past the change are rebuilt from the changed bytes, and
        // the wrong result is the original's fault, not the patch's.
        changed_original_case{"apply_written_into",
                              {"apply", "-q", "--threads", "1", "old.bin", "made.vrn", "-o", "-"},
                              true,
                              false,
                              "Could not read \"old.bin\".\nvarnpatch: the output sent to "
                              "standard output is unusable: discard it\n"}),
    [](const testing::TestParamInfo<changed_original_case> &info) {
        return std::string(info.param.label);
    });

// The sweep. Its fixture is made by the command line itself from a small pair: data whose
// addresses shifted (a patch of version 1), or executables whose code moved (version 2, with
// the transform's parameters to corrupt too).
enum class sweep_fixture { shifted_data, moved_code, moved_module };

void PrintTo(sweep_fixture f, std::ostream *os) {
    *os << (f == sweep_fixture::shifted_data ? "shifted_data"
            : f == sweep_fixture::moved_code ? "moved_code"
                                             : "moved_module");
}

class CompactSweep : public CompactCli, public testing::WithParamInterface<sweep_fixture> {
  protected:
    void SetUp() override {
        CompactCli::SetUp();
        test::sample_pair p;
        if (GetParam() == sweep_fixture::shifted_data) {
            p = test::make_sample(sample_kind::shifted, 33, 6000);
        } else if (GetParam() == sweep_fixture::moved_code) {
            test::elf_pair e = test::make_elf_pair(33, 12);
            p = {e.original, e.modified};
        } else {
            test::wasm_pair w = test::make_wasm_pair(33, 80);
            p = {w.original, w.modified};
        }
        original = p.original;
        test::write_file("old.bin", p.original);
        test::write_file("new.bin", p.modified);
        ASSERT_EQ(run_cli({"create", "-c", "-q", "old.bin", "new.bin", "-o", "valid.vrn"}).status,
                  0);
        valid = test::read_file("valid.vrn");
        ASSERT_EQ(static_cast<int>(valid.at(8)), GetParam() == sweep_fixture::shifted_data ? 1
                                                 : GetParam() == sweep_fixture::moved_code ? 2
                                                                                           : 3);
        ASSERT_EQ(unlink("new.bin"), 0);
        ASSERT_EQ(mkdir("run", 0755), 0);
        ASSERT_EQ(chdir("run"), 0);
    }

    // What the command line must say of `patch`: its first fault's message, or nothing for a
    // patch that applies (then `name` is the file it writes).
    std::string expected_error(const std::string &patch, std::string *name) {
        reference::compact_outcome r =
            reference::apply_compact(original, patch, test::transformed_copy);
        switch (r.verdict) {
        case reference::compact_outcome::rebuilt:
            *name = reference::output_name_for(r.modified_name);
            return "";
        case reference::compact_outcome::not_compact:
            return reference::apply(original, patch, "p.vrn").error;
        case reference::compact_outcome::cut:
            return "\"p.vrn\" is incomplete: the compact patch ends too soon.\n";
        case reference::compact_outcome::damaged:
            return "\"p.vrn\" is damaged: it does not match its checksum.\n";
        case reference::compact_outcome::wrong_result:
            return "The file rebuilt from \"p.vrn\" does not match the checksum the patch "
                   "records.\n";
        case reference::compact_outcome::newer:
            return "\"p.vrn\" needs a newer VarnPatch: it is a compact patch of a later version.\n";
        case reference::compact_outcome::invalid:
            return "\"p.vrn\" is damaged: its contents break the compact patch format.\n";
        case reference::compact_outcome::wrong_original:
            return "'Old' file is different from the one used to create this patch\n";
        }
        return "?";
    }

    testing::AssertionResult verdict_holds(const std::string &patch) {
        test::write_file("../p.vrn", patch);
        cli_result r = run_cli({"apply", "-q", "../old.bin", "../p.vrn"});
        std::string name;
        std::string error = expected_error(patch, &name);
        std::vector<std::string> written = test::entries(".");
        if (!r.out.empty()) {
            return testing::AssertionFailure() << "standard output was written";
        }
        if (!error.empty()) {
            if (r.status != 1 || r.err != error || !written.empty()) {
                return testing::AssertionFailure()
                       << "expected exit 1 with \"" << error << "\" and no output, got " << r.status
                       << " with \"" << r.err << "\" and " << written.size() << " file(s)";
            }
            ++refused;
            return testing::AssertionSuccess();
        }
        if (r.status != 0 || written != std::vector<std::string>{name}) {
            return testing::AssertionFailure() << "expected \"" << name << "\", got " << r.status
                                               << " with \"" << r.err << "\"";
        }
        unlink(name.c_str());
        ++applied;
        return testing::AssertionSuccess();
    }

    std::string original, valid;
    int refused = 0, applied = 0;
};

TEST_P(CompactSweep, EveryChangedByteIsRefused) {
    ASSERT_TRUE(verdict_holds(valid));
    ASSERT_EQ(applied, 1) << "the unchanged patch must apply";
    for (std::size_t at = 0; at < valid.size(); ++at) {
        for (unsigned char change : {0x01, 0x80, 0xFF}) {
            std::string changed = valid;
            changed[at] = static_cast<char>(changed[at] ^ change);
            ASSERT_TRUE(verdict_holds(changed)) << "byte " << at << " xor " << int{change};
        }
        for (char value : {'\0', '1'}) {
            if (valid[at] != value) {
                std::string changed = valid;
                changed[at] = value;
                ASSERT_TRUE(verdict_holds(changed)) << "byte " << at << " set to " << int{value};
            }
        }
    }
    EXPECT_EQ(applied, 1);
}

TEST_P(CompactSweep, EveryCutIsRefused) {
    for (std::size_t length = 0; length < valid.size(); ++length) {
        ASSERT_TRUE(verdict_holds(valid.substr(0, length))) << "cut to " << length << " bytes";
    }
    EXPECT_EQ(applied, 0);
}

// With its footer made right again, changed bytes reach the header, the block tables and
// the streams: each is refused with the message its fault calls for, or applies as the
// reference reader says.
TEST_P(CompactSweep, ChangesBehindAValidChecksumAreRefusedOrAppliedAsTheyNowRead) {
    for (std::size_t at = 0; at + 24 < valid.size(); ++at) {
        for (unsigned char change : {0x01, 0x10, 0x80}) {
            std::string changed = valid;
            changed[at] = static_cast<char>(changed[at] ^ change);
            ASSERT_TRUE(verdict_holds(reference::with_footer_fixed(changed)))
                << "byte " << at << " xor " << int{change};
        }
    }
    EXPECT_GT(refused, 0);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, CompactSweep,
                         testing::Values(sweep_fixture::shifted_data, sweep_fixture::moved_code,
                                         sweep_fixture::moved_module),
                         [](const testing::TestParamInfo<sweep_fixture> &info) {
                             return testing::PrintToString(info.param);
                         });

} // namespace

// The corruption sweep: valid patches with every byte changed in turn, and cut at every
// length, applied through the command line. Each result must be either refused with the one
// message that its first fault calls for and nothing written, or applied to exactly the file
// that the damaged patch now describes. The reference reader, which shares no code with the
// engine, says which.
#include "reference_patch.h"
#include "run_cli.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

struct sweep_case {
    const char *label;
    std::string original;
    std::string patch;
};

void PrintTo(const sweep_case &c, std::ostream *os) {
    *os << c.label;
}

// Each run happens in the empty folder run/ beside the two inputs, so that an output that
// lands anywhere but in run/ under the expected name shows.
class CorruptionSweep : public testing::TestWithParam<sweep_case> {
  protected:
    void SetUp() override {
        ASSERT_NE(getcwd(saved_cwd, sizeof saved_cwd), nullptr);
        test::write_file(dir.file("old.bin"), GetParam().original);
        ASSERT_EQ(mkdir(dir.file("run").c_str(), 0755), 0);
        ASSERT_EQ(chdir(dir.file("run").c_str()), 0);
    }
    void TearDown() override { ASSERT_EQ(chdir(saved_cwd), 0); }

    // Applies `patch` and holds the outcome against the reference reader.
    testing::AssertionResult verdict_holds(const std::string &patch) {
        test::write_file(dir.file("p.vrn"), patch);
        cli_result r = run_cli({"apply", "-q", "../old.bin", "../p.vrn"});
        const int status = r.status;
        const std::string &shown = r.err;
        reference::apply_outcome expected = reference::apply(GetParam().original, patch, "p.vrn");

        if (dir.entries() != std::vector<std::string>{"old.bin", "p.vrn", "run"}) {
            return testing::AssertionFailure() << "a file appeared beside the inputs";
        }
        if (!r.out.empty()) {
            return testing::AssertionFailure() << "standard output was written";
        }
        std::vector<std::string> written = test::entries(".");
        if (!expected.error.empty()) {
            if (status != 1 || shown != expected.error || !written.empty()) {
                return testing::AssertionFailure()
                       << "expected exit 1 with \"" << expected.error << "\" and no output, got "
                       << status << " with \"" << shown << "\" and " << written.size()
                       << " file(s)";
            }
            ++refused;
            return testing::AssertionSuccess();
        }
        if (status != 0 || shown != "" ||
            written != std::vector<std::string>{expected.output_name}) {
            return testing::AssertionFailure()
                   << "expected exit 0 writing \"" << expected.output_name << "\", got " << status
                   << " with \"" << shown << "\" and " << written.size() << " file(s)";
        }
        bool same = test::read_file(expected.output_name) == expected.rebuilt;
        unlink(expected.output_name.c_str());
        if (!same) {
            return testing::AssertionFailure() << "the rebuilt file differs from what the patch "
                                                  "describes";
        }
        ++applied;
        return testing::AssertionSuccess();
    }

    test::temp_dir dir;
    char saved_cwd[4096] = {};
    int refused = 0;
    int applied = 0;
};

TEST_P(CorruptionSweep, EveryChangedByteIsRefusedOrAppliedAsItNowReads) {
    const std::string &valid = GetParam().patch;
    ASSERT_TRUE(verdict_holds(valid));
    ASSERT_EQ(applied, 1) << "the unchanged patch must apply";
    for (std::size_t at = 0; at < valid.size(); ++at) {
        for (int value = 0; value < 256; ++value) {
            if (static_cast<unsigned char>(valid[at]) == value) {
                continue;
            }
            std::string changed = valid;
            changed[at] = static_cast<char>(value);
            ASSERT_TRUE(verdict_holds(changed)) << "byte " << at << " set to " << value;
        }
    }
    // Both verdicts occur: a sweep that only ever refuses would prove little about applying.
    EXPECT_GT(refused, 0);
    EXPECT_GT(applied, 1);
}

TEST_P(CorruptionSweep, EveryCutIsRefusedOrAppliedAsItNowReads) {
    const std::string &valid = GetParam().patch;
    for (std::size_t length = 0; length < valid.size(); ++length) {
        ASSERT_TRUE(verdict_holds(valid.substr(0, length))) << "cut to " << length << " bytes";
    }
    EXPECT_GT(refused, 0);
}

std::string original_of(std::size_t length) {
    std::string bytes;
    std::uint32_t x = 12345;
    for (std::size_t i = 0; i < length; ++i) {
        x = x * 1103515245u + 12345u;
        bytes += static_cast<char>(x >> 24);
    }
    return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Patches, CorruptionSweep,
    testing::Values(
        sweep_case{"worked_example", test::read_file(test::data_file("old.bin")),
                   test::read_file(test::data_file("worked-example.vrn"))},
        sweep_case{"trailer_without_length", test::read_file(test::data_file("old.bin")),
                   test::read_file(test::data_file("trailer-without-length.vrn"))},
        // Every field width: 2- and 4-byte offsets and lengths, a 4-byte addition length, a
        // match that ends exactly at the end of the original and one that repeats a range.
        sweep_case{"all_widths", original_of(70000),
                   test::make_patch(
                       "\x15" + test::le(300, 2) + test::le(400, 2) +        // 2-byte fields
                           "\x01" + test::le(69000, 4) + test::le(1000, 4) + // 4-byte fields
                           "\x0D" + test::le(65535, 2) + test::le(16, 1) +   // 2, then 1 byte
                           std::string("\x00", 1) + test::le(3, 4) + "xyz" + // 4-byte addition
                           "\x0B" + test::le(0, 1) + test::le(16, 1) + "\x04" + test::le(2, 2) +
                           "ok",
                       "VarnPatch|orig|mod|70000|")},
        // A patch with nothing but additions and an empty original.
        sweep_case{"additions_only", "",
                   test::make_patch(test::bytes({0x02, 0x04}) + "data" + test::bytes({0x02, 0x00}),
                                    "VarnPatch|a|b|0|")}),
    [](const testing::TestParamInfo<sweep_case> &info) { return std::string(info.param.label); });

} // namespace

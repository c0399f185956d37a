// Bad inputs to the command line: originals shorter than the patch expects, files too large
// for the format, pipes and devices, names too long. Each ends in exit status 1 with one clear
// message, no output, and a file that stood at the target untouched. The faults met while
// writing an output are in output_fault_test.cpp.
#include "fault_support.h"
#include "run_cli.h"

#include <gtest/gtest.h>

#include <climits>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Faults = faults::fixture;
using faults::sparse_file;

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
    const char *which; // the file made large: old.bin, mod.bin or p.vrn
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
    test::write_file("mod.bin", test::read_file(test::data_file("new.bin")));
    test::write_file("p.vrn", test::read_file(test::data_file("trailer-without-length.vrn")));
    sparse_file(c.which, c.length);
    cli_result r = run_cli(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.message);
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"mod.bin", "old.bin", "p.vrn"}));
}

const std::vector<std::string> apply_args{"apply", "-q", "old.bin", "p.vrn"};
const std::vector<std::string> create_args{"create", "-q", "old.bin", "mod.bin", "-o", "out.vrn"};

INSTANTIATE_TEST_SUITE_P(
    Cases, LargeInputs,
    testing::Values(
        large_case{"original_4GiB", "old.bin", 0x100000000ll, apply_args,
                   "\"old.bin\" is too large: files of 4 GiB or more are not supported.\n"},
        large_case{"original_5GiB", "old.bin", 0x140000000ll, apply_args,
                   "\"old.bin\" is too large: files of 4 GiB or more are not supported.\n"},
        large_case{"patch_4GiB", "p.vrn", 0x100000000ll, apply_args,
                   "\"p.vrn\" is too large: files of 4 GiB or more are not supported.\n"},
        large_case{"info_patch_4GiB",
                   "p.vrn",
                   0x100000000ll,
                   {"info", "p.vrn"},
                   "\"p.vrn\" is too large: files of 4 GiB or more are not supported.\n"},
        // All zeros: measured, then its trailer fails.
        large_case{"patch_just_under_4GiB", "p.vrn", 0xFFFFFFFFll, apply_args,
                   "\"p.vrn\" is not a valid VarnPatch file (3).\n"},
        large_case{"create_original_4GiB", "old.bin", 0x100000000ll, create_args,
                   "\"old.bin\" is too large: files of 4 GiB or more are not supported.\n"},
        large_case{"create_modified_4GiB", "mod.bin", 0x100000000ll, create_args,
                   "\"mod.bin\" is too large: files of 4 GiB or more are not supported.\n"}),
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

using LargeCreate = faults::fixture;

// A sparse original of 3 GiB with 8 KiB of its own far into it: the patch of those 8 KiB
// records the length as the signed number the format writes, matches them at their offset
// beyond 2 GiB, and applies back to them.
TEST_F(LargeCreate, ThreeGiBOriginalServesAFarMatch) {
    const off_t length = 3000000000ll;
    const off_t far = 2900000000ll;
    const std::string piece = faults::random_bytes(8192, 5);
    sparse_file("big.bin", length, piece, far);
    test::write_file("piece.bin", piece);

    cli_result r = run_cli({"create", "-q", "big.bin", "piece.bin", "-o", "p.vrn"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string patch = test::read_file("p.vrn");
    EXPECT_NE(patch.find("VarnPatch|big.bin|piece.bin|-1294967296|"), std::string::npos);
    // The first match command (after the bytes skipped before an indexed position) copies from
    // beyond 2 GiB: its 4-byte offset lies within the piece.
    ASSERT_GE(patch.size(), 2u);
    std::size_t at = 0;
    if (!(patch[0] & 1)) {
        const unsigned cmd = static_cast<unsigned char>(patch[0]);
        std::uint32_t skipped = (cmd & 0x02)   ? static_cast<unsigned char>(patch[1])
                                : (cmd & 0x04) ? static_cast<unsigned char>(patch[1]) |
                                                     static_cast<unsigned char>(patch[2]) << 8
                                               : 0;
        at = 1 + ((cmd & 0x02) ? 1 : (cmd & 0x04) ? 2 : 4) + skipped;
    }
    ASSERT_LT(at + 5, patch.size());
    EXPECT_EQ(static_cast<unsigned char>(patch[at]) & 0x07, 0x01) << "a match with a 4-byte offset";
    std::uint32_t offset = 0;
    for (int k = 3; k >= 0; --k) {
        offset =
            offset * 256 + static_cast<unsigned char>(patch[at + 1 + static_cast<std::size_t>(k)]);
    }
    EXPECT_GE(offset, static_cast<std::uint32_t>(far));
    EXPECT_LT(offset, static_cast<std::uint32_t>(far + 8192));

    cli_result info = run_cli({"info", "p.vrn"});
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("Original length:    3000000000 bytes\n"), std::string::npos)
        << info.out;
    r = run_cli({"apply", "-q", "big.bin", "p.vrn", "-o", "back.bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::read_file("back.bin"), piece);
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

// A named pipe as an original or a modified file would block the run for ever waiting for a
// writer (one as the patch is read as standard input is); a device or a pipe as the target
// would be replaced by a plain file. Each is refused and stays as it was.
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
        special_case{"device_as_patch",
                     {"apply", "-q", "old.bin", "device"},
                     "varnpatch: \"device\" is not a regular file\n"},
        special_case{"pipe_as_original",
                     {"apply", "-q", "pipe", "p.vrn", "-o", "out"},
                     "varnpatch: \"pipe\" is not a regular file\n"},
        special_case{"device_as_original",
                     {"apply", "-q", "device", "p.vrn", "-o", "out"},
                     "varnpatch: \"device\" is not a regular file\n"},
        special_case{
            "device_for_info", {"info", "device"}, "varnpatch: \"device\" is not a regular file\n"},
        special_case{"pipe_as_output",
                     {"apply", "-q", "-f", "old.bin", "p.vrn", "-o", "pipe"},
                     "varnpatch: \"pipe\" is not a regular file; name a file to write with -o\n"},
        special_case{"device_as_output",
                     {"apply", "-q", "-f", "old.bin", "p.vrn", "-o", "device"},
                     "varnpatch: \"device\" is not a regular file; name a file to write with "
                     "-o\n"},
        special_case{"pipe_as_modified",
                     {"create", "-q", "old.bin", "pipe", "-o", "out.vrn"},
                     "varnpatch: \"pipe\" is not a regular file\n"},
        special_case{"device_as_original_to_create",
                     {"create", "-q", "device", "old.bin", "-o", "out.vrn"},
                     "varnpatch: \"device\" is not a regular file\n"},
        special_case{"pipe_as_created_patch",
                     {"create", "-q", "-f", "old.bin", "p.vrn", "-o", "pipe"},
                     "varnpatch: \"pipe\" is not a regular file; name a file to write with -o\n"}),
    [](const testing::TestParamInfo<special_case> &info) { return std::string(info.param.label); });

} // namespace

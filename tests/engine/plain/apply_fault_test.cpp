// Streams that fail part-way: every read or write failure during a check or an apply run is
// one report naming the file, and the run fails; nothing counts a half-written output as done.
#include "core/messages.h"
#include "core/output.h"
#include "core/report.h"
#include "core/run.h"
#include "plain/patch.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// An original of `length` bytes and a patch that copies all of it with one match, followed by a
// short addition: the output is length + 2 bytes.
std::string copy_all_patch(std::uint32_t length) {
    std::string stream = test::bytes({0x01});
    for (int i = 0; i < 4; ++i) {
        stream += '\0'; // offset 0
    }
    for (int i = 0; i < 4; ++i) {
        stream += static_cast<char>((length >> (8 * i)) & 0xFF);
    }
    stream += test::bytes({0x02, 0x02}) + "!!";
    return test::make_patch(stream, "VarnPatch|old.bin|new.bin|" + std::to_string(length) + "|");
}

std::string pattern(std::size_t length) {
    std::string bytes(length, '\0');
    for (std::size_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<char>(i * 7 + i / 251);
    }
    return bytes;
}

class StreamFaults : public testing::Test {
  protected:
    void SetUp() override {
        test::reset_engine();
        varn::set_name(test::engine().patchname, "x.vrn");
        varn::set_name(test::engine().fromname, "old.bin");
        varn::set_name(test::engine().toname, "new.bin");
    }
    void TearDown() override { test::reset_engine(); }
    test::recorder rec;
    std::string sink; // what the output stream passed on; outlives the streams TearDown closes
};

struct write_case {
    const char *label;
    std::uint32_t original_length;
    std::size_t fail_after; // bytes the "disk" takes before it is full
};

void PrintTo(const write_case &c, std::ostream *os) {
    *os << c.label;
}

class FullDisk : public StreamFaults, public testing::WithParamInterface<write_case> {};

// Small outputs fail only when the stream's buffer is flushed at the close; large ones fail in
// the middle of the command stream. Both must be seen.
TEST_P(FullDisk, FailsTheRunWithOneReport) {
    const write_case &c = GetParam();
    std::string original = pattern(c.original_length);
    test::engine().patchfp = test::failing_reader(copy_all_patch(c.original_length), SIZE_MAX);
    ASSERT_EQ(varn::test_patch(test::engine()), 1);
    test::engine().fromfp = test::failing_reader(original, SIZE_MAX);
    test::engine().tofp = test::failing_writer(&sink, c.fail_after);
    EXPECT_EQ(varn::varnpatch(test::engine()), -1);
    EXPECT_EQ(rec.errors, (std::vector<std::string>{"Could not write \"new.bin\".\n"}));
    EXPECT_LE(sink.size(), c.fail_after);
    EXPECT_EQ(sink, (original + "!!").substr(0, sink.size())); // what got through is not garbage
}

INSTANTIATE_TEST_SUITE_P(Cases, FullDisk,
                         testing::Values(write_case{"small_nothing_fits", 300, 0},
                                         write_case{"small_one_byte_short", 300, 301},
                                         write_case{"large_nothing_fits", 200000, 0},
                                         write_case{"large_full_midway", 200000, 70000},
                                         write_case{"large_one_byte_short", 200000, 200001}),
                         [](const testing::TestParamInfo<write_case> &info) {
                             return std::string(info.param.label);
                         });

TEST_F(StreamFaults, ADiskWithExactlyEnoughRoomSucceeds) {
    std::string original = pattern(200000);
    test::engine().patchfp = test::failing_reader(copy_all_patch(200000), SIZE_MAX);
    ASSERT_EQ(varn::test_patch(test::engine()), 1);
    test::engine().fromfp = test::failing_reader(original, SIZE_MAX);
    test::engine().tofp = test::failing_writer(&sink, 200002);
    EXPECT_EQ(varn::varnpatch(test::engine()), 0);
    EXPECT_TRUE(rec.errors.empty());
    EXPECT_EQ(sink, original + "!!");
}

struct read_case {
    const char *label;
    bool in_patch;    // else in the original
    std::size_t from; // the failing range
    std::size_t to;
    bool check_fails;    // the failure already stops test_patch
    std::string message; // the one report
};

void PrintTo(const read_case &c, std::ostream *os) {
    *os << c.label;
}

class ReadErrors : public StreamFaults, public testing::WithParamInterface<read_case> {};

TEST_P(ReadErrors, FailTheRunWithOneReport) {
    const read_case &c = GetParam();
    std::string patch = test::read_file(test::data_file("worked-example.vrn"));
    std::string original = test::read_file(test::data_file("old.bin"));
    test::engine().patchfp = c.in_patch ? test::failing_reader(patch, c.from, c.to)
                                        : test::failing_reader(patch, SIZE_MAX);
    if (c.check_fails) {
        EXPECT_EQ(varn::test_patch(test::engine()), 0);
    } else {
        ASSERT_EQ(varn::test_patch(test::engine()), 1);
        test::engine().fromfp = c.in_patch ? test::failing_reader(original, SIZE_MAX)
                                           : test::failing_reader(original, c.from, c.to);
        test::engine().tofp = test::failing_writer(&sink, SIZE_MAX);
        EXPECT_EQ(varn::varnpatch(test::engine()), -1);
    }
    EXPECT_EQ(rec.errors, std::vector<std::string>{c.message});
}

// The worked example: its stream holds a match (0..2), an addition of "abc" (3..7), a match
// (8..12) and the tail addition (13..22); the trailer follows at 23. The original's bytes
// 0..31 and 256..555 are copied.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadErrors,
    testing::Values(read_case{"length_field", true, 54, 59, true, "Could not read \"x.vrn\".\n"},
                    read_case{"trailer_text", true, 30, 40, true, "Could not read \"x.vrn\".\n"},
                    read_case{"first_command", true, 0, 1, false, "Could not read \"x.vrn\".\n"},
                    read_case{"addition_data", true, 6, 7, false, "Could not read \"x.vrn\".\n"},
                    read_case{"tail_data", true, 20, 23, false, "Could not read \"x.vrn\".\n"},
                    read_case{"original_first_match", false, 10, 20, false,
                              "Could not read \"old.bin\".\n"},
                    read_case{"original_second_match", false, 500, 600, false,
                              "Could not read \"old.bin\".\n"}),
    [](const testing::TestParamInfo<read_case> &info) { return std::string(info.param.label); });

TEST_F(StreamFaults, ReadErrorOutsideTheCopiedRangesDoesNotMatter) {
    test::engine().patchfp =
        test::failing_reader(test::read_file(test::data_file("worked-example.vrn")), SIZE_MAX);
    ASSERT_EQ(varn::test_patch(test::engine()), 1);
    test::engine().fromfp =
        test::failing_reader(test::read_file(test::data_file("old.bin")), 100, 200);
    test::engine().tofp = test::failing_writer(&sink, SIZE_MAX);
    EXPECT_EQ(varn::varnpatch(test::engine()), 0);
    EXPECT_TRUE(rec.errors.empty());
    EXPECT_EQ(sink, test::read_file(test::data_file("new.bin")));
}

struct file_kind {
    const char *label;
    void (*make)(const std::string &path);
    bool readable; // taken as an input
};

void PrintTo(const file_kind &k, std::ostream *os) {
    *os << k.label;
}

class FileKinds : public testing::TestWithParam<file_kind> {
  protected:
    test::temp_dir dir;
};

// Inputs are measured and read anywhere, outputs are moved over their target: only regular
// files serve as either (block devices as inputs too). A named pipe is refused at once, never
// waited on.
TEST_P(FileKinds, AreTakenOnlyWhenTheyCanServe) {
    const std::string path = dir.file("f");
    GetParam().make(path);
    errno = 0;
    FILE *in = varn::input_open(path.c_str());
    EXPECT_EQ(in != nullptr, GetParam().readable);
    if (in) {
        char c = 0;
        EXPECT_EQ(std::fread(&c, 1, 1, in), 1u);
        EXPECT_EQ(c, 'x');
        std::fclose(in);
    } else {
        EXPECT_EQ(errno, EINVAL);
    }

    struct stat before {};
    ASSERT_EQ(lstat(path.c_str(), &before), 0);
    varn::pending_output out;
    errno = 0;
    FILE *fp = varn::pending_open(out, path, 0644);
    EXPECT_EQ(fp != nullptr, GetParam().readable);
    if (fp) {
        std::fclose(fp);
        varn::pending_discard(out);
    } else {
        EXPECT_EQ(errno, EINVAL);
    }
    struct stat after {};
    ASSERT_EQ(lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode); // left as it was
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"f"});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FileKinds,
    testing::Values(
        file_kind{"regular", [](const std::string &p) { test::write_file(p, "x"); }, true},
        file_kind{"named_pipe", [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); },
                  false},
        file_kind{"device",
                  [](const std::string &p) { ASSERT_EQ(symlink("/dev/null", p.c_str()), 0); },
                  false},
        file_kind{"folder", [](const std::string &p) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0); },
                  false}),
    [](const testing::TestParamInfo<file_kind> &info) { return std::string(info.param.label); });

} // namespace

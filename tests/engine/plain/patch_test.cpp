// Checking a patch's trailer and applying its command stream.
#include "core/io.h"
#include "core/messages.h"
#include "core/report.h"
#include "core/run.h"
#include "plain/patch.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

// A patch from a command stream and a trailer text, with the blank-padded length field.
std::string make_patch(const std::string &stream, const std::string &trailer) {
    char field[16];
    std::snprintf(field, sizeof field, "%-5d", static_cast<int>(trailer.size()));
    return stream + trailer + field;
}

class PatchTest : public testing::Test {
  protected:
    void SetUp() override { test::reset_engine(); }
    void TearDown() override { test::reset_engine(); }

    // Opens the patch as patchfp, named "x.vrn", and checks it.
    std::int32_t check(const std::string &patch) {
        test::write_file(dir.file("x.vrn"), patch);
        varn::set_name(test::engine().patchname, "x.vrn");
        test::engine().patchfp = std::fopen(dir.file("x.vrn").c_str(), "rb");
        return varn::test_patch(test::engine());
    }
    // Opens the original and a fresh output, then applies.
    std::int32_t apply(const std::string &original) {
        test::write_file(dir.file("old.bin"), original);
        varn::set_name(test::engine().fromname, "old.bin");
        test::engine().fromfp = std::fopen(dir.file("old.bin").c_str(), "rb");
        test::engine().tofp = std::fopen(dir.file("out.bin").c_str(), "wb");
        return varn::varnpatch(test::engine());
    }
    std::string output() {
        if (test::engine().tofp) {
            std::fflush(test::engine().tofp);
        }
        return test::read_file(dir.file("out.bin"));
    }

    test::temp_dir dir;
    test::recorder rec;
};

TEST_F(PatchTest, WorkedExampleChecksAndApplies) {
    ASSERT_EQ(check(test::read_file(test::data_file("worked-example.vrn"))), 1);
    EXPECT_EQ(test::engine().patchlen, 23u);
    EXPECT_EQ(test::engine().ofilelen, 1000u);
    EXPECT_STREQ(test::engine().toname, "new.bin");
    EXPECT_STREQ(varn::recorded_original_name(test::engine()), "old.bin");
    EXPECT_EQ(ftell(test::engine().patchfp), 0);
    EXPECT_EQ(rec.console(), "\nThis Patch was generated from\n -> orig-file \"old.bin\"\n"
                             " ->  new-file \"new.bin\"\n\n");
    EXPECT_TRUE(rec.errors.empty());

    EXPECT_EQ(apply(test::read_file(test::data_file("old.bin"))), 0);
    EXPECT_EQ(test::engine().match_no, 2u);
    EXPECT_EQ(test::engine().fromfp, nullptr);
    EXPECT_EQ(test::engine().tofp, nullptr);
    EXPECT_EQ(test::engine().patchfp, nullptr);
    EXPECT_EQ(output(), test::read_file(test::data_file("new.bin")));
    EXPECT_TRUE(rec.errors.empty());
}

struct trailer_case {
    const char *label;
    std::string patch;
    std::string message;
};

void PrintTo(const trailer_case &c, std::ostream *os) {
    *os << c.label;
}

class TrailerChecks : public PatchTest, public testing::WithParamInterface<trailer_case> {};

TEST_P(TrailerChecks, FailWithTheirMessage) {
    EXPECT_EQ(check(GetParam().patch), 0);
    ASSERT_EQ(rec.errors.size(), 1u);
    EXPECT_EQ(rec.errors[0], GetParam().message);
    EXPECT_NE(test::engine().patchfp, nullptr); // left open for the caller
    EXPECT_EQ(test::engine().toname, nullptr);
}

const std::string stream = test::bytes({0x0B, 0x00, 0x20});

INSTANTIATE_TEST_SUITE_P(
    Cases, TrailerChecks,
    testing::Values(
        trailer_case{"empty", "", "\"x.vrn\" is not a valid VarnPatch file (1).\n"},
        trailer_case{"four_bytes", "abcd", "\"x.vrn\" is not a valid VarnPatch file (1).\n"},
        trailer_case{"five_digits", "12345", "\"x.vrn\" is not a valid VarnPatch file (2).\n"},
        // A length field naming a trailer that would not fit the 4096-byte buffer is refused
        // before it is read, even though the file is long enough.
        trailer_case{"oversized", std::string(5000, 'x') + "4500 ",
                     "\"x.vrn\" is not a valid VarnPatch file (2).\n"},
        trailer_case{"blanks", "     ", "\"x.vrn\" is not a valid VarnPatch file (3).\n"},
        trailer_case{"no_digits", stream + "abc  ",
                     "\"x.vrn\" is not a valid VarnPatch file (3).\n"},
        trailer_case{"lower_case_magic", make_patch(stream, "varnpatch|a|b|3|"),
                     "\"x.vrn\" is not a valid VarnPatch file (4).\n"},
        trailer_case{"longer_magic", make_patch(stream, "VarnPatchX|a|b|3|"),
                     "\"x.vrn\" is not a valid VarnPatch file (4).\n"},
        trailer_case{"magic_with_zero", make_patch(stream, std::string("VarnPatch\0X|a|b|3|", 18)),
                     "\"x.vrn\" is not a valid VarnPatch file (4).\n"},
        trailer_case{"no_second_bar", make_patch(stream, "VarnPatch|abc"),
                     "\"x.vrn\" is not a valid VarnPatch file (5).\n"},
        trailer_case{"no_third_bar", make_patch(stream, "VarnPatch|a|b"),
                     "\n\"x.vrn\" is not a valid VarnPatch file (6).\n"}),
    [](const testing::TestParamInfo<trailer_case> &info) { return std::string(info.param.label); });

TEST_F(PatchTest, SixthCheckFollowsTheOriginalNameLine) {
    EXPECT_EQ(check(make_patch(stream, "VarnPatch|a|b")), 0);
    EXPECT_EQ(rec.console(), "\nThis Patch was generated from\n -> orig-file \"a\"\n"
                             "\n\"x.vrn\" is not a valid VarnPatch file (6).\n");
}

TEST_F(PatchTest, TrailerWithoutLengthAcceptsAnyOriginal) {
    ASSERT_EQ(check(test::read_file(test::data_file("trailer-without-length.vrn"))), 1);
    EXPECT_EQ(test::engine().ofilelen, 0u);
    std::string original = test::read_file(test::data_file("old.bin")) + "one more byte";
    EXPECT_EQ(apply(original), 0);
    EXPECT_EQ(output(), test::read_file(test::data_file("new.bin")));
}

TEST_F(PatchTest, RecordedLengthOfZeroSkipsTheLengthCheck) {
    ASSERT_EQ(check(make_patch(test::bytes({0x02, 0x02}) + "hi", "VarnPatch|e|f|0|")), 1);
    EXPECT_EQ(apply("anything at all"), 0);
    EXPECT_EQ(output(), "hi");
}

TEST_F(PatchTest, DifferentOriginalIsRefusedWithStreamsOpen) {
    ASSERT_EQ(check(test::read_file(test::data_file("worked-example.vrn"))), 1);
    EXPECT_EQ(apply(test::read_file(test::data_file("old.bin")) + "x"), -1);
    EXPECT_EQ(rec.errors, (std::vector<std::string>{
                              "'Old' file is different from the one used to create this patch\n"}));
    EXPECT_NE(test::engine().fromfp, nullptr);
    EXPECT_NE(test::engine().tofp, nullptr);
    EXPECT_NE(test::engine().patchfp, nullptr);
    EXPECT_EQ(output(), "");
}

TEST_F(PatchTest, NegativeRecordedLengthReadsBackAsTheUnsignedLength) {
    // An original of 3000000000 bytes is recorded as the signed 32-bit -1294967296.
    // One match: 4-byte offset 2999999990 (0xB2D05DF6), 1-byte length 8.
    std::string patch = make_patch(test::bytes({0x09, 0xF6, 0x5D, 0xD0, 0xB2, 0x08}),
                                   "VarnPatch|big|out|-1294967296|");
    ASSERT_EQ(check(patch), 1);
    EXPECT_EQ(test::engine().ofilelen, 3000000000u);

    // A sparse original of that length, with a marker far into it that the match serves.
    std::string path = dir.file("big");
    int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_EQ(ftruncate(fd, 3000000000ll), 0);
    ASSERT_EQ(pwrite(fd, "far away", 8, 2999999990ll), 8);
    close(fd);
    varn::set_name(test::engine().fromname, "big");
    test::engine().fromfp = std::fopen(path.c_str(), "rb");
    test::engine().tofp = std::fopen(dir.file("out.bin").c_str(), "wb");
    EXPECT_EQ(varn::varnpatch(test::engine()), 0) << (rec.errors.empty() ? "" : rec.errors[0]);
    EXPECT_EQ(output(), std::string("far away", 8));
}

TEST_F(PatchTest, ProgressRisesStrictlyAndNeverReportsZero) {
    std::string commands;
    for (int i = 0; i < 300; ++i) {
        commands += test::bytes({0x02, 0x01, 'a' + i % 26});
    }
    ASSERT_EQ(check(make_patch(commands, "VarnPatch|o|m|5|")), 1);
    ASSERT_EQ(apply("12345"), 0);
    ASSERT_FALSE(rec.percents.empty());
    EXPECT_EQ(rec.percents.front(), 1);
    for (std::size_t i = 1; i < rec.percents.size(); ++i) {
        EXPECT_GT(rec.percents[i], rec.percents[i - 1]);
    }
    EXPECT_LE(rec.percents.back(), 99);
    EXPECT_EQ(rec.console().find("\r0%"), std::string::npos);
}

TEST_F(PatchTest, SingleCommandReportsNoProgress) {
    ASSERT_EQ(check(make_patch(test::bytes({0x02, 0x03}) + "abc", "VarnPatch|o|m|")), 1);
    ASSERT_EQ(apply(""), 0);
    EXPECT_TRUE(rec.percents.empty());
    EXPECT_EQ(output(), "abc");
}

TEST_F(PatchTest, EmptyCommandStreamRebuildsAnEmptyFile) {
    ASSERT_EQ(check(make_patch("", "VarnPatch|o|m|")), 1);
    ASSERT_EQ(apply("12345"), 0);
    EXPECT_TRUE(rec.percents.empty());
    EXPECT_TRUE(rec.errors.empty());
    EXPECT_EQ(output(), "");
}

struct damage_case {
    const char *label;
    std::string stream;
};

void PrintTo(const damage_case &c, std::ostream *os) {
    *os << c.label;
}

class DamagedStreams : public PatchTest, public testing::WithParamInterface<damage_case> {};

TEST_P(DamagedStreams, AreReportedNotTruncated) {
    ASSERT_EQ(check(make_patch(GetParam().stream, "VarnPatch|old.bin|new.bin|")), 1);
    EXPECT_EQ(apply(test::read_file(test::data_file("old.bin"))), -1);
    EXPECT_EQ(rec.errors, (std::vector<std::string>{
                              "\"x.vrn\" is damaged: a command runs past the end of the patch "
                              "or of the original.\n"}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedStreams,
    testing::Values(
        // The last addition claims more data than stands before the trailer.
        damage_case{"addition_data_into_trailer",
                    test::bytes({0x0B, 0x00, 0x10, 0x02, 0x09}) + "abc"},
        // A match whose length field is cut off by the trailer.
        damage_case{"match_field_cut", test::bytes({0x0B, 0x00, 0x10, 0x01, 0x00})},
        damage_case{"addition_length_cut", test::bytes({0x02, 0x01, 'a', 0x04, 0x01})},
        // A match that reaches past the end of the 1000-byte original.
        damage_case{"match_past_original", test::bytes({0x15, 0xE0, 0x03, 0x10, 0x00})},
        damage_case{"match_offset_past_original",
                    test::bytes({0x09, 0xFF, 0xFF, 0x00, 0x00, 0x01})}),
    [](const testing::TestParamInfo<damage_case> &info) { return std::string(info.param.label); });

// Commands are read ahead of their copies: damage found there is still reported only once
// every command before it has been done and its progress shown.
TEST_F(PatchTest, DamageBehindManyCommandsComesAfterTheirProgress) {
    std::string commands;
    for (int i = 0; i < 100; ++i) {
        commands += test::bytes({0x02, 0x01, 'a' + i % 26});
    }
    commands += test::bytes({0x15, 0xE0, 0x03, 0x10, 0x00}); // past the 1000-byte original
    ASSERT_EQ(check(make_patch(commands, "VarnPatch|old.bin|new.bin|")), 1);
    EXPECT_EQ(apply(test::read_file(test::data_file("old.bin"))), -1);
    EXPECT_EQ(rec.errors, (std::vector<std::string>{
                              "\"x.vrn\" is damaged: a command runs past the end of the patch "
                              "or of the original.\n"}));
    ASSERT_FALSE(rec.percents.empty());
    EXPECT_EQ(rec.percents.back(), 98); // the damaged command's, at 300 of 305 bytes
}

TEST_F(PatchTest, ReadErrorInTheCommandStreamFailsTheRun) {
    // The worked example's stream fails at offsets 10 to 20, inside the commands; the trailer
    // behind them reads fine.
    varn::set_name(test::engine().patchname, "x.vrn");
    test::engine().patchfp =
        test::failing_reader(test::read_file(test::data_file("worked-example.vrn")), 10, 20);
    ASSERT_EQ(varn::test_patch(test::engine()), 1);
    EXPECT_EQ(apply(test::read_file(test::data_file("old.bin"))), -1);
    EXPECT_EQ(rec.errors, (std::vector<std::string>{"Could not read \"x.vrn\".\n"}));
}

TEST_F(PatchTest, WriteErrorFailsTheRun) {
    ASSERT_EQ(check(test::read_file(test::data_file("worked-example.vrn"))), 1);
    test::write_file(dir.file("old.bin"), test::read_file(test::data_file("old.bin")));
    varn::set_name(test::engine().fromname, "old.bin");
    varn::set_name(test::engine().toname, "new.bin");
    test::engine().fromfp = std::fopen(dir.file("old.bin").c_str(), "rb");
    std::string sink;
    test::engine().tofp = test::failing_writer(&sink, 100); // a disk that fills up after 100 bytes
    EXPECT_EQ(varn::varnpatch(test::engine()), -1);
    EXPECT_EQ(rec.errors, (std::vector<std::string>{"Could not write \"new.bin\".\n"}));
    EXPECT_EQ(test::engine().tofp, nullptr);
}

TEST_F(PatchTest, OriginalOf4GiBIsRefusedBeforeAnyWork) {
    ASSERT_EQ(check(test::read_file(test::data_file("trailer-without-length.vrn"))), 1);
    std::string path = dir.file("huge");
    int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_EQ(ftruncate(fd, 0x100000000ll), 0);
    close(fd);
    varn::set_name(test::engine().fromname, "huge");
    test::engine().fromfp = std::fopen(path.c_str(), "rb");
    test::engine().tofp = std::fopen(dir.file("out.bin").c_str(), "wb");
    EXPECT_EQ(varn::varnpatch(test::engine()), -1);
    EXPECT_EQ(rec.errors,
              (std::vector<std::string>{
                  "\"huge\" is too large: files of 4 GiB or more are not supported.\n"}));
    EXPECT_EQ(output(), "");
}

TEST_F(PatchTest, CancelEndsTheRunAsAFailureWithoutAReport) {
    std::string commands;
    for (int i = 0; i < 100; ++i) {
        commands += test::bytes({0x02, 0x01, 'z'});
    }
    ASSERT_EQ(check(make_patch(commands, "VarnPatch|o|m|")), 1);
    test::engine().cancel = true;
    EXPECT_EQ(apply(""), -1);
    EXPECT_TRUE(rec.errors.empty());
    EXPECT_EQ(rec.percents, (std::vector<std::int32_t>{1}));
    EXPECT_NE(test::engine().tofp, nullptr);
}

TEST_F(PatchTest, SummaryCountsCommandsAndBytes) {
    ASSERT_EQ(check(test::read_file(test::data_file("worked-example.vrn"))), 1);
    varn::patch_summary summary;
    ASSERT_EQ(varn::summarize_patch(test::engine(), &summary), 0);
    EXPECT_EQ(summary.match_commands, 2u);
    EXPECT_EQ(summary.match_bytes, 332u);
    EXPECT_EQ(summary.addition_commands, 2u);
    EXPECT_EQ(summary.addition_bytes, 8u);
    EXPECT_EQ(summary.rebuilt_length, 340u);
}

} // namespace

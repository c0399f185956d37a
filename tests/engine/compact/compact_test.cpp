// Compact patches through the engine: round trips over every kind of sample, the same bytes
// whatever the number of threads, agreement with the reference reader, and the refusals:
// a plain reader's, a later version's, a different original's, a wrong result's.
#include "compact/compact.h"
#include "compact/decode.h"
#include "compact/encode.h"
#include "compact/format.h"
#include "core/messages.h"
#include "core/report.h"
#include "core/run.h"
#include "core/threads.h"
#include "plain/patch.h"
#include "reference_compact.h"
#include "sample_elf.h"
#include "sample_inputs.h"
#include "sample_wasm.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <functional>
#include <random>
#include <unistd.h>

namespace {

using test::sample_kind;

class CompactTest : public testing::Test {
  protected:
    void SetUp() override { test::reset_engine(); }
    void TearDown() override {
        test::reset_engine();
        test::engine().block_size = 0;
    }

    // Runs compact::varndiff on the two inputs, with the threads, block size and memory the
    // test set; the patch's bytes, or "" after a failure.
    std::string create(const std::string &original, const std::string &modified) {
        const unsigned threads = test::engine().threads;
        const std::uint32_t block_size = test::engine().block_size;
        const std::uint64_t memory = test::engine().memory;
        test::reset_engine();
        test::engine().threads = threads;
        test::engine().block_size = block_size;
        test::engine().memory = memory;
        test::write_file(dir.file("from"), original);
        test::write_file(dir.file("to"), modified);
        varn::set_name(test::engine().fromname, "app-1.0");
        varn::set_name(test::engine().toname, "app-1.1");
        varn::set_name(test::engine().patchname, "x.vrn");
        test::engine().fromfp = std::fopen(dir.file("from").c_str(), "rb");
        test::engine().tofp = std::fopen(dir.file("to").c_str(), "rb");
        test::engine().patchfp = std::fopen(dir.file("x.vrn").c_str(), "wb");
        if (varn::compact::varndiff(test::engine()) != 0) {
            return "";
        }
        EXPECT_EQ(test::engine().patchfp, nullptr);
        return test::read_file(dir.file("x.vrn"));
    }

    // Checks and applies `patch` to `original` with the engine on `threads` threads (0: the
    // default), the original said to be checked already with `original_checked`; the rebuilt
    // bytes, or "" with *failed set. Unless `mapped`, the run has no guard, as a library's has
    // not: nothing is mapped, and the inputs are read from their files a part at a time.
    std::string apply(const std::string &original, const std::string &patch, bool *failed,
                      unsigned threads = 0, bool original_checked = false, bool mapped = true) {
        test::reset_engine();
        test::engine().threads = threads;
        if (!mapped) {
            test::engine().guard = nullptr;
        }
        test::engine().original_checked = original_checked;
        test::write_file(dir.file("from"), original);
        test::write_file(dir.file("p.vrn"), patch);
        varn::set_name(test::engine().fromname, "from");
        varn::set_name(test::engine().patchname, "p.vrn");
        test::engine().patchfp = std::fopen(dir.file("p.vrn").c_str(), "rb");
        *failed = true;
        if (!varn::is_compact_patch(test::engine().patchfp) ||
            varn::compact::test_patch(test::engine(), &test::compact_checked()) != 1) {
            return "";
        }
        test::engine().fromfp = std::fopen(dir.file("from").c_str(), "rb");
        test::engine().tofp = std::fopen(dir.file("rebuilt").c_str(), "wb");
        if (varn::compact::varnpatch(test::engine(), test::compact_checked()) != 0) {
            return "";
        }
        *failed = false;
        return test::read_file(dir.file("rebuilt"));
    }

    test::temp_dir dir;
    test::recorder rec;
};

struct sample_case {
    sample_kind kind;
    std::uint32_t seed;
    std::size_t size;
    std::uint32_t block_size = 0; // 0: the default
};

void PrintTo(const sample_case &c, std::ostream *os) {
    *os << test::sample_name(c.kind) << " seed " << c.seed << " size " << c.size;
    if (c.block_size) {
        *os << " in blocks of " << c.block_size;
    }
}

class CompactRoundTrip : public CompactTest, public testing::WithParamInterface<sample_case> {};

TEST_P(CompactRoundTrip, RebuildsTheModifiedFileAndAgreesWithTheReference) {
    const sample_case &c = GetParam();
    test::engine().block_size = c.block_size;
    test::sample_pair p = test::make_sample(c.kind, c.seed, c.size);
    std::string patch = create(p.original, p.modified);
    ASSERT_FALSE(patch.empty()) << testing::PrintToString(rec.errors);
    ASSERT_EQ(patch.compare(0, 8, std::string("\x89VRNC\r\n\x1a", 8)), 0);
    bool failed = false;
    std::string rebuilt = apply(p.original, patch, &failed);
    ASSERT_FALSE(failed) << testing::PrintToString(rec.errors);
    EXPECT_TRUE(rebuilt == p.modified)
        << "rebuilt " << rebuilt.size() << " bytes of " << p.modified.size();
    EXPECT_TRUE(rec.errors.empty()) << testing::PrintToString(rec.errors);
    EXPECT_EQ(std::string(test::engine().toname), "app-1.1");

    reference::compact_outcome ref = reference::apply_compact(p.original, patch);
    EXPECT_EQ(ref.verdict, reference::compact_outcome::rebuilt);
    EXPECT_TRUE(ref.output == p.modified);
    EXPECT_EQ(ref.modified_name, "app-1.1");
}

// Files that share much make patches much smaller than themselves.
class CompactSize : public CompactTest, public testing::WithParamInterface<sample_case> {};

TEST_P(CompactSize, IsSmallWhereTheFilesShareMuch) {
    test::sample_pair p = test::make_sample(GetParam().kind, GetParam().seed, GetParam().size);
    std::string patch = create(p.original, p.modified);
    EXPECT_LT(patch.size() * 8, p.modified.size()) << patch.size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Sharing, CompactSize,
                         testing::Values(sample_case{sample_kind::edits, 21, 300000},
                                         sample_case{sample_kind::moves, 22, 300000},
                                         sample_case{sample_kind::repeats, 23, 300000},
                                         sample_case{sample_kind::zero_runs, 24, 300000},
                                         sample_case{sample_kind::shifted, 25, 300000}));

std::vector<sample_case> sample_cases() {
    std::vector<sample_case> cases;
    for (sample_kind kind :
         {sample_kind::edits, sample_kind::moves, sample_kind::repeats, sample_kind::zero_runs,
          sample_kind::shifted, sample_kind::unrelated, sample_kind::tiny,
          sample_kind::empty_original, sample_kind::empty_modified}) {
        for (std::uint32_t seed : {1u, 2u}) {
            cases.push_back({kind, seed, 3000});
            cases.push_back({kind, seed + 10, 300000});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Samples, CompactRoundTrip, testing::ValuesIn(sample_cases()));
// Many blocks, with alignments that cross from one to the next, and a last one cut short.
INSTANTIATE_TEST_SUITE_P(Blocks, CompactRoundTrip,
                         testing::Values(sample_case{sample_kind::edits, 7, 300'000, 4096},
                                         sample_case{sample_kind::shifted, 8, 250'000, 65536},
                                         sample_case{sample_kind::moves, 9, 100'000, 5000}));
// Larger files in the blocks of the default size.
INSTANTIATE_TEST_SUITE_P(Large, CompactRoundTrip,
                         testing::Values(sample_case{sample_kind::edits, 7, 9'500'000},
                                         sample_case{sample_kind::shifted, 8, 9'000'000}));

TEST_F(CompactTest, SamePatchWhateverTheNumberOfThreads) {
    test::sample_pair p = test::make_sample(sample_kind::shifted, 5, 6'000'000);
    test::engine().block_size = std::uint32_t{1} << 20; // blocks coded side by side too
    test::engine().threads = 1;
    std::string one = create(p.original, p.modified);
    ASSERT_FALSE(one.empty());
    for (unsigned threads : {2u, 3u, 16u}) {
        test::engine().threads = threads;
        EXPECT_TRUE(create(p.original, p.modified) == one) << threads << " threads";
    }
}

// A cancel asked for before the run or at its first percentage ends it as a failure without
// a report, the patch stream left open for the front end to discard.
int reports = 0;
void count_report(void *, const char *, std::va_list) {
    ++reports;
}
void cancel_at_first_percent(void *, std::int32_t) {
    test::engine().cancel = true;
}

TEST_F(CompactTest, CancelEndsTheRunWithoutAReport) {
    test::sample_pair p = test::make_sample(sample_kind::shifted, 12, 3'000'000);
    for (bool before : {true, false}) {
        reports = 0;
        test::reset_engine();
        test::engine().sinks = {count_report, before ? nullptr : cancel_at_first_percent, nullptr,
                                nullptr};
        test::write_file(dir.file("from"), p.original);
        test::write_file(dir.file("to"), p.modified);
        varn::set_name(test::engine().fromname, "a");
        varn::set_name(test::engine().toname, "b");
        varn::set_name(test::engine().patchname, "x.vrn");
        test::engine().fromfp = std::fopen(dir.file("from").c_str(), "rb");
        test::engine().tofp = std::fopen(dir.file("to").c_str(), "rb");
        test::engine().patchfp = std::fopen(dir.file("x.vrn").c_str(), "wb");
        if (before) {
            test::engine().cancel = true;
        }
        EXPECT_EQ(varn::compact::varndiff(test::engine()), -1) << (before ? "before" : "during");
        EXPECT_NE(test::engine().patchfp, nullptr);
        EXPECT_EQ(reports, 0);
        EXPECT_TRUE(test::engine().cancelled());
    }
    test::engine().sinks = {};
}

// Patches that were made once go on applying whatever the writer becomes: the reader against
// stored files, one with every stream stored as it is and one with zstd streams.
TEST_F(CompactTest, AppliesStoredPatches) {
    test::sample_pair shifted = test::make_sample(sample_kind::shifted, 41, 30000);
    struct golden {
        const char *patch;
        std::string original, modified;
    } stored[] = {{"compact-example.vrn", test::read_file(test::data_file("old.bin")),
                   test::read_file(test::data_file("new.bin"))},
                  {"compact-shifted.vrn", shifted.original, shifted.modified}};
    for (const golden &g : stored) {
        std::string patch = test::read_file(test::data_file(g.patch));
        bool failed = false;
        EXPECT_TRUE(apply(g.original, patch, &failed) == g.modified) << g.patch;
        EXPECT_FALSE(failed) << g.patch;
        EXPECT_TRUE(reference::apply_compact(g.original, patch).output == g.modified) << g.patch;
    }
}

// A reader of plain patches refuses every compact patch at its trailer checks.
TEST_F(CompactTest, PlainReaderRefusesCompactPatches) {
    for (sample_kind kind : {sample_kind::edits, sample_kind::empty_modified, sample_kind::tiny}) {
        test::sample_pair p = test::make_sample(kind, 3, 5000);
        std::string patch = create(p.original, p.modified);
        ASSERT_FALSE(patch.empty());
        test::reset_engine();
        test::write_file(dir.file("p.vrn"), patch);
        varn::set_name(test::engine().patchname, "p.vrn");
        test::engine().patchfp = std::fopen(dir.file("p.vrn").c_str(), "rb");
        rec.errors.clear();
        EXPECT_EQ(varn::test_patch(test::engine()), 0) << test::sample_name(kind);
        EXPECT_EQ(rec.errors,
                  std::vector<std::string>{"\"p.vrn\" is not a valid VarnPatch file (3).\n"});
    }
}

// Changes to a valid patch, its footer made right again afterwards, and the one message each
// must get. Offsets are those of the header.
struct refusal_case {
    const char *label;
    std::size_t at;
    unsigned char value;
    const char *message;
};

void PrintTo(const refusal_case &c, std::ostream *os) {
    *os << c.label;
}

class CompactRefusal : public CompactTest, public testing::WithParamInterface<refusal_case> {};

TEST_P(CompactRefusal, IsReportedOnceAndNothingIsRebuilt) {
    test::sample_pair p = test::make_sample(sample_kind::edits, 4, 20000);
    std::string patch = create(p.original, p.modified);
    ASSERT_FALSE(patch.empty());
    patch[GetParam().at] = static_cast<char>(GetParam().value);
    patch = reference::with_footer_fixed(patch);
    rec.errors.clear();
    bool failed = false;
    std::string rebuilt = apply(p.original, patch, &failed);
    EXPECT_TRUE(failed);
    EXPECT_EQ(rebuilt, "");
    char expected[256];
    std::snprintf(expected, sizeof expected, GetParam().message, "p.vrn");
    EXPECT_EQ(rec.errors, std::vector<std::string>{expected});
}

INSTANTIATE_TEST_SUITE_P(
    Fields, CompactRefusal,
    testing::Values(
        refusal_case{"later_version", varn::compact::at_version, varn::compact::version + 1,
                     varn::msg_compact_newer},
        refusal_case{"version_two_without_its_transform", varn::compact::at_version, 2,
                     varn::msg_compact_invalid},
        refusal_case{"version_three_without_its_transform", varn::compact::at_version, 3,
                     varn::msg_compact_invalid},
        refusal_case{"version_zero", varn::compact::at_version, 0, varn::msg_compact_invalid},
        refusal_case{"a_flag", varn::compact::at_flags + 1, 0x80, varn::msg_compact_newer},
        refusal_case{"modified_checksum", varn::compact::at_modified_sum + 3, 0x5A,
                     varn::msg_compact_wrong_result},
        refusal_case{"block_size", varn::compact::at_block_size + 3, 0x7F,
                     varn::msg_compact_invalid},
        refusal_case{"original_name_length", varn::compact::fixed_header, 0xF0,
                     varn::msg_compact_invalid}),
    [](const testing::TestParamInfo<refusal_case> &info) { return info.param.label; });

// A patch damaged after it was checked and before it is applied (a byte changed, its footer
// left as it was): the apply checks it again, reports it as damaged whatever part the change
// falls in, and writes nothing.
struct late_damage {
    const char *label;
    std::size_t at; // from the patch's start; SIZE_MAX: its middle
    unsigned threads;
    bool mapped;
    bool large = false; // a patch of more than a mebibyte, summed beside the tables' check
};

void PrintTo(const late_damage &c, std::ostream *os) {
    *os << c.label;
}

class CompactLateDamage : public CompactTest, public testing::WithParamInterface<late_damage> {};

TEST_P(CompactLateDamage, IsReportedAsDamagedAndNothingIsWritten) {
    const late_damage &c = GetParam();
    test::sample_pair p = c.large ? test::make_sample(sample_kind::unrelated, 7, 1500000)
                                  : test::make_sample(sample_kind::edits, 5, 200000);
    std::string patch = create(p.original, p.modified);
    ASSERT_FALSE(patch.empty());
    test::reset_engine();
    test::engine().threads = c.threads;
    if (!c.mapped) {
        test::engine().guard = nullptr;
    }
    test::write_file(dir.file("from"), p.original);
    test::write_file(dir.file("p.vrn"), patch);
    varn::set_name(test::engine().fromname, "from");
    varn::set_name(test::engine().patchname, "p.vrn");
    test::engine().patchfp = std::fopen(dir.file("p.vrn").c_str(), "rb");
    ASSERT_EQ(varn::compact::test_patch(test::engine(), &test::compact_checked()), 1);
    std::string damaged = patch;
    std::size_t at = c.at == SIZE_MAX ? patch.size() / 2 : c.at;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x41);
    FILE *rewrite = std::fopen(dir.file("p.vrn").c_str(), "r+b");
    ASSERT_NE(rewrite, nullptr);
    ASSERT_EQ(std::fwrite(damaged.data(), 1, damaged.size(), rewrite), damaged.size());
    ASSERT_EQ(std::fclose(rewrite), 0);
    test::engine().fromfp = std::fopen(dir.file("from").c_str(), "rb");
    test::engine().tofp = std::fopen(dir.file("rebuilt").c_str(), "wb");
    rec.errors.clear();
    EXPECT_NE(varn::compact::varnpatch(test::engine(), test::compact_checked()), 0);
    char expected[256];
    std::snprintf(expected, sizeof expected, varn::msg_compact_damaged, "p.vrn");
    EXPECT_EQ(rec.errors, std::vector<std::string>{expected});
    EXPECT_EQ(test::read_file(dir.file("rebuilt")), "");
}

INSTANTIATE_TEST_SUITE_P(
    Parts, CompactLateDamage,
    testing::Values(
        late_damage{"streams", SIZE_MAX, 0, true},
        late_damage{"streams_on_one_thread", SIZE_MAX, 1, true},
        late_damage{"streams_read_through", SIZE_MAX, 0, false},
        late_damage{"version", varn::compact::at_version, 0, true},
        late_damage{"block_size", varn::compact::at_block_size + 3, 0, true},
        late_damage{"original_checksum", varn::compact::at_original_sum, 0, true},
        late_damage{"header_length_read_through", varn::compact::at_header_length, 0, false},
        late_damage{"large_streams", SIZE_MAX, 0, true, true},
        late_damage{"large_streams_on_one_thread", SIZE_MAX, 1, true, true},
        late_damage{"large_streams_read_through", SIZE_MAX, 0, false, true},
        late_damage{"large_block_size", varn::compact::at_block_size + 3, 0, true, true},
        late_damage{"large_original_checksum", varn::compact::at_original_sum, 0, true, true}),
    [](const testing::TestParamInfo<late_damage> &info) { return info.param.label; });

// A patch of more than a mebibyte changed at one place: a change its footer does not follow
// is reported as damage wherever it falls, one it does follow as what it makes of the tables.
struct large_damage {
    const char *label;
    std::size_t at; // from the patch's start; SIZE_MAX: its middle
    bool footer_fixed;
    bool mapped;
    const char *message;
};

void PrintTo(const large_damage &c, std::ostream *os) {
    *os << c.label;
}

class CompactLargeDamage : public CompactTest, public testing::WithParamInterface<large_damage> {};

TEST_P(CompactLargeDamage, IsReportedOnceByTheCheck) {
    const large_damage &c = GetParam();
    test::sample_pair p = test::make_sample(sample_kind::unrelated, 7, 1500000);
    std::string patch = create(p.original, p.modified);
    ASSERT_GT(patch.size(), std::size_t{1} << 20);
    std::size_t at = c.at == SIZE_MAX ? patch.size() / 2 : c.at;
    patch[at] = static_cast<char>(patch[at] ^ 0x41);
    if (c.footer_fixed) {
        patch = reference::with_footer_fixed(patch);
    }
    test::reset_engine();
    if (!c.mapped) {
        test::engine().guard = nullptr;
    }
    test::write_file(dir.file("p.vrn"), patch);
    varn::set_name(test::engine().patchname, "p.vrn");
    test::engine().patchfp = std::fopen(dir.file("p.vrn").c_str(), "rb");
    rec.errors.clear();
    EXPECT_EQ(varn::compact::test_patch(test::engine(), &test::compact_checked()), 0);
    char expected[256];
    std::snprintf(expected, sizeof expected, c.message, "p.vrn");
    EXPECT_EQ(rec.errors, std::vector<std::string>{expected});
}

INSTANTIATE_TEST_SUITE_P(
    Parts, CompactLargeDamage,
    testing::Values(large_damage{"streams", SIZE_MAX, false, true, varn::msg_compact_damaged},
                    large_damage{"streams_read_through", SIZE_MAX, false, false,
                                 varn::msg_compact_damaged},
                    large_damage{"block_size", varn::compact::at_block_size + 3, false, true,
                                 varn::msg_compact_damaged},
                    large_damage{"block_size_read_through", varn::compact::at_block_size + 3, false,
                                 false, varn::msg_compact_damaged},
                    large_damage{"block_size_with_its_footer", varn::compact::at_block_size + 3,
                                 true, true, varn::msg_compact_invalid},
                    large_damage{"version_with_its_footer", varn::compact::at_version, true, false,
                                 varn::msg_compact_newer}),
    [](const testing::TestParamInfo<large_damage> &info) { return info.param.label; });

// An original of the recorded length but other bytes: refused before anything is written.
TEST_F(CompactTest, RefusesAnotherOriginalOfTheSameLength) {
    test::sample_pair p = test::make_sample(sample_kind::edits, 6, 20000);
    std::string patch = create(p.original, p.modified);
    std::string other = p.original;
    other[12345] = static_cast<char>(other[12345] ^ 1);
    rec.errors.clear();
    bool failed = false;
    apply(other, patch, &failed);
    EXPECT_TRUE(failed);
    EXPECT_EQ(rec.errors, std::vector<std::string>{varn::msg_old_differs});
    EXPECT_EQ(test::read_file(dir.file("rebuilt")), "");
    EXPECT_EQ(reference::apply_compact(other, patch).verdict,
              reference::compact_outcome::wrong_original);
}

// A caller that has checked the original itself is spared the sum of it, not the check of
// what is rebuilt: a different original of the same length still cannot pass as the result.
TEST_F(CompactTest, AnOriginalTheCallerCheckedIsStillHeldToTheResultsChecksum) {
    test::sample_pair p = test::make_sample(sample_kind::edits, 6, 20000);
    std::string patch = create(p.original, p.modified);
    ASSERT_FALSE(patch.empty());
    bool failed = true;
    EXPECT_EQ(apply(p.original, patch, &failed, 0, true), p.modified);
    EXPECT_FALSE(failed);
    EXPECT_TRUE(rec.errors.empty()) << testing::PrintToString(rec.errors);
    // Every byte of the original differs, so that whatever the patch copies comes out wrong.
    std::string other = p.original;
    for (char &c : other) {
        c = static_cast<char>(c ^ 0x5A);
    }
    for (unsigned threads : {1u, 4u}) {
        rec.errors.clear();
        apply(other, patch, &failed, threads, true);
        EXPECT_TRUE(failed) << threads << " threads";
        char expected[256];
        std::snprintf(expected, sizeof expected, varn::msg_compact_wrong_result, "p.vrn");
        EXPECT_EQ(rec.errors, std::vector<std::string>{expected}) << threads << " threads";
    }
}

// The checked summary and the walk of the operations say what the patch holds.
TEST_F(CompactTest, DescribesWhatThePatchHolds) {
    test::sample_pair p = test::make_sample(sample_kind::edits, 9, 100000);
    std::string patch = create(p.original, p.modified);
    test::reset_engine();
    test::write_file(dir.file("p.vrn"), patch);
    varn::set_name(test::engine().patchname, "p.vrn");
    test::engine().patchfp = std::fopen(dir.file("p.vrn").c_str(), "rb");
    ASSERT_EQ(varn::compact::test_patch(test::engine(), &test::compact_checked()), 1);
    ASSERT_EQ(varn::compact::summarize_patch(test::engine(), &test::compact_checked()), 0);
    const varn::compact_summary &s = test::compact_checked();
    EXPECT_EQ(s.original_name, "app-1.0");
    EXPECT_EQ(s.modified_name, "app-1.1");
    EXPECT_EQ(s.original_length, p.original.size());
    EXPECT_EQ(s.modified_length, p.modified.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(s.modified_sum), 16),
              reference::compact_checksum(p.modified));
    EXPECT_EQ(s.patch_length, patch.size());
    EXPECT_EQ(s.op_bytes[0] + s.op_bytes[1] + s.op_bytes[2], p.modified.size());
    EXPECT_GT(s.op_count[0], 0u);
    std::uint64_t stored = 0;
    for (std::uint64_t n : s.stored) {
        stored += n;
    }
    EXPECT_LT(stored, patch.size());
}

// Executables whose code moved: the patch names the transform (version 2), rebuilds the
// modified file, agrees with the reference reader given the engine's transformed copy, is
// refused as a later version by a reader of version 1 only, and is the same for any number
// of threads.
class CompactExecutable : public CompactTest, public testing::WithParamInterface<std::uint32_t> {};

TEST_P(CompactExecutable, NamesTheTransformAndRebuildsTheModifiedFile) {
    test::elf_pair p = test::make_elf_pair(GetParam(), 300);
    test::engine().threads = 1;
    std::string patch = create(p.original, p.modified);
    ASSERT_FALSE(patch.empty()) << testing::PrintToString(rec.errors);
    EXPECT_EQ(varn::load16(reinterpret_cast<const unsigned char *>(patch.data()) +
                           varn::compact::at_version),
              2);
    bool failed = false;
    std::string rebuilt = apply(p.original, patch, &failed);
    ASSERT_FALSE(failed) << testing::PrintToString(rec.errors);
    EXPECT_TRUE(rebuilt == p.modified);

    reference::compact_outcome ref =
        reference::apply_compact(p.original, patch, test::transformed_copy);
    EXPECT_EQ(ref.verdict, reference::compact_outcome::rebuilt);
    EXPECT_TRUE(ref.output == p.modified);
    EXPECT_EQ(reference::apply_compact(p.original, patch).verdict,
              reference::compact_outcome::newer);

    for (unsigned threads : {2u, 5u}) {
        test::engine().threads = threads;
        EXPECT_TRUE(create(p.original, p.modified) == patch) << threads << " threads";
    }
}

INSTANTIATE_TEST_SUITE_P(Moved, CompactExecutable, testing::Values(1u, 2u, 3u));

// WebAssembly modules whose functions and data moved: the patch names the module transform
// in version 3, which a reader of version 2 takes for a later version, rebuilds the modified
// module, agrees with the reference reader given the engine's transformed copy, is smaller
// than one of the same modules that the transform cannot read, and is the same for
// any number of threads. Its version set back to 2 (a version that cannot name the kind) is
// refused as damaged.
class CompactModule : public CompactTest, public testing::WithParamInterface<std::uint32_t> {};

TEST_P(CompactModule, NamesTheTransformAndRebuildsTheModifiedModule) {
    test::wasm_pair p = test::make_wasm_pair(GetParam(), 600);
    test::engine().threads = 1;
    std::string patch = create(p.original, p.modified);
    ASSERT_FALSE(patch.empty()) << testing::PrintToString(rec.errors);
    const auto *h = reinterpret_cast<const unsigned char *>(patch.data());
    EXPECT_EQ(varn::load16(h + varn::compact::at_version), 3);
    bool failed = false;
    std::string rebuilt = apply(p.original, patch, &failed);
    ASSERT_FALSE(failed) << testing::PrintToString(rec.errors);
    EXPECT_TRUE(rebuilt == p.modified);
    EXPECT_EQ(apply(p.original, patch, &failed, 4), p.modified);

    reference::compact_outcome ref =
        reference::apply_compact(p.original, patch, test::transformed_copy);
    EXPECT_EQ(ref.verdict, reference::compact_outcome::rebuilt);
    EXPECT_TRUE(ref.output == p.modified);
    EXPECT_EQ(reference::apply_compact(p.original, patch).verdict,
              reference::compact_outcome::newer);

    // Neither file starts as a module.
    auto hide = [](std::string f) {
        f[3] = 'n';
        return f;
    };
    std::string without = create(hide(p.original), hide(p.modified));
    ASSERT_FALSE(without.empty());
    EXPECT_EQ(varn::load16(reinterpret_cast<const unsigned char *>(without.data()) +
                           varn::compact::at_version),
              1);
    EXPECT_LT(patch.size(), without.size()) << patch.size() << " against " << without.size();

    for (unsigned threads : {2u, 5u}) {
        test::engine().threads = threads;
        EXPECT_TRUE(create(p.original, p.modified) == patch) << threads << " threads";
    }

    std::string older = patch;
    older[varn::compact::at_version] = 2;
    older = reference::with_footer_fixed(older);
    rec.errors.clear();
    EXPECT_EQ(apply(p.original, older, &failed), "");
    EXPECT_TRUE(failed);
    char expected[256];
    std::snprintf(expected, sizeof expected, varn::msg_compact_invalid, "p.vrn");
    EXPECT_EQ(rec.errors, std::vector<std::string>{expected});
}

INSTANTIATE_TEST_SUITE_P(Moved, CompactModule, testing::Values(1u, 2u, 3u));

// A transform of a kind this reader does not know is of a later version, whatever its
// parameters.
TEST_F(CompactTest, AnUnknownTransformIsOfALaterVersion) {
    test::wasm_pair p = test::make_wasm_pair(4, 300);
    std::string patch = create(p.original, p.modified);
    ASSERT_FALSE(patch.empty());
    // The kind follows the two names.
    const auto *h = reinterpret_cast<const unsigned char *>(patch.data());
    std::size_t at = varn::compact::fixed_header;
    at += 2 + varn::load16(h + at);
    at += 2 + varn::load16(h + at);
    ASSERT_EQ(static_cast<unsigned char>(patch[at]), varn::compact::transform_wasm);
    for (unsigned char kind : {3, 0x80, 0xFF}) {
        std::string later = patch;
        later[at] = static_cast<char>(kind);
        later[at + 2] ^= 0x11; // and parameters that mean nothing
        later = reference::with_footer_fixed(later);
        rec.errors.clear();
        bool failed = false;
        EXPECT_EQ(apply(p.original, later, &failed), "");
        EXPECT_TRUE(failed);
        char expected[256];
        std::snprintf(expected, sizeof expected, varn::msg_compact_newer, "p.vrn");
        EXPECT_EQ(rec.errors, std::vector<std::string>{expected}) << int{kind};
    }
}

// What stored_length says a stream would take is what compress_stream stores of it, whether
// zstd shrinks the stream or it is stored as it is: the choice between candidates is made on
// the one and paid in the other.
struct stream_case {
    const char *name;
    std::size_t length;
    bool random;
    int level;
};

void PrintTo(const stream_case &c, std::ostream *os) {
    *os << c.name << " at level " << c.level;
}

class StoredLength : public testing::TestWithParam<stream_case> {};

TEST_P(StoredLength, IsWhatCompressStreamStores) {
    const stream_case &c = GetParam();
    std::mt19937 rng(3);
    varn::compact::block_streams b;
    varn::compact::bytes &raw = b.raw[varn::compact::literals];
    raw.resize(c.length);
    for (std::size_t i = 0; i < raw.size(); ++i) {
        raw[i] = static_cast<unsigned char>(c.random ? rng() : i % 7);
    }
    std::uint64_t length = 0;
    ASSERT_TRUE(varn::compact::stored_length(raw, c.level, &length));
    EXPECT_EQ(raw.size(), c.length);
    ASSERT_TRUE(varn::compact::compress_stream(&b, varn::compact::literals, c.level));
    EXPECT_EQ(length, b.stored[varn::compact::literals].size());
    EXPECT_EQ(b.coding[varn::compact::literals] == varn::compact::zstd, length < c.length);
}

INSTANTIATE_TEST_SUITE_P(Streams, StoredLength,
                         testing::Values(stream_case{"Empty", 0, false, 3},
                                         stream_case{"Short", 31, false, 19},
                                         stream_case{"Repetitive", 100000, false, 3},
                                         stream_case{"RepetitiveStrong", 100000, false, 19},
                                         stream_case{"Random", 5000, true, 3},
                                         stream_case{"RandomStrong", 5000, true, 19}),
                         [](const testing::TestParamInfo<stream_case> &info) {
                             return info.param.name;
                         });

// A long stream is screened before the strong level: one of bytes that do not compress is
// stored, and one that compresses, anywhere in it or only by repeats far apart, is
// compressed to the very bytes the strong level makes of it.
enum class stream_bytes { random, text, half_random, repeated_random };

struct screen_case {
    const char *name;
    stream_bytes kind;
    bool compressed;
};

void PrintTo(const screen_case &c, std::ostream *os) {
    *os << c.name;
}

class StreamScreen : public testing::TestWithParam<screen_case> {};

TEST_P(StreamScreen, StoresOnlyWhatTheStrongLevelCannotShrink) {
    const screen_case &c = GetParam();
    constexpr std::size_t length = std::size_t{256} << 10;
    const int level = 19; // the level create compresses at
    std::mt19937 rng(11);
    varn::compact::block_streams b;
    varn::compact::bytes &raw = b.raw[varn::compact::literals];
    raw.resize(length);
    const char *words[] = {"stream ", "block ", "copy ", "the ", "original ", "differs "};
    for (std::size_t i = 0; i < length;) {
        if (c.kind == stream_bytes::repeated_random && i >= length / 2) {
            raw[i] = raw[i - length / 2];
            ++i;
        } else if (c.kind != stream_bytes::text &&
                   (c.kind != stream_bytes::half_random || i < length / 2)) {
            raw[i++] = static_cast<unsigned char>(rng());
        } else {
            for (const char *w = words[rng() % 6]; *w && i < length; ++w) {
                raw[i++] = static_cast<unsigned char>(*w);
            }
        }
    }
    const varn::compact::bytes original = raw;
    varn::compact::bytes strong;
    ASSERT_TRUE(varn::compact::compress_bytes(raw, level, &strong));
    ASSERT_TRUE(varn::compact::compress_stream(&b, varn::compact::literals, level));
    const varn::compact::bytes &stored = b.stored[varn::compact::literals];
    EXPECT_EQ(b.raw_length[varn::compact::literals], length);
    if (c.compressed) {
        EXPECT_EQ(b.coding[varn::compact::literals], varn::compact::zstd);
        EXPECT_TRUE(stored == strong);
    } else {
        EXPECT_EQ(b.coding[varn::compact::literals], varn::compact::stored);
        EXPECT_TRUE(stored == original);
        EXPECT_GE(strong.size() + length / 256, length); // what the strong level would gain
    }
    std::uint64_t said = 0;
    ASSERT_TRUE(varn::compact::stored_length(original, level, &said));
    EXPECT_EQ(said, stored.size());
}

INSTANTIATE_TEST_SUITE_P(
    Streams, StreamScreen,
    testing::Values(screen_case{"Random", stream_bytes::random, false},
                    screen_case{"Text", stream_bytes::text, true},
                    screen_case{"HalfRandomHalfText", stream_bytes::half_random, true},
                    screen_case{"RandomRepeatedFarApart", stream_bytes::repeated_random, true}),
    [](const testing::TestParamInfo<screen_case> &info) { return info.param.name; });

// Random new bytes in the middle of a modified file go into the patch as they are: the patch
// rebuilds the file, holds little more than those bytes, and is the same for any number of
// threads and under a budget that lets few streams be compressed at a time.
TEST_F(CompactTest, RandomNewBytesAreStoredAndRebuilt) {
    test::sample_pair p = test::make_sample(sample_kind::shifted, 7, 1'000'000);
    std::mt19937 rng(23);
    std::string fresh(std::size_t{2} << 20, '\0');
    for (char &ch : fresh) {
        ch = static_cast<char>(rng());
    }
    std::string modified = p.modified.substr(0, p.modified.size() / 2) + fresh +
                           p.modified.substr(p.modified.size() / 2);
    test::engine().block_size = std::uint32_t{1} << 20;
    test::engine().threads = 1;
    const std::string without = create(p.original, p.modified);
    const std::string one = create(p.original, modified);
    ASSERT_FALSE(one.empty());
    EXPECT_LT(one.size(), without.size() + fresh.size() + fresh.size() / 100);
    test::engine().threads = 4;
    EXPECT_TRUE(create(p.original, modified) == one);
    test::engine().memory = std::uint64_t{16} << 20; // room for the index, and a stream or two
    EXPECT_TRUE(create(p.original, modified) == one);
    bool failed = false;
    EXPECT_TRUE(apply(p.original, one, &failed) == modified);
    EXPECT_FALSE(failed);
}

// New bytes after the code, the same in both candidates, make their raw streams too close to
// tell them apart: the candidates are then tried compressed. Where the new bytes compress to
// almost nothing, the transform's smaller differences decide at once; where they do not
// compress, both candidates are compressed in full and the smaller is kept. Either way the
// patch names the transform, rebuilds the modified file, is no larger than one made without
// the transform, and is the same for any number of threads.
enum class new_tail { repetitive, random };

class CompactCandidates : public CompactTest, public testing::WithParamInterface<new_tail> {};

TEST_P(CompactCandidates, KeepTheSmallerWhenTheirStreamsAreClose) {
    test::elf_pair p = test::make_elf_pair(5, 300);
    std::mt19937 rng(17);
    std::string tail(std::size_t{3} * p.modified.size(), '\0');
    for (std::size_t i = 0; i < tail.size(); ++i) {
        tail[i] = GetParam() == new_tail::random ? static_cast<char>(rng()) : "new bytes "[i % 10];
    }
    std::string modified = p.modified + tail;
    test::engine().threads = 1;
    std::string with = create(p.original, modified);
    ASSERT_FALSE(with.empty()) << testing::PrintToString(rec.errors);
    bool failed = false;
    std::string rebuilt = apply(p.original, with, &failed);
    ASSERT_FALSE(failed) << testing::PrintToString(rec.errors);
    EXPECT_TRUE(rebuilt == modified);

    // The section table's offset in both ELF headers pointed past the end: no transform.
    auto hide_sections = [](std::string f) {
        for (int i = 0; i < 8; ++i) {
            f[40 + static_cast<std::size_t>(i)] = '\xFF';
        }
        return f;
    };
    std::string without = create(hide_sections(p.original), hide_sections(modified));
    ASSERT_FALSE(without.empty());
    EXPECT_LE(with.size(), without.size());
    // The transform still saves more than its map costs here.
    EXPECT_EQ(varn::load16(reinterpret_cast<const unsigned char *>(with.data()) +
                           varn::compact::at_version),
              2);

    for (unsigned threads : {2u, 5u}) {
        test::engine().threads = threads;
        EXPECT_TRUE(create(p.original, modified) == with) << threads << " threads";
    }
}

INSTANTIATE_TEST_SUITE_P(NewBytes, CompactCandidates,
                         testing::Values(new_tail::repetitive, new_tail::random),
                         [](const testing::TestParamInfo<new_tail> &info) {
                             return info.param == new_tail::random ? "Random" : "Repetitive";
                         });

// Blocks of several pieces each, pieces that end within a block and blocks that end within a
// piece, the original transformed as it is read: the same rebuilt file on any number of
// threads.
TEST_F(CompactTest, ApplyIsTheSameForAnyNumberOfThreads) {
    test::elf_pair p = test::make_elf_pair(8, 30000);
    ASSERT_GT(p.modified.size(), std::size_t{3} << 20);
    test::engine().block_size = std::uint32_t{1536} << 10;
    std::string patch = create(p.original, p.modified);
    ASSERT_FALSE(patch.empty()) << testing::PrintToString(rec.errors);
    EXPECT_EQ(varn::load16(reinterpret_cast<const unsigned char *>(patch.data()) +
                           varn::compact::at_version),
              2);
    for (unsigned threads : {1u, 2u, 3u, 16u}) {
        bool failed = false;
        std::string rebuilt = apply(p.original, patch, &failed, threads);
        ASSERT_FALSE(failed) << threads << " threads: " << testing::PrintToString(rec.errors);
        EXPECT_TRUE(rebuilt == p.modified) << threads << " threads";
    }
}

// An apply without a guard reads the original and the patch from their files a part at a time:
// it rebuilds what the mapped apply rebuilds, on one thread or several, from patches of one
// block and of many, of stored and of compressed streams, and of an executable, whose
// original is read whole for its transform.
struct read_through_case {
    const char *label;
    std::function<test::sample_pair()> pair;
    std::uint32_t block_size;
};

void PrintTo(const read_through_case &c, std::ostream *os) {
    *os << c.label;
}

class CompactReadThrough : public CompactTest,
                           public testing::WithParamInterface<read_through_case> {};

TEST_P(CompactReadThrough, RebuildsWhatTheMappedApplyRebuilds) {
    const test::sample_pair p = GetParam().pair();
    test::engine().block_size = GetParam().block_size;
    const std::string patch = create(p.original, p.modified);
    ASSERT_FALSE(patch.empty()) << testing::PrintToString(rec.errors);
    for (unsigned threads : {1u, 4u}) {
        for (bool mapped : {true, false}) {
            SCOPED_TRACE(std::to_string(threads) +
                         (mapped ? " threads, mapped" : " threads, read"));
            bool failed = false;
            const std::string rebuilt = apply(p.original, patch, &failed, threads, false, mapped);
            ASSERT_FALSE(failed) << testing::PrintToString(rec.errors);
            EXPECT_TRUE(rebuilt == p.modified);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Patches, CompactReadThrough,
    testing::Values(
        read_through_case{"edits", [] { return test::make_sample(sample_kind::edits, 3, 3 << 20); },
                          0},
        read_through_case{"moves_in_many_blocks",
                          [] { return test::make_sample(sample_kind::moves, 5, 1 << 20); }, 4096},
        read_through_case{"zero_runs",
                          [] { return test::make_sample(sample_kind::zero_runs, 6, 2 << 20); },
                          std::uint32_t{256} << 10},
        read_through_case{"unrelated",
                          [] { return test::make_sample(sample_kind::unrelated, 7, 300000); }, 0},
        read_through_case{"empty_original",
                          [] { return test::make_sample(sample_kind::empty_original, 8, 5000); },
                          0},
        read_through_case{"executable",
                          [] {
                              test::elf_pair e = test::make_elf_pair(2, 300);
                              return test::sample_pair{e.original, e.modified};
                          },
                          0}),
    [](const testing::TestParamInfo<read_through_case> &info) { return info.param.label; });

// Every byte of a patch of several blocks changed in turn, with its footer made right again
// (so that the change reaches the blocks' tables and streams) and as it is, and every cut of
// it: the apply that reads the patch from its file gives what the mapped apply gives, the same
// report or the same rebuilt file.
TEST_F(CompactTest, ReadThroughApplyJudgesEveryDamageAsTheMappedApplyDoes) {
    // New bytes that compress and a byte changed every 97 within the copies: every stream of a
    // block is compressed.
    test::sample_pair p = test::make_sample(sample_kind::unrelated, 9, 12000);
    p.modified = p.original;
    for (std::size_t i = 50; i < p.modified.size(); i += 97) {
        p.modified[i] = static_cast<char>(p.modified[i] + 1);
    }
    for (std::size_t at : {std::size_t{3000}, std::size_t{9000}}) {
        std::string text;
        for (int i = 0; i < 40; ++i) {
            text += "new text " + std::to_string(i % 7) + "; ";
        }
        p.modified.insert(at, text);
    }
    test::engine().block_size = 4096;
    const std::string patch = create(p.original, p.modified);
    ASSERT_FALSE(patch.empty()) << testing::PrintToString(rec.errors);
    std::vector<std::string> damaged;
    for (std::size_t at = 0; at < patch.size(); ++at) {
        std::string changed = patch;
        changed[at] = static_cast<char>(changed[at] ^ 0x29);
        damaged.push_back(changed);
        if (at + varn::compact::footer_bytes < patch.size()) {
            damaged.push_back(reference::with_footer_fixed(changed));
        }
        damaged.push_back(patch.substr(0, at));
    }
    int refused = 0;
    for (std::size_t i = 0; i < damaged.size(); ++i) {
        std::vector<std::string> reports[2];
        std::string rebuilt[2];
        bool failed[2] = {};
        for (int mapped = 0; mapped < 2; ++mapped) {
            rec.errors.clear();
            rebuilt[mapped] = apply(p.original, damaged[i], &failed[mapped], 2, false, mapped != 0);
            reports[mapped] = rec.errors;
        }
        ASSERT_EQ(failed[0], failed[1]) << "case " << i;
        ASSERT_EQ(reports[0], reports[1]) << "case " << i;
        ASSERT_TRUE(rebuilt[0] == rebuilt[1]) << "case " << i;
        refused += failed[0];
    }
    // Both verdicts occur: a change of a recorded name, say, still applies.
    EXPECT_GT(refused, 0);
    EXPECT_LT(refused, static_cast<int>(damaged.size()));
}

// An original cut short midway through an apply that reads it from its file, into an output
// that is not discarded on failure: the run fails with "Could not read" and the original's
// name, and what it wrote is the start of the modified file, never a piece made from bytes
// that could not be read. With one thread and with several.
TEST_F(CompactTest, OriginalCutShortWhileReadIsNotWrittenFrom) {
    const test::sample_pair p = test::make_sample(sample_kind::edits, 11, 8 << 20);
    test::engine().block_size = std::uint32_t{1} << 20;
    const std::string patch = create(p.original, p.modified);
    ASSERT_FALSE(patch.empty()) << testing::PrintToString(rec.errors);
    struct cutter {
        std::string path;
        bool done = false;
    } cut{dir.file("from")};
    for (unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        cut.done = false;
        rec.errors.clear();
        test::engine().sinks.user = &cut;
        test::engine().sinks.percent = [](void *user, std::int32_t percent) {
            auto *c = static_cast<cutter *>(user);
            if (!c->done && percent >= 30) {
                c->done = true;
                EXPECT_EQ(truncate(c->path.c_str(), 4096), 0);
            }
        };
        bool failed = false;
        apply(p.original, patch, &failed, threads, false, false);
        test::engine().sinks.percent = nullptr;
        test::engine().sinks.user = nullptr;
        EXPECT_TRUE(cut.done);
        EXPECT_TRUE(failed);
        EXPECT_EQ(rec.errors, std::vector<std::string>{"Could not read \"from\".\n"});
        const std::string written = test::read_file(dir.file("rebuilt"));
        EXPECT_LT(written.size(), p.modified.size());
        EXPECT_TRUE(p.modified.compare(0, written.size(), written) == 0)
            << written.size() << " bytes written";
    }
}

// Under a budget that leaves room only for the sparse index the transform is not tried: the
// same executables give a patch of version 1, which rebuilds the modified file.
TEST_F(CompactTest, SparseIndexWritesExecutablesWithoutTheTransform) {
    test::elf_pair p = test::make_elf_pair(2, 300);
    test::engine().memory = 1;
    std::string patch = create(p.original, p.modified);
    ASSERT_FALSE(patch.empty()) << testing::PrintToString(rec.errors);
    EXPECT_EQ(varn::load16(reinterpret_cast<const unsigned char *>(patch.data()) +
                           varn::compact::at_version),
              1);
    bool failed = false;
    std::string rebuilt = apply(p.original, patch, &failed);
    ASSERT_FALSE(failed) << testing::PrintToString(rec.errors);
    EXPECT_TRUE(rebuilt == p.modified);
}

// Pairs whose copies the sparse index alone does not find: copies shorter than its sampling
// step, or bytes that agree only mostly, near copies it finds.
struct short_copy_case {
    const char *label;
    test::sample_pair (*make)(std::mt19937 &rng);
};

void PrintTo(const short_copy_case &c, std::ostream *os) {
    *os << c.label;
}

std::string random_text(std::mt19937 &rng, std::size_t n) {
    std::string s(n, '\0');
    for (char &c : s) {
        c = static_cast<char>(rng() & 0xFF);
    }
    return s;
}

const short_copy_case short_copy_cases[] = {
    // A copy of 2000 bytes, then one of 120 bytes from 300 bytes past its end, then 3 new
    // bytes, over and over.
    {"short_copies_near_longer_ones",
     [](std::mt19937 &rng) {
         test::sample_pair p;
         p.original = random_text(rng, 2 << 20);
         for (std::size_t from = 0; from + 2500 < p.original.size(); from += 6000) {
             p.modified += p.original.substr(from, 2000) + p.original.substr(from + 2300, 120) +
                           random_text(rng, 3);
         }
         return p;
     }},
    // 600 KiB moved by 7 bytes against what comes before and 100 against what follows, with
    // every 20th byte changed, so that no 32 bytes of it agree.
    {"mostly_agreeing_bytes_between_moves",
     [](std::mt19937 &rng) {
         test::sample_pair p;
         p.original = random_text(rng, 2 << 20);
         const std::size_t at = 512 << 10, length = 600 << 10;
         std::string middle = p.original.substr(at + 7, length);
         for (std::size_t i = 0; i < middle.size(); i += 20) {
             middle[i] = static_cast<char>(middle[i] ^ (1 + rng() % 255));
         }
         p.modified = p.original.substr(0, at) + middle + p.original.substr(at + length + 100);
         return p;
     }},
};

class SparseShortCopies : public CompactTest,
                          public testing::WithParamInterface<short_copy_case> {};

// Under a budget that leaves room only for the sparse index (at its finest step), the patch
// carries these copies as the dense search does, not as new bytes, rebuilds the file, and is
// the same whatever the number of threads.
TEST_P(SparseShortCopies, ComeNearTheDenseSearch) {
    std::mt19937 rng(31);
    test::sample_pair p = GetParam().make(rng);
    std::string dense = create(p.original, p.modified);
    test::engine().memory = 4 << 20;
    std::string sparse = create(p.original, p.modified);
    ASSERT_FALSE(dense.empty()) << testing::PrintToString(rec.errors);
    ASSERT_FALSE(sparse.empty()) << testing::PrintToString(rec.errors);
    EXPECT_LT(sparse.size(), dense.size() * 5 / 4 + 1024)
        << sparse.size() << " against " << dense.size();
    bool failed = false;
    std::string rebuilt = apply(p.original, sparse, &failed);
    ASSERT_FALSE(failed) << testing::PrintToString(rec.errors);
    EXPECT_TRUE(rebuilt == p.modified);
    for (unsigned threads : {1u, 2u, 7u}) {
        test::engine().threads = threads;
        test::engine().memory = 4 << 20;
        EXPECT_TRUE(create(p.original, p.modified) == sparse) << threads << " threads";
    }
}

INSTANTIATE_TEST_SUITE_P(Pairs, SparseShortCopies, testing::ValuesIn(short_copy_cases),
                         [](const testing::TestParamInfo<short_copy_case> &info) {
                             return std::string(info.param.label);
                         });

// The transform pays on code that moved: the patch is smaller than one of the same files
// whose code the transform cannot find (the section table cut off).
TEST_F(CompactTest, TheTransformMakesPatchesOfMovedCodeSmaller) {
    test::elf_pair p = test::make_elf_pair(4, 400);
    std::string with = create(p.original, p.modified);
    // The section table's offset in both ELF headers pointed past the end.
    auto hide_sections = [](std::string f) {
        for (int i = 0; i < 8; ++i) {
            f[40 + static_cast<std::size_t>(i)] = '\xFF';
        }
        return f;
    };
    std::string without = create(hide_sections(p.original), hide_sections(p.modified));
    ASSERT_FALSE(with.empty());
    ASSERT_FALSE(without.empty());
    EXPECT_EQ(varn::load16(reinterpret_cast<const unsigned char *>(without.data()) +
                           varn::compact::at_version),
              1);
    EXPECT_LT(with.size() * 2, without.size()) << with.size() << " against " << without.size();
}

// Mostly unchanged pairs: the quick pass's runs make the search where they leave at most a
// hundredth of the modified file uncovered, and the patch rebuilds the modified file.
struct near_case {
    const char *name;
    unsigned edits;       // single bytes changed here and there
    std::size_t inserted; // new random bytes put in at a third of the file
    std::size_t deleted;  // bytes cut out at half of it
    std::size_t moved;    // a piece taken from a tenth of it to four fifths
    bool quick;           // whether the quick pass makes the search
};

void PrintTo(const near_case &c, std::ostream *os) {
    *os << c.name;
}

// A random original of `size` bytes and the modified file `c` makes of it, seeded by `seed`.
test::sample_pair near_pair(const near_case &c, std::uint32_t seed, std::size_t size) {
    std::mt19937 rng(seed);
    test::sample_pair p;
    p.original.resize(size);
    for (char &b : p.original) {
        b = static_cast<char>(rng());
    }
    std::string m = p.original;
    if (c.moved) {
        std::string piece = m.substr(size / 10, c.moved);
        m.erase(size / 10, c.moved);
        m.insert(size / 10 * 8, piece);
    }
    if (c.deleted) {
        m.erase(size / 2, c.deleted);
    }
    if (c.inserted) {
        std::string fresh(c.inserted, '\0');
        for (char &b : fresh) {
            b = static_cast<char>(rng());
        }
        m.insert(size / 3, fresh);
    }
    for (unsigned i = 0; i < c.edits; ++i) {
        char &b = m[rng() % m.size()];
        b = static_cast<char>(b ^ (1 + rng() % 255));
    }
    p.modified = std::move(m);
    return p;
}

class CompactNearIdentical : public CompactTest, public testing::WithParamInterface<near_case> {};

TEST_P(CompactNearIdentical, TakesThePathItsShareOfChangesCallsFor) {
    const near_case &c = GetParam();
    const std::uint32_t seed = 41;
    test::sample_pair p = near_pair(c, seed, 3 << 20);
    std::string patch = create(p.original, p.modified);
    ASSERT_FALSE(patch.empty()) << testing::PrintToString(rec.errors) << " seed " << seed;
    EXPECT_EQ(test::engine().took_quick_pass, c.quick) << "seed " << seed;
    bool failed = false;
    std::string rebuilt = apply(p.original, patch, &failed);
    ASSERT_FALSE(failed) << testing::PrintToString(rec.errors);
    EXPECT_TRUE(rebuilt == p.modified) << "seed " << seed;
    reference::compact_outcome ref = reference::apply_compact(p.original, patch);
    EXPECT_EQ(ref.verdict, reference::compact_outcome::rebuilt);
    EXPECT_TRUE(ref.output == p.modified);
    // What the patch carries is about the new bytes: the runs and what the search found in
    // their gaps cover the rest, the moved piece too.
    EXPECT_LT(patch.size(), 512 + c.inserted + 5 * c.edits) << patch.size() << " bytes";
}

// The limit is a hundredth of the modified file: of its 3 MiB and what was put in, some 31.5
// thousand bytes.
INSTANTIATE_TEST_SUITE_P(
    Changes, CompactNearIdentical,
    testing::Values(near_case{"scattered_edits", 300, 0, 0, 0, true},
                    near_case{"an_insertion", 0, 100, 0, 0, true},
                    near_case{"a_deletion", 0, 0, 5000, 0, true},
                    near_case{"a_moved_piece", 0, 0, 0, 65536, true},
                    near_case{"all_of_them", 300, 100, 5000, 65536, true},
                    near_case{"new_bytes_just_below_the_limit", 0, 30'000, 0, 0, true},
                    near_case{"new_bytes_just_above_the_limit", 0, 32'000, 0, 0, false}));

TEST_F(CompactTest, QuickPassGivesTheSamePatchWhateverTheNumberOfThreads) {
    test::sample_pair p = near_pair({"all", 300, 100, 5000, 65536, true}, 43, 5 << 20);
    test::engine().block_size = std::uint32_t{1} << 20; // blocks coded side by side too
    test::engine().threads = 1;
    std::string one = create(p.original, p.modified);
    ASSERT_FALSE(one.empty());
    ASSERT_TRUE(test::engine().took_quick_pass);
    for (unsigned threads : {2u, 4u, 16u}) {
        test::engine().threads = threads;
        EXPECT_TRUE(create(p.original, p.modified) == one) << threads << " threads";
    }
}

} // namespace

// A patch of one block whose streams are stored as they are, so that its operations can be
// changed in place: the modified file is 4 KiB runs of the original taken from anywhere in
// it, every 8th byte changed. *ops_at is where its ops stream starts, *op_count its length.
std::string stored_block_patch(const std::string &original, std::string *modified,
                               std::size_t *ops_at, std::size_t *op_count) {
    using namespace varn::compact;
    constexpr std::uint64_t run = 4096;
    const std::uint64_t runs = original.size() / run;
    std::mt19937 rng(21);
    std::vector<alignment> aligned;
    modified->clear();
    for (std::uint64_t i = 0; i < runs; ++i) {
        std::uint64_t from = (rng() % runs) * run;
        aligned.push_back({i * run, from, run});
        std::string r = original.substr(from, run);
        for (std::size_t k = 0; k < r.size(); k += 8) {
            r[k] = static_cast<char>(r[k] + 1);
        }
        *modified += r;
    }
    const auto *o = reinterpret_cast<const unsigned char *>(original.data());
    const auto *m = reinterpret_cast<const unsigned char *>(modified->data());
    inputs in{o, original.size(), m, modified->size()};
    block_streams b;
    emit_block(in, 0, modified->size(), aligned.data(), aligned.size(), &b);
    for (unsigned k = 0; k < stream_count; ++k) {
        b.coding[k] = stored;
        b.raw_length[k] = static_cast<std::uint32_t>(b.raw[k].size());
        b.stored[k] = b.raw[k];
    }
    std::string original_sum = reference::compact_checksum(original);
    std::string modified_sum = reference::compact_checksum(*modified);
    bytes header = make_header(in, max_block_size,
                               reinterpret_cast<const unsigned char *>(original_sum.data()),
                               reinterpret_cast<const unsigned char *>(modified_sum.data()),
                               "app-1.0", "app-1.1", transform_record{});
    unsigned char table[block_table];
    make_block_table(b, table);
    std::string patch(header.begin(), header.end());
    patch.append(reinterpret_cast<const char *>(table), block_table);
    *ops_at = patch.size();
    *op_count = b.raw[ops].size();
    for (const bytes &s : b.stored) {
        patch.append(s.begin(), s.end());
    }
    patch.append(varn::compact::footer_bytes, '\0');
    return reference::with_footer_fixed(patch);
}

// A block of operations enough for several parts is checked in parts on a team of threads:
// the same file on any number of them, and a patch changed on either side of where two parts
// meet, or deep in the last part, refused (or applied) as on one thread and as the reference
// reader says.
TEST_F(CompactTest, ALargeBlockIsCheckedInPartsOnAnyNumberOfThreads) {
    std::string original(std::size_t{3} << 19, '\0');
    std::mt19937 rng(20);
    for (char &c : original) {
        c = static_cast<char>(rng());
    }
    std::string modified;
    std::size_t ops_at = 0, op_count = 0;
    const std::string patch = stored_block_patch(original, &modified, &ops_at, &op_count);
    ASSERT_GE(op_count, 4 * varn::compact::block_decoder::min_part_ops);
    for (unsigned threads : {1u, 2u, 3u, 8u}) {
        bool failed = false;
        EXPECT_TRUE(apply(original, patch, &failed, threads) == modified) << threads << " threads";
        EXPECT_FALSE(failed) << threads << " threads: " << testing::PrintToString(rec.errors);
    }
    // Parts split the ops evenly: a third and a half of the way are seams for two and three.
    std::vector<std::size_t> places;
    for (std::size_t seam : {op_count / 3, op_count / 2, op_count * 2 / 3}) {
        for (std::size_t d = 0; d < 4; ++d) {
            places.push_back(seam - 2 + d);
        }
    }
    places.push_back(op_count * 9 / 10);
    places.push_back(op_count - 1);
    int refused = 0;
    for (std::size_t at : places) {
        for (unsigned char value : {0xC0, 0xC1, 0x3F}) {
            std::string changed = patch;
            changed[ops_at + at] = static_cast<char>(value);
            changed = reference::with_footer_fixed(changed);
            reference::compact_outcome expected = reference::apply_compact(original, changed);
            std::vector<std::string> first;
            for (unsigned threads : {1u, 8u}) {
                bool failed = false;
                rec.errors.clear();
                std::string rebuilt = apply(original, changed, &failed, threads);
                EXPECT_EQ(failed, expected.verdict != reference::compact_outcome::rebuilt)
                    << "op " << at << " set to " << int{value} << ", " << threads << " threads";
                if (threads == 1) {
                    first = rec.errors;
                } else {
                    EXPECT_EQ(rec.errors, first)
                        << "op " << at << " set to " << int{value} << ", " << threads << " threads";
                }
                if (!failed) {
                    EXPECT_TRUE(rebuilt == expected.output);
                }
            }
            refused += expected.verdict == reference::compact_outcome::invalid;
        }
    }
    EXPECT_GT(refused, 0);
}

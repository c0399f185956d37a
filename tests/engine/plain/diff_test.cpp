// Creating patches: golden bytes, round trips against the plain model, failures, progress.
#include "allocation_failures.h"
#include "core/messages.h"
#include "core/report.h"
#include "core/run.h"
#include "plain/cache.h"
#include "plain/crc32.h"
#include "plain/diff.h"
#include "plain/patch.h"
#include "plain/table.h"
#include "reference_diff.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <sched.h>
#include <unistd.h>

namespace {

constexpr std::uint32_t first_budget = 62914560;

class DiffTest : public testing::Test {
  protected:
    void SetUp() override { test::reset_engine(); }
    void TearDown() override { test::reset_engine(); }

    // Writes both inputs and runs varndiff into dir/x.vrn; the streams it leaves open stay
    // for the test to look at (reset_engine closes them).
    std::int32_t create(const std::string &original, const std::string &modified,
                        const char *fromname = "a.old", const char *toname = "a.new") {
        test::write_file(dir.file("from"), original);
        test::write_file(dir.file("to"), modified);
        open_inputs(fromname, toname);
        test::engine().patchfp = std::fopen(dir.file("x.vrn").c_str(), "wb");
        return varn::varndiff(test::engine());
    }
    void open_inputs(const char *fromname, const char *toname) {
        for (FILE **fp : {&test::engine().fromfp, &test::engine().tofp, &test::engine().patchfp}) {
            if (*fp) {
                std::fclose(*fp);
                *fp = nullptr;
            }
        }
        varn::set_name(test::engine().fromname, fromname);
        varn::set_name(test::engine().toname, toname);
        varn::set_name(test::engine().patchname, "x.vrn");
        test::engine().fromfp = std::fopen(dir.file("from").c_str(), "rb");
        test::engine().tofp = std::fopen(dir.file("to").c_str(), "rb");
    }
    std::string patch() { return test::read_file(dir.file("x.vrn")); }

    // Applies the patch just made to the original with the engine's own apply.
    std::string apply() {
        for (FILE **fp : {&test::engine().fromfp, &test::engine().tofp}) {
            if (*fp) {
                std::fclose(*fp);
                *fp = nullptr;
            }
        }
        varn::set_name(test::engine().patchname, "x.vrn");
        test::engine().patchfp = std::fopen(dir.file("x.vrn").c_str(), "rb");
        if (varn::test_patch(test::engine()) != 1) {
            return "<invalid patch>";
        }
        test::engine().fromfp = std::fopen(dir.file("from").c_str(), "rb");
        test::engine().tofp = std::fopen(dir.file("rebuilt").c_str(), "wb");
        if (varn::varnpatch(test::engine()) != 0) {
            return "<apply failed>";
        }
        return test::read_file(dir.file("rebuilt"));
    }

    test::temp_dir dir;
    test::recorder rec;
};

// Golden patches for the rules that fix bytes; each input pair is named after the case.
class GoldenPatches : public DiffTest, public testing::WithParamInterface<const char *> {};

TEST_P(GoldenPatches, MatchByteForByte) {
    std::string name = GetParam();
    std::string oldname = name + ".old", newname = name + ".new";
    ASSERT_EQ(create(test::read_file(test::data_file(oldname)),
                     test::read_file(test::data_file(newname)), oldname.c_str(), newname.c_str()),
              0)
        << (rec.errors.empty() ? "" : rec.errors[0]);
    EXPECT_EQ(test::engine().patchfp, nullptr);
    EXPECT_EQ(patch(), test::read_file(test::data_file(name + ".vrn")));
    EXPECT_EQ(apply(), test::read_file(test::data_file(newname)));
}

// identical: one match 13 00 E8 03. appended: the match, then the tail in the 4-byte form.
// prefixed: addition 02 0A, then the match. repeat16: the 16-byte match removes its entry, so
// the second occurrence goes into the tail. repeat32: both occurrences match the same offset.
// best-candidate: three verified candidates, the longest and earliest wins. inside-best: a
// candidate inside the best match so far is not tried although it would match longer.
INSTANTIATE_TEST_SUITE_P(Cases, GoldenPatches,
                         testing::Values("identical", "appended", "prefixed", "repeat16",
                                         "repeat32", "best-candidate", "inside-best"),
                         [](const testing::TestParamInfo<const char *> &info) {
                             std::string label = info.param;
                             std::replace(label.begin(), label.end(), '-', '_');
                             return label;
                         });

TEST_F(DiffTest, WorkedExampleIsCreatedExactly) {
    ASSERT_EQ(create(test::read_file(test::data_file("old.bin")),
                     test::read_file(test::data_file("new.bin")), "old.bin", "new.bin"),
              0);
    EXPECT_EQ(patch(), test::read_file(test::data_file("worked-example.vrn")));
    EXPECT_EQ(test::engine().match_no, 2u);
    EXPECT_STREQ(test::engine().tbuf, "VarnPatch|old.bin|new.bin|1000|");
    EXPECT_EQ(rec.console(), "Building indexes...\nLoading files to memory...\nAnalysing...\n"
                             "\r9%\r10%\r98%\r99%\r100%\n");
    EXPECT_EQ(rec.messages,
              (std::vector<std::string>{"Building indexes...\n", "Loading files to memory...\n",
                                        "Analysing...\n"}));
}

// Seeded inputs. Every case prints its seed; VARN_TEST_SEED replays one.
std::uint64_t seed_for(std::uint64_t fixed) {
    const char *env = std::getenv("VARN_TEST_SEED");
    return env && *env ? std::strtoull(env, nullptr, 0) : fixed;
}

struct generator {
    std::mt19937_64 rng;

    std::size_t below(std::size_t n) { return n ? rng() % n : 0; }
    std::string random(std::size_t n) {
        std::string s(n, '\0');
        for (char &c : s) {
            c = static_cast<char>(rng());
        }
        return s;
    }
    // Words from a small vocabulary: many repeated windows, crowded buckets.
    std::string text(std::size_t n) {
        static const char *words[] = {"the ",    "patch ",  "file ",  "of ",     "original ",
                                      "data\n",  "block ",  "index ", "match ",  "0000",
                                      "return ", "static ", "const ", "{\n    ", "}\n"};
        std::string s;
        while (s.size() < n) {
            s += words[below(std::size(words))];
        }
        s.resize(n);
        return s;
    }
    std::string periodic(std::size_t n) {
        std::string unit = random(1 + below(70));
        std::string s;
        while (s.size() < n) {
            s += unit;
            if (below(50) == 0) {
                unit = random(1 + below(70));
            }
        }
        s.resize(n);
        return s;
    }
    std::string with_zero_runs(std::size_t n) {
        std::string s = random(n);
        for (int i = 0; i < 20; ++i) {
            std::size_t at = below(n), len = std::min(n - at, 1 + below(n / 10));
            std::fill(s.begin() + static_cast<long>(at), s.begin() + static_cast<long>(at + len),
                      '\0');
        }
        return s;
    }

    // Edits of every kind: replaced, inserted and removed bytes, moved and repeated blocks,
    // zero runs. Positions near `hot` multiples (chunk edges) are preferred when hot > 0.
    std::string edit(std::string s, int edits, std::size_t hot = 0) {
        for (int i = 0; i < edits && !s.empty(); ++i) {
            std::size_t at = below(s.size());
            if (hot) {
                at = std::min(s.size() - 1, (below(s.size() / hot + 1) * hot + below(32)) - 16);
            }
            std::size_t len = std::min(s.size() - at, 1 + below(below(4) == 0 ? 5000 : 60));
            switch (below(7)) {
            case 0:
                s.replace(at, len, random(len));
                break;
            case 1:
                s.insert(at, random(len));
                break;
            case 2:
                s.erase(at, len);
                break;
            case 3: { // move
                std::string piece = s.substr(at, len);
                s.erase(at, len);
                s.insert(below(s.size() + 1), piece);
                break;
            }
            case 4: // repeat
                s.insert(below(s.size() + 1), s.substr(at, len));
                break;
            case 5:
                s.insert(at, std::string(len * 4, '\0'));
                break;
            default:
                s.replace(at, std::min(len, s.size() - at), std::string(len, 'x'));
                break;
            }
        }
        return s;
    }
};

struct trip_case {
    const char *label;
    std::uint64_t seed;
    std::size_t size;
    int kind; // 0 random, 1 text, 2 periodic, 3 zero runs, 4 mixed
    int edits;
    std::size_t hot; // edit near multiples of this (chunk edges), 0 anywhere
};

void PrintTo(const trip_case &c, std::ostream *os) {
    *os << c.label;
}

class RoundTrips : public DiffTest, public testing::WithParamInterface<trip_case> {};

TEST_P(RoundTrips, RebuildTheModifiedFileAndMatchThePlainModel) {
    const trip_case &c = GetParam();
    std::uint64_t seed = seed_for(c.seed);
    SCOPED_TRACE("seed " + std::to_string(seed) +
                 " (replay with VARN_TEST_SEED=" + std::to_string(seed) + ")");
    std::printf("[ seed     ] %s: %llu\n", c.label, static_cast<unsigned long long>(seed));
    generator gen{std::mt19937_64(seed)};
    std::string original;
    switch (c.kind) {
    case 0:
        original = gen.random(c.size);
        break;
    case 1:
        original = gen.text(c.size);
        break;
    case 2:
        original = gen.periodic(c.size);
        break;
    case 3:
        original = gen.with_zero_runs(c.size);
        break;
    default:
        while (original.size() < c.size) {
            std::size_t n = 1 + gen.below(c.size / 8);
            int k = static_cast<int>(gen.below(4));
            original += k == 0   ? gen.random(n)
                        : k == 1 ? gen.text(n)
                        : k == 2 ? gen.periodic(n)
                                 : gen.with_zero_runs(n);
        }
        original.resize(c.size);
    }
    std::string modified = gen.edit(original, c.edits, c.hot);

    std::int32_t result = create(original, modified);
    std::string expected =
        test::reference_patch(original, modified, "a.old", "a.new", first_budget);
    if (expected.empty()) {
        EXPECT_EQ(result, -1);
        EXPECT_EQ(rec.errors,
                  (std::vector<std::string>{"These files have nothing much in common.\n"}));
        return;
    }
    ASSERT_EQ(result, 0) << (rec.errors.empty() ? "" : rec.errors[0]);
    EXPECT_TRUE(rec.errors.empty());
    std::string made = patch();
    ASSERT_EQ(made.size(), expected.size());
    EXPECT_TRUE(made == expected) << "patch differs from the plain model";
    EXPECT_TRUE(apply() == modified) << "patch does not rebuild the modified file";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RoundTrips,
    testing::Values(
        trip_case{"random_small", 1, 20000, 0, 20, 0},
        trip_case{"random_few_edits", 2, 200000, 0, 3, 0}, trip_case{"text", 3, 150000, 1, 40, 0},
        trip_case{"periodic", 4, 100000, 2, 30, 0}, trip_case{"zero_runs", 5, 300000, 3, 30, 0},
        trip_case{"chunk_edges", 6, 60000, 0, 40, 4096}, trip_case{"mixed", 7, 500000, 4, 60, 0},
        trip_case{"mixed_chunk_edges", 8, 200000, 4, 40, 4096},
        trip_case{"heavy_edits", 9, 30000, 4, 400, 0}, trip_case{"tiny", 10, 40, 0, 2, 0},
        // Originals past 3700856 bytes are indexed at every second position,
        // around 10 MiB at every third: windows between them must still be found.
        trip_case{"index_step_2", 11, 3800000, 4, 40, 0},
        trip_case{"index_step_2_chunk_edges", 12, 3900000, 0, 40, 4096},
        trip_case{"index_step_3", 13, 10u << 20, 4, 60, 0}),
    [](const testing::TestParamInfo<trip_case> &info) { return std::string(info.param.label); });

struct step_case {
    std::uint32_t flen;
    std::uint32_t budget;
    std::uint32_t step;
};

class IndexSteps : public testing::TestWithParam<step_case> {};

TEST_P(IndexSteps, GrowWithTheOriginal) {
    EXPECT_EQ(varn::index_step(GetParam().flen, GetParam().budget), GetParam().step);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IndexSteps,
    testing::Values(step_case{0, first_budget, 1}, step_case{3700856, first_budget, 1},
                    step_case{3700857, first_budget, 2}, step_case{4u << 20, first_budget, 2},
                    step_case{5u << 20, first_budget, 2}, step_case{5u << 20, 94371840, 1},
                    step_case{10u << 20, first_budget, 3}, step_case{60u << 20, first_budget, 18},
                    step_case{100u << 20, first_budget, 29},
                    step_case{1u << 30, first_budget, 291}));

TEST_F(DiffTest, BudgetGrowsByHalfWithEveryRunAndWraps) {
    std::vector<std::uint32_t> seen;
    for (int run = 0; run < 12; ++run) {
        create("short", "short");
        seen.push_back(test::engine_session().indexsize);
    }
    EXPECT_EQ(seen[0], 62914560u);
    EXPECT_EQ(seen[1], 94371840u);
    EXPECT_EQ(seen[2], 141557760u);
    EXPECT_EQ(seen[11], 1146988544u);
}

// The budget is the session's, which a front end owns and lends to its runs: runs of one
// session raise it in turn, a run of another session, or of none, starts from the first budget.
TEST_F(DiffTest, BudgetBelongsToTheSessionTheRunIsLent) {
    create("short", "short"); // nothing in common: the budget is raised all the same
    create("short", "short"); // nothing in common: the budget is raised all the same
    EXPECT_EQ(test::engine_session().indexsize, 94371840u);

    varn::session other;
    test::engine().owner = &other;
    create("short", "short"); // nothing in common: the budget is raised all the same
    EXPECT_EQ(other.indexsize, 62914560u);
    EXPECT_EQ(test::engine_session().indexsize, 94371840u);

    // Without a session the run has one of its own, which ends with it: the patch is made
    // with the first budget, as in a fresh program.
    generator gen{std::mt19937_64(seed_for(22))};
    std::string original = gen.random(4u << 20);
    std::string modified = gen.edit(original, 300);
    test::engine().owner = nullptr;
    const std::size_t before = rec.console().size();
    for (int run = 0; run < 2; ++run) {
        ASSERT_EQ(create(original, modified), 0);
        EXPECT_TRUE(patch() ==
                    test::reference_patch(original, modified, "a.old", "a.new", 62914560));
    }
    EXPECT_EQ(rec.console().find("Cleaning caches", before), std::string::npos);
}

TEST_F(DiffTest, SecondRunCleansTheCachesAndUsesTheLargerBudget) {
    generator gen{std::mt19937_64(seed_for(21))};
    std::string original = gen.random(4u << 20);
    std::string modified = gen.edit(original, 300);

    ASSERT_EQ(create(original, modified), 0);
    std::string first = patch();
    EXPECT_EQ(test::engine_session().indexsize, 62914560u);
    EXPECT_EQ(rec.console().find("Cleaning caches"), std::string::npos);
    EXPECT_TRUE(test::engine_session().dirty_caches);
    EXPECT_TRUE(first == test::reference_patch(original, modified, "a.old", "a.new", 62914560));

    std::size_t before = rec.console().size();
    ASSERT_EQ(create(original, modified), 0);
    std::string second = patch();
    EXPECT_EQ(test::engine_session().indexsize, 94371840u);
    EXPECT_EQ(rec.console().substr(before, 39), "Cleaning caches...\nBuilding indexes...\n");
    EXPECT_FALSE(second == first); // every position is indexed now, not every second one
    EXPECT_TRUE(second == test::reference_patch(original, modified, "a.old", "a.new", 94371840));
    EXPECT_EQ(apply(), modified);

    // The third run's budget indexes the same positions into as many buckets: same bytes.
    ASSERT_EQ(create(original, modified), 0);
    EXPECT_TRUE(patch() == second);
}

TEST_F(DiffTest, OriginalReadInBlocksGivesTheSamePatch) {
    // Without memory to spare an original that cannot be mapped (a stream without a file) is
    // served from 768 blocks of 16 KiB and indexed from its stream: past 12 MiB every check of
    // a candidate may refill a block.
    generator gen{std::mt19937_64(seed_for(31))};
    std::string original = gen.random(13u << 20);
    std::string modified = gen.edit(original, 40);
    test::write_file(dir.file("from"), original);
    test::write_file(dir.file("to"), modified);
    open_inputs("a.old", "a.new");
    std::fclose(test::engine().fromfp);
    test::engine().fromfp = test::failing_reader(original, SIZE_MAX);
    test::engine().patchfp = std::fopen(dir.file("x.vrn").c_str(), "wb");
    test::fail_allocation_at(1); // the test allocation asking for the original + 30 MiB
    ASSERT_EQ(varn::varndiff(test::engine()), 0) << (rec.errors.empty() ? "" : rec.errors[0]);
    EXPECT_EQ(test::engine_session().fromcache.size, 768);
    EXPECT_TRUE(patch() ==
                test::reference_patch(original, modified, "a.old", "a.new", first_budget));
    EXPECT_TRUE(apply() == modified);
}

// Threads build the index and mark the positions worth a look; the patch must not depend on
// how many there are, nor on how far the marking threads have got when the scan gets there.
class ThreadCounts : public DiffTest, public testing::WithParamInterface<unsigned> {};

TEST_P(ThreadCounts, GiveThePatchOfThePlainModel) {
    generator gen{std::mt19937_64(seed_for(32))};
    std::string original;
    while (original.size() < (3u << 20)) { // text, repeats and zero runs: crowded keys
        original +=
            gen.text(40000) + gen.periodic(30000) + gen.with_zero_runs(20000) + gen.random(50000);
    }
    std::string modified = gen.edit(original, 300, 4096);
    test::engine().threads = GetParam();
    ASSERT_EQ(create(original, modified), 0) << (rec.errors.empty() ? "" : rec.errors[0]);
    EXPECT_TRUE(patch() ==
                test::reference_patch(original, modified, "a.old", "a.new", first_budget));
    EXPECT_TRUE(apply() == modified);
}

INSTANTIATE_TEST_SUITE_P(Threads, ThreadCounts, testing::Values(1u, 2u, 3u, 8u, 16u));

// 16 bytes, not all zero, whose block hash is 0. The hash is linear in the bytes, so a window
// with these bytes XORed in has the window's key: found by elimination over the hashes of
// the first 33 single bits, which cannot all be independent in 32 bits.
std::string bytes_hashing_to_zero() {
    std::uint32_t value[32] = {};
    std::uint64_t made_of[32] = {}; // which single bits make up value[b]
    for (int i = 0; i < 33; ++i) {
        unsigned char bit[16] = {};
        bit[i / 8] = static_cast<unsigned char>(1u << (i % 8));
        std::uint32_t v = varn::crc32(bit);
        std::uint64_t m = std::uint64_t{1} << i;
        for (int b = 31; b >= 0 && v; --b) {
            if (!(v >> b & 1)) {
                continue;
            }
            if (!value[b]) {
                value[b] = v; // a new direction: no combination found yet
                made_of[b] = m;
                m = 0;
                break;
            }
            v ^= value[b];
            m ^= made_of[b];
        }
        if (m) {
            std::string d(16, '\0');
            for (int j = 0; j < 33; ++j) {
                if (m >> j & 1) {
                    d[j / 8] = static_cast<char>(d[j / 8] ^ (1 << (j % 8)));
                }
            }
            return d;
        }
    }
    return {};
}

// A window met again and again whose key's only entry holds other bytes (the same hash) is
// found to match nothing, and is passed over after that; a window of the same key with the
// entry's bytes, met after them, must still match. With threads the positions are marked.
TEST_F(DiffTest, WindowsThatMatchNothingAreKnownByTheirBytesNotTheirKey) {
    const std::string zero_hash = bytes_hashing_to_zero();
    ASSERT_EQ(zero_hash.size(), 16u);
    ASSERT_EQ(varn::crc32(reinterpret_cast<const unsigned char *>(zero_hash.data())), 0u);
    generator gen{std::mt19937_64(seed_for(35))};
    std::string window = gen.random(16);
    std::string twin = window; // the same key, other bytes
    for (int i = 0; i < 16; ++i) {
        twin[i] = static_cast<char>(twin[i] ^ zero_hash[i]);
    }
    ASSERT_NE(twin, window);
    std::string original = twin + gen.random(20000); // the twin at an indexed position
    std::string modified = gen.random(300);
    for (int i = 0; i < 500; ++i) {
        modified += window;
    }
    modified += gen.random(40) + original.substr(0, 300) + gen.random(90000);
    for (unsigned threads : {1u, 3u}) {
        test::engine().threads = threads;
        ASSERT_EQ(create(original, modified), 0) << (rec.errors.empty() ? "" : rec.errors[0]);
        std::string made = patch();
        EXPECT_TRUE(made ==
                    test::reference_patch(original, modified, "a.old", "a.new", first_budget))
            << threads << " threads";
        EXPECT_TRUE(apply() == modified) << threads << " threads";
        test::reset_engine();
    }
}

// Read through the caches, the modified file's block holding a run of positions may be
// refilled within the run: a match's addition longer than the cache is copied through it.
// The rest of the run must still see its own bytes. Here a window met over 2 MB, whose key's
// entry holds other bytes, is known to match nothing; the real window of that key comes just
// behind a match, in the same run, and must still be found.
TEST_F(DiffTest, RunsThroughTheCachesKeepTheirBytesAcrossAMatch) {
    const std::string zero_hash = bytes_hashing_to_zero();
    ASSERT_EQ(zero_hash.size(), 16u);
    generator gen{std::mt19937_64(seed_for(36))};
    std::string original = gen.random(100000);
    for (int i = 0; i < 16; ++i) {
        original[50000 + i] = static_cast<char>('Z' ^ zero_hash[i]); // the key of 16 'Z's
    }
    const std::string modified = std::string(2300000, 'Z') + original.substr(10000, 32) +
                                 original.substr(50000, 56) + gen.random(5000);
    test::write_file(dir.file("from"), original);
    test::write_file(dir.file("to"), modified);
    open_inputs("a.old", "a.new");
    std::fclose(test::engine().fromfp);
    std::fclose(test::engine().tofp);
    test::engine().fromfp = test::failing_reader(original, SIZE_MAX);
    test::engine().tofp = test::failing_reader(modified, SIZE_MAX);
    test::engine().patchfp = std::fopen(dir.file("x.vrn").c_str(), "wb");
    ASSERT_EQ(varn::varndiff(test::engine()), 0) << (rec.errors.empty() ? "" : rec.errors[0]);
    EXPECT_TRUE(patch() ==
                test::reference_patch(original, modified, "a.old", "a.new", first_budget));
    EXPECT_TRUE(apply() == modified);
}

// Cuts a file to a few bytes at the run's first progress report, and records the errors.
struct cutter {
    static inline std::string path;
    static inline std::vector<std::string> errors;
    static void error(void *, const char *format, std::va_list args) {
        char text[1024];
        std::vsnprintf(text, sizeof text, format, args);
        errors.emplace_back(text);
    }
    static void percent(void *, std::int32_t) {
        if (!path.empty()) {
            EXPECT_EQ(truncate(path.c_str(), 10), 0);
            path.clear();
        }
    }
    // Starts recording, to cut `file` at the first report.
    static void install(std::string file) {
        errors.clear();
        path = std::move(file);
        test::engine().sinks = {error, percent, nullptr, nullptr};
    }
};

std::string could_not_read(const char *name) {
    char text[256];
    std::snprintf(text, sizeof text, varn::msg_could_not_read, name);
    return text;
}

// Inputs cut short by another program while they are mapped: the run fails with "Could not
// read", where the first touch of a vanished page used to kill the program. A 2 MiB original,
// and a modified file with a byte changed every 4 KiB: a long run of short matches with many
// progress reports.
class CutDuringRun : public DiffTest {
  protected:
    void SetUp() override {
        DiffTest::SetUp();
        generator gen{std::mt19937_64(seed_for(37))};
        original = gen.random(2 << 20);
        modified = original;
        for (std::size_t i = 100; i < modified.size(); i += 4096) {
            modified[i] = static_cast<char>(~modified[i]);
        }
#if defined(__SANITIZE_THREAD__)
        // The thread sanitizer takes the page of zeros that the guard maps in place of a
        // vanished one for a write racing with the other threads' reads of that page, which is
        // the guard's way of working: on one thread the cut is caught all the same.
        test::engine().threads = 1;
#endif
    }
    std::string original, modified;
};

TEST_F(CutDuringRun, ApplyOfAnOriginalCutShortFails) {
    ASSERT_EQ(create(original, modified), 0) << (rec.errors.empty() ? "" : rec.errors[0]);
    cutter::install(dir.file("from"));
    EXPECT_EQ(apply(), "<apply failed>");
    EXPECT_TRUE(cutter::path.empty()); // the cut was made
    EXPECT_EQ(cutter::errors, std::vector<std::string>{could_not_read("a.old")});
}

TEST_F(CutDuringRun, CreateFromAModifiedFileCutShortFails) {
    test::write_file(dir.file("from"), original);
    test::write_file(dir.file("to"), modified);
    open_inputs("a.old", "a.new");
    test::engine().patchfp = std::fopen(dir.file("x.vrn").c_str(), "wb");
    cutter::install(dir.file("to"));
    EXPECT_EQ(varn::varndiff(test::engine()), -1);
    EXPECT_TRUE(cutter::path.empty());
    EXPECT_EQ(cutter::errors, std::vector<std::string>{could_not_read("a.new")});
}

// By default a run takes one thread per core it may run on: a process held to two cores
// (a CPU set, a container) gets two, not one per core of the machine.
TEST(SearchThreads, DefaultFollowsTheCoresTheProcessMayUse) {
    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    if (CPU_COUNT(&before) < 2) {
        GTEST_SKIP() << "needs two cores";
    }
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0, taken = 0; taken < 2; ++cpu) {
        if (CPU_ISSET(cpu, &before)) {
            CPU_SET(cpu, &two);
            ++taken;
        }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
    test::engine().threads = 0;
    const unsigned held = varn::search_threads(test::engine());
    ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
    EXPECT_EQ(held, 2u);
    const auto all = static_cast<unsigned>(CPU_COUNT(&before));
    EXPECT_EQ(varn::search_threads(test::engine()), all < 16 ? all : 16u);
}

// With threads, segments of the modified file are scanned side by side, each with removals
// of its own, and their findings are checked in order against the true ones. Here the same
// few blocks of the original are wanted all over the modified file in pieces shorter than
// 32 bytes, so a block's entry is used up early and the later segments' matches of it are
// not the search's: the patch must still be the plain model's, and so must the progress.
class ShortMatchesAcrossSegments : public DiffTest, public testing::WithParamInterface<unsigned> {};

TEST_P(ShortMatchesAcrossSegments, GiveThePatchAndProgressOfOneThread) {
    generator gen{std::mt19937_64(seed_for(34))};
    std::string original = gen.random(200000) + gen.text(100000);
    std::vector<std::size_t> sources;
    sources.reserve(3000);
    for (int i = 0; i < 3000; ++i) {
        sources.push_back(gen.below(original.size() - 64));
    }
    std::string modified;
    while (modified.size() < (3u << 20)) {
        std::size_t piece = 16 + gen.below(gen.below(8) == 0 ? 200 : 16);
        modified += original.substr(sources[gen.below(sources.size())], piece);
        modified += gen.random(gen.below(40));
    }
    test::engine().threads = 1;
    ASSERT_EQ(create(original, modified), 0) << (rec.errors.empty() ? "" : rec.errors[0]);
    const std::string expected = patch();
    const std::vector<std::int32_t> percents = rec.percents;
    EXPECT_TRUE(expected ==
                test::reference_patch(original, modified, "a.old", "a.new", first_budget));

    test::reset_engine();
    rec.percents.clear();
    test::engine().threads = GetParam();
    ASSERT_EQ(create(original, modified), 0) << (rec.errors.empty() ? "" : rec.errors[0]);
    EXPECT_TRUE(patch() == expected);
    EXPECT_EQ(rec.percents, percents);
    EXPECT_TRUE(apply() == modified);
}

// A segment's scan can remove an entry the search never uses: here the search, finding the
// segment's first match used up, goes on to a longer match over the segment's second one,
// so that block is still there when it is wanted again further on, where the segment's
// scan, having used it, found nothing. The original is long enough to be indexed at even
// offsets only (step 2), so that the block is not also found inside the longer match.
TEST_P(ShortMatchesAcrossSegments, AnEntryTheSearchLeftIsFoundAgain) {
    generator gen{std::mt19937_64(seed_for(35))};
    std::string original = gen.random(4u << 20);
    const std::string e = original.substr(100000, 24);
    const std::string c = original.substr(300000, 20);
    const std::string f = e.substr(1) + c + gen.random(61); // the longer match
    original.replace(200000, f.size(), f);
    std::string modified = gen.random(1200000);
    const std::size_t segment = 1u << 18;
    modified.replace(1000, e.size(), e); // uses e up
    modified.replace(segment + 1000, 1 + f.size(), e.substr(0, 1) + f);
    modified.replace(segment + 50000, c.size(), c); // wants c again
    test::engine().threads = 1;
    ASSERT_EQ(create(original, modified), 0) << (rec.errors.empty() ? "" : rec.errors[0]);
    const std::string expected = patch();

    test::reset_engine();
    test::engine().threads = GetParam();
    ASSERT_EQ(create(original, modified), 0) << (rec.errors.empty() ? "" : rec.errors[0]);
    EXPECT_TRUE(patch() == expected);
    EXPECT_TRUE(apply() == modified);
}

INSTANTIATE_TEST_SUITE_P(Threads, ShortMatchesAcrossSegments, testing::Values(2u, 8u));

// The threads' scratch is only for speed: without memory for it the index is built with one
// thread, to the same patch and without a word. Any other allocation failing ends the run
// with the one message.
TEST_F(DiffTest, ThreadsShortOfMemoryBuildWithOne) {
    generator gen{std::mt19937_64(seed_for(33))};
    std::string original = gen.text(200000) + gen.random(200000); // 400000 blocks at step 1
    std::string modified = gen.edit(original, 40);
    std::string expected =
        test::reference_patch(original, modified, "a.old", "a.new", first_budget);
    std::uint32_t quiet = 0, failed = 0;
    for (std::uint32_t n = 1;; ++n) {
        test::reset_engine();
        rec.errors.clear();
        test::engine().threads = 2;
        test::fail_allocation_at(n);
        std::int32_t result = create(original, modified);
        if (test::allocation_failure_pending()) {
            EXPECT_EQ(result, 0); // the run needed fewer than n allocations
            break;
        }
        if (result == 0) {
            ++quiet;
            EXPECT_TRUE(rec.errors.empty()) << "allocation " << n;
            EXPECT_TRUE(patch() == expected) << "allocation " << n;
        } else {
            ++failed;
            EXPECT_EQ(rec.errors, (std::vector<std::string>{"Out of memory.\n"}))
                << "allocation " << n;
        }
    }
    // Each array of the threads' scratch: the fills' routes and which thread hashed each, the
    // partitions' counts and starts, the kept blocks sorted by partition.
    EXPECT_EQ(quiet, 5u);
    EXPECT_GT(failed, 3u);
}

TEST_F(DiffTest, CreatingTwiceGivesIdenticalBytes) {
    generator gen{std::mt19937_64(seed_for(22))};
    std::string original = gen.text(300000);
    std::string modified = gen.edit(original, 80);
    ASSERT_EQ(create(original, modified), 0);
    std::string first = patch();
    test::reset_engine();
    ASSERT_EQ(create(original, modified), 0);
    EXPECT_TRUE(patch() == first);
}

TEST_F(DiffTest, ProgressReportsEveryPercentOnceThenHundred) {
    generator gen{std::mt19937_64(23)};
    std::string original = gen.random(1000);
    // A match at 0, then 984 bytes found nowhere: the scan visits 16 to 999 one by one.
    std::string modified = original.substr(0, 16) + gen.random(984);
    ASSERT_EQ(create(original, modified), 0);
    std::vector<std::int32_t> expected;
    for (int p = 1; p <= 100; ++p) {
        expected.push_back(p);
    }
    EXPECT_EQ(rec.percents, expected);

    test::reset_engine();
    rec.percents.clear();
    ASSERT_EQ(create(original, original), 0);
    EXPECT_EQ(rec.percents, std::vector<std::int32_t>{100}); // copied whole from position 0
}

struct failure_case {
    const char *label;
    std::string original;
    std::string modified;
};

void PrintTo(const failure_case &c, std::ostream *os) {
    *os << c.label;
}

class NothingInCommon : public DiffTest, public testing::WithParamInterface<failure_case> {};

TEST_P(NothingInCommon, ClosesThePatchAndWritesNothing) {
    EXPECT_EQ(create(GetParam().original, GetParam().modified), -1);
    EXPECT_EQ(rec.errors, (std::vector<std::string>{"These files have nothing much in common.\n"}));
    EXPECT_EQ(test::engine().patchfp, nullptr);
    EXPECT_NE(test::engine().fromfp, nullptr);
    EXPECT_NE(test::engine().tofp, nullptr);
    EXPECT_EQ(patch(), "");
    EXPECT_EQ(rec.percents.empty() || rec.percents.back() != 100, true);
}

const std::string thousand = generator{std::mt19937_64(24)}.random(1000);

INSTANTIATE_TEST_SUITE_P(
    Cases, NothingInCommon,
    testing::Values(failure_case{"modified_of_15_bytes", thousand, thousand.substr(0, 15)},
                    failure_case{"original_of_15_bytes", thousand.substr(0, 15), thousand},
                    failure_case{"original_of_11_bytes", thousand.substr(0, 11), thousand},
                    failure_case{"empty_original", "", thousand},
                    failure_case{"empty_modified", thousand, ""},
                    failure_case{"no_common_run", thousand,
                                 generator{std::mt19937_64(25)}.random(1000)}),
    [](const testing::TestParamInfo<failure_case> &info) { return std::string(info.param.label); });

TEST_F(DiffTest, ReadFailureWhileScanningLeavesThePatchOpen) {
    generator gen{std::mt19937_64(26)};
    std::string original = gen.random(4u << 20);
    test::write_file(dir.file("from"), original);
    test::write_file(dir.file("to"), original);
    open_inputs("a.old", "a.new");
    std::fclose(test::engine().tofp);
    // Beyond the 2 MiB loaded at first, the modified file cannot be read.
    test::engine().tofp = test::failing_reader(original, 3u << 20);
    test::engine().patchfp = std::fopen(dir.file("x.vrn").c_str(), "wb");
    EXPECT_EQ(varn::varndiff(test::engine()), -1);
    EXPECT_EQ(rec.errors, (std::vector<std::string>{"READ FAILURE [1]\n"}));
    EXPECT_NE(test::engine().patchfp, nullptr); // the front end closes and removes it
}

TEST_F(DiffTest, ReadErrorInTheOriginalIsReported) {
    generator gen{std::mt19937_64(27)};
    std::string original = gen.random(100000);
    test::write_file(dir.file("to"), original);
    test::write_file(dir.file("from"), original);
    open_inputs("a.old", "a.new");
    std::fclose(test::engine().fromfp);
    test::engine().fromfp = test::failing_reader(original, 60000);
    test::engine().patchfp = std::fopen(dir.file("x.vrn").c_str(), "wb");
    EXPECT_EQ(varn::varndiff(test::engine()), -1);
    EXPECT_EQ(rec.errors, (std::vector<std::string>{"Could not read \"a.old\".\n"}));
    EXPECT_NE(test::engine().patchfp, nullptr);
}

TEST_F(DiffTest, WriteFailureIsReportedBeforeSuccess) {
    generator gen{std::mt19937_64(28)};
    std::string original = gen.random(100000);
    std::string modified = gen.edit(original, 50);
    test::write_file(dir.file("from"), original);
    test::write_file(dir.file("to"), modified);
    for (std::size_t room : {std::size_t{0}, std::size_t{10}, std::size_t{5000}}) {
        test::reset_engine();
        open_inputs("a.old", "a.new");
        std::string sink;
        test::engine().patchfp = test::failing_writer(&sink, room);
        rec.errors.clear();
        EXPECT_EQ(varn::varndiff(test::engine()), -1) << room;
        EXPECT_EQ(rec.errors, (std::vector<std::string>{"Could not write \"x.vrn\".\n"}));
        EXPECT_EQ(test::engine().patchfp, nullptr); // closed in finding out
    }
}

TEST_F(DiffTest, InputsOf4GiBAreRefusedAtOnce) {
    std::string big = dir.file("big");
    int fd = open(big.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_EQ(ftruncate(fd, 4ll << 30), 0); // sparse
    close(fd);
    for (bool original_is_big : {true, false}) {
        test::reset_engine();
        rec.errors.clear();
        test::write_file(dir.file("small"), thousand);
        varn::set_name(test::engine().fromname, original_is_big ? "big" : "small");
        varn::set_name(test::engine().toname, original_is_big ? "small" : "big");
        varn::set_name(test::engine().patchname, "x.vrn");
        test::engine().fromfp =
            std::fopen((original_is_big ? big : dir.file("small")).c_str(), "rb");
        test::engine().tofp = std::fopen((original_is_big ? dir.file("small") : big).c_str(), "rb");
        test::engine().patchfp = std::fopen(dir.file("x.vrn").c_str(), "wb");
        EXPECT_EQ(varn::varndiff(test::engine()), -1);
        EXPECT_EQ(rec.errors,
                  (std::vector<std::string>{
                      "\"big\" is too large: files of 4 GiB or more are not supported.\n"}));
        EXPECT_TRUE(rec.messages.empty()); // no phase was begun
        EXPECT_EQ(test::engine_session().indexsize, varn::initial_indexsize);
    }
}

TEST_F(DiffTest, RecordedNamesAreLastComponentsWithoutSeparators) {
    ASSERT_EQ(create(thousand, thousand, "some/dir/a|b.old", "/abs/c|d|.new"), 0);
    std::string trailer = "VarnPatch|a_b.old|c_d_.new|1000|";
    EXPECT_EQ(patch().substr(4), trailer + "32   ");
    EXPECT_STREQ(test::engine().fromname, "a_b.old");
    EXPECT_STREQ(test::engine().toname, "c_d_.new");
    EXPECT_EQ(apply(), thousand);
}

TEST_F(DiffTest, CancelEndsTheRunWithoutAReport) {
    generator gen{std::mt19937_64(29)};
    for (std::size_t size : {std::size_t{5000}, std::size_t{3u << 20}}) {
        test::reset_engine();
        std::string original = gen.random(size);
        test::engine().cancel = true;
        EXPECT_EQ(create(original, gen.edit(original, 10)), -1);
        EXPECT_TRUE(rec.errors.empty());
        EXPECT_NE(test::engine().patchfp, nullptr);
    }
}

// Regular files are mapped; other streams go through the caches, with allocations of their
// own. Every allocation of either path may fail.
class ExhaustedMemory : public DiffTest, public testing::WithParamInterface<bool> {};

TEST_P(ExhaustedMemory, FailsCleanlyWhereverItHappens) {
    const bool streams = GetParam();
    generator gen{std::mt19937_64(30)};
    std::string original = gen.text(200000);
    std::string modified = gen.edit(original, 40);
    std::string expected =
        test::reference_patch(original, modified, "a.old", "a.new", first_budget);
    auto run = [&] {
        test::write_file(dir.file("from"), original);
        test::write_file(dir.file("to"), modified);
        open_inputs("a.old", "a.new");
        if (streams) {
            std::fclose(test::engine().fromfp);
            std::fclose(test::engine().tofp);
            test::engine().fromfp = test::failing_reader(original, SIZE_MAX);
            test::engine().tofp = test::failing_reader(modified, SIZE_MAX);
        }
        test::engine().patchfp = std::fopen(dir.file("x.vrn").c_str(), "wb");
        return varn::varndiff(test::engine());
    };
    std::uint32_t failures = 0;
    for (std::uint32_t n = 1;; ++n) {
        test::reset_engine();
        rec.errors.clear();
        test::fail_allocation_at(n);
        std::int32_t result = run();
        if (test::allocation_failure_pending()) {
            EXPECT_EQ(result, 0); // the run needed fewer than n allocations
            break;
        }
        if (result == 0) {
            // Only the test allocation for holding the original whole may fail quietly: the
            // original is then read in blocks, to the same patch.
            EXPECT_TRUE(streams);
            EXPECT_TRUE(rec.errors.empty());
            EXPECT_TRUE(patch() == expected) << "allocation " << n;
            continue;
        }
        ++failures;
        ASSERT_EQ(rec.errors, (std::vector<std::string>{"Out of memory.\n"})) << "allocation " << n;
        ASSERT_NE(test::engine().patchfp, nullptr) << "allocation " << n;
    }
    // The allocations of the path were all reached (the output buffer is not one of them:
    // without its memory the patch is written unbuffered).
    EXPECT_GT(failures, streams ? 10u : 4u);
    test::reset_engine();
    ASSERT_EQ(run(), 0); // nothing of the failed runs stands in the way
    EXPECT_TRUE(patch() == expected);
}

INSTANTIATE_TEST_SUITE_P(Inputs, ExhaustedMemory, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "Streams" : "MappedFiles");
                         });

} // namespace

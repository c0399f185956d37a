// The run's one progress meter: what it reports through the run's percent sink as stages go.
#include "core/progress.h"
#include "core/run.h"
#include "test_support.h"

#include <gtest/gtest.h>

namespace {

using rounding = varn::progress_meter::rounding;

struct stage_case {
    const char *name;
    std::int32_t from, to;
    std::uint64_t total;
    rounding how;
    std::vector<std::uint64_t> steps;   // units done, in the order a loop reaches them
    std::vector<std::int32_t> reported; // what the sink hears, finish() included
};

// By name: printed byte by byte, the case's padding would be read uninitialised.
void PrintTo(const stage_case &c, std::ostream *os) {
    *os << c.name;
}

class ProgressStages : public testing::TestWithParam<stage_case> {};

// Every step is reported only where the percentage rises, and finish() ends at 100 once.
TEST_P(ProgressStages, ReportRisingPercentagesAndEndAt100) {
    const stage_case &c = GetParam();
    test::reset_engine();
    test::recorder rec;
    varn::progress_meter &meter = test::engine().progress;
    meter.begin();
    meter.stage(c.from, c.to, c.total, c.how);
    for (std::uint64_t done : c.steps) {
        EXPECT_TRUE(meter.at(done));
    }
    meter.finish();
    meter.finish();
    EXPECT_EQ(rec.percents, c.reported);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgressStages,
    testing::Values(
        stage_case{
            "linear", 0, 100, 200, rounding::linear, {0, 1, 2, 3, 100, 199}, {1, 50, 99, 100}},
        stage_case{"part_of_the_run", 60, 99, 10, rounding::linear, {0, 5, 10}, {60, 79, 99, 100}},
        // The single-precision form of the plain format: 1/3 of 100 truncates to 33.
        stage_case{"single", 0, 100, 3, rounding::single, {1, 2, 3}, {33, 66, 100}},
        // A count that runs backwards reports nothing lower than before.
        stage_case{"never_backwards", 0, 100, 10, rounding::linear, {5, 2, 5, 6}, {50, 60, 100}},
        stage_case{"nothing_to_do", 0, 100, 0, rounding::linear, {0}, {100}}),
    [](const testing::TestParamInfo<stage_case> &info) { return std::string(info.param.name); });

// next() is the first count whose percentage is above the last reported, so that a loop
// compares counts only; a later stage starts above what was reported already.
TEST(Progress, NextIsTheFirstCountThatRaisesThePercentage) {
    test::reset_engine();
    varn::progress_meter &meter = test::engine().progress;
    meter.begin();
    meter.stage(0, 100, 1000, rounding::single);
    EXPECT_EQ(meter.next(), 10u);
    meter.at(10);
    EXPECT_EQ(meter.next(), 20u);
    meter.at(995);
    EXPECT_EQ(meter.last(), 99);
    EXPECT_EQ(meter.next(), 1000u);
    meter.stage(0, 50, 4); // every percentage of it lies below what was shown
    EXPECT_EQ(meter.next(), UINT64_MAX);
}

// A stage of large units shows its start, once, and only where nothing was shown before.
TEST(Progress, ShowStartReportsTheFirstPercentageOnce) {
    test::reset_engine();
    test::recorder rec;
    varn::progress_meter &meter = test::engine().progress;
    meter.begin();
    meter.stage(0, 100, 4);
    meter.show_start();
    meter.show_start();
    meter.at(2);
    meter.stage(50, 100, 4);
    meter.show_start(); // 50 was shown already by the stage before
    meter.finish();
    EXPECT_EQ(rec.percents, (std::vector<std::int32_t>{0, 50, 100}));
}

TEST(Progress, CarriesTheCancelCheck) {
    test::reset_engine();
    varn::progress_meter &meter = test::engine().progress;
    meter.begin();
    meter.stage(0, 100, 10);
    EXPECT_TRUE(meter.at(1));
    test::engine().cancel = true;
    EXPECT_FALSE(meter.at(2));
    EXPECT_FALSE(meter.at(2)); // asked even where nothing is reported
    test::engine().cancel = false;
}

} // namespace

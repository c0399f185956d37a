// The five reporting wrappers: console copy, flushing, and which sink each one reaches.
#include "core/messages.h"
#include "core/report.h"
#include "test_support.h"

#include <gtest/gtest.h>

namespace {

TEST(Reporting, PercentGoesToTheSinkThenToTheConsoleUnflushed) {
    test::recorder rec;
    varn::varn_percent(37);
    EXPECT_EQ(rec.percents, (std::vector<std::int32_t>{37}));
    EXPECT_EQ(rec.console_unflushed(), "");
    EXPECT_EQ(rec.console(), "\r37%");
}

TEST(Reporting, ErrorIsFormattedWithTheNameForConsoleAndSink) {
    test::recorder rec;
    varn::varn_error(varn::msg_invalid_1, "x.vrn");
    const char *expected = "\"x.vrn\" is not a valid VarnPatch file (1).\n";
    EXPECT_EQ(rec.console(), expected);
    EXPECT_EQ(rec.errors, (std::vector<std::string>{expected}));
}

TEST(Reporting, ErrorWithoutNameIsPassedUnchanged) {
    test::recorder rec;
    varn::varn_error("Out of memory.\n", nullptr);
    EXPECT_EQ(rec.console(), "Out of memory.\n");
    EXPECT_EQ(rec.errors, (std::vector<std::string>{"Out of memory.\n"}));
}

// A run that fails part-way has left its last percentage on the console without a line end.
TEST(Reporting, AnErrorAfterAPercentageStartsALineOfItsOwn) {
    test::recorder rec;
    varn::varn_percent(37);
    EXPECT_TRUE(varn::console_line_open());
    varn::varn_error("Out of memory.\n", nullptr);
    EXPECT_FALSE(varn::console_line_open());
    varn::varn_percent(100);
    varn::varn_message("\n", nullptr); // the run ends the line itself
    EXPECT_FALSE(varn::console_line_open());
    varn::varn_error("Out of memory.\n", nullptr);
    EXPECT_EQ(rec.console(), "\r37%\nOut of memory.\n\r100%\nOut of memory.\n");
}

TEST(Reporting, MessagesFlushTheConsoleButReachNoSink) {
    test::recorder rec;
    varn::varn_message(varn::msg_generated_from, "old.bin");
    EXPECT_EQ(rec.console_unflushed(),
              "\nThis Patch was generated from\n -> orig-file \"old.bin\"\n");
    varn::varn_message_num("%d items", 5); // no flush
    EXPECT_EQ(rec.console_unflushed().find("5 items"), std::string::npos);
    EXPECT_NE(rec.console().find("5 items"), std::string::npos);
    EXPECT_TRUE(rec.errors.empty());
    EXPECT_TRUE(rec.messages.empty());
}

TEST(Reporting, ProgressMessageReachesTheStatusSinkAndTheConsole) {
    test::recorder rec;
    varn::varn_progress_message("Analysing...\n", nullptr);
    EXPECT_EQ(rec.messages, (std::vector<std::string>{"Analysing...\n"}));
    EXPECT_EQ(rec.console_unflushed(), "Analysing...\n");
}

TEST(Reporting, QuietConsoleKeepsOnlyErrors) {
    test::recorder rec;
    varn::set_console_quiet(true);
    varn::varn_percent(5);
    varn::varn_message("hello\n", nullptr);
    varn::varn_progress_message("Analysing...\n", nullptr);
    varn::varn_error("Out of memory.\n", nullptr);
    EXPECT_EQ(rec.console(), "Out of memory.\n"); // no line end for a percentage not shown
    EXPECT_FALSE(varn::console_line_open());
    EXPECT_EQ(rec.percents, (std::vector<std::int32_t>{5})); // the sinks still hear everything
    EXPECT_EQ(rec.messages.size(), 1u);
}

TEST(Reporting, WithoutSinksNothingBreaks) {
    varn::install_sinks({});
    varn::display_error("%s", "nobody listens");
    varn::update_progess(50);
    varn::update_progess_message("%s", "nobody");
}

TEST(Reporting, CancelRequestStaysUntilCleared) {
    varn::clear_cancel();
    EXPECT_FALSE(varn::cancel_requested());
    varn::request_cancel();
    EXPECT_TRUE(varn::cancel_requested());
    varn::clear_cancel();
    EXPECT_FALSE(varn::cancel_requested());
}

} // namespace

// The five reporting wrappers: console copy, flushing, and which sink each one reaches.
#include "core/messages.h"
#include "core/report.h"
#include "test_support.h"

#include <gtest/gtest.h>

namespace {

// Drives the wrappers on the shared test engine while a recorder collects what the sinks and the
// console receive. Percentages, errors and progress messages reach both, plain messages the
// console alone. The recorder gives two views of the console: console_unflushed() shows what
// arrived without help, console() the whole text. Tests that use both ask for the unflushed view
// first, since that is where a missing or an extra flush shows.
TEST(Reporting, PercentGoesToTheSinkThenToTheConsoleUnflushed) {
    test::recorder rec;
    varn::varn_percent(test::engine(), 37);
    EXPECT_EQ(rec.percents, (std::vector<std::int32_t>{37}));
    EXPECT_EQ(rec.console_unflushed(), "");
    EXPECT_EQ(rec.console(), "\r37%");
}

// The name is put into the message once for both: the sink gets the finished text, quotes and line
// end included, not the format.
TEST(Reporting, ErrorIsFormattedWithTheNameForConsoleAndSink) {
    test::recorder rec;
    varn::varn_error(test::engine(), varn::msg_invalid_1, "x.vrn");
    const char *expected = "\"x.vrn\" is not a valid VarnPatch file (1).\n";
    EXPECT_EQ(rec.console(), expected);
    EXPECT_EQ(rec.errors, (std::vector<std::string>{expected}));
}

// With a null name the text has nothing to fill in and must come out the same on both sides.
TEST(Reporting, ErrorWithoutNameIsPassedUnchanged) {
    test::recorder rec;
    varn::varn_error(test::engine(), "Out of memory.\n", nullptr);
    EXPECT_EQ(rec.console(), "Out of memory.\n");
    EXPECT_EQ(rec.errors, (std::vector<std::string>{"Out of memory.\n"}));
}

// A run that fails part-way has left its last percentage on the console without a line end.
TEST(Reporting, AnErrorAfterAPercentageStartsALineOfItsOwn) {
    // 37 leaves the line open, so the first error is preceded by a line end. After 100 the message
    // "\n" closes the line, so the second error adds none; a second one would show as an empty
    // line in the final text.
    test::recorder rec;
    varn::varn_percent(test::engine(), 37);
    EXPECT_TRUE(varn::console_line_open(test::engine()));
    varn::varn_error(test::engine(), "Out of memory.\n", nullptr);
    EXPECT_FALSE(varn::console_line_open(test::engine()));
    varn::varn_percent(test::engine(), 100);
    varn::varn_message(test::engine(), "\n", nullptr); // the run ends the line itself
    EXPECT_FALSE(varn::console_line_open(test::engine()));
    varn::varn_error(test::engine(), "Out of memory.\n", nullptr);
    EXPECT_EQ(rec.console(), "\r37%\nOut of memory.\n\r100%\nOut of memory.\n");
}

TEST(Reporting, MessagesFlushTheConsoleButReachNoSink) {
    test::recorder rec;
    varn::varn_message(test::engine(), varn::msg_generated_from, "old.bin");
    EXPECT_EQ(rec.console_unflushed(),
              "\nThis Patch was generated from\n -> orig-file \"old.bin\"\n");
    varn::varn_message_num(test::engine(), "%d items", 5); // no flush
    // Has to come before the console() call below, which brings the held text out.
    EXPECT_EQ(rec.console_unflushed().find("5 items"), std::string::npos);
    EXPECT_NE(rec.console().find("5 items"), std::string::npos);
    EXPECT_TRUE(rec.errors.empty());
    EXPECT_TRUE(rec.messages.empty());
}

// Unlike a percentage, this text is on the console without waiting for a later flush.
TEST(Reporting, ProgressMessageReachesTheStatusSinkAndTheConsole) {
    test::recorder rec;
    varn::varn_progress_message(test::engine(), "Analysing...\n", nullptr);
    EXPECT_EQ(rec.messages, (std::vector<std::string>{"Analysing...\n"}));
    EXPECT_EQ(rec.console_unflushed(), "Analysing...\n");
}

TEST(Reporting, QuietConsoleKeepsOnlyErrors) {
    test::recorder rec;
    test::engine().console.quiet = true;
    varn::varn_percent(test::engine(), 5);
    varn::varn_message(test::engine(), "hello\n", nullptr);
    varn::varn_progress_message(test::engine(), "Analysing...\n", nullptr);
    varn::varn_error(test::engine(), "Out of memory.\n", nullptr);
    EXPECT_EQ(rec.console(), "Out of memory.\n"); // no line end for a percentage not shown
    EXPECT_FALSE(varn::console_line_open(test::engine()));
    EXPECT_EQ(rec.percents, (std::vector<std::int32_t>{5})); // the sinks still hear everything
    // One and not two: "hello" is a plain message, which has no sink even when the console is not
    // quiet.
    EXPECT_EQ(rec.messages.size(), 1u);
}

// There is nothing to compare here: the test passes when all three calls return with every sink
// empty.
TEST(Reporting, WithoutSinksNothingBreaks) {
    test::engine().sinks = {};
    varn::display_error(test::engine(), "%s", "nobody listens");
    varn::update_progress(test::engine(), 50);
    varn::update_progress_message(test::engine(), "%s", "nobody");
}

TEST(Reporting, CancelRequestStaysUntilCleared) {
    // The engine is shared between tests, so the flag is cleared before the first check and again
    // at the end; left set, it would cancel later work.
    test::engine().cancel = false;
    EXPECT_FALSE(test::engine().cancelled());
    test::engine().cancel = true;
    EXPECT_TRUE(test::engine().cancelled());
    test::engine().cancel = false;
    EXPECT_FALSE(test::engine().cancelled());
}

} // namespace

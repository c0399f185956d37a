// The bash completion (packaging/varnpatch.bash) as bash runs it on a Tab: the words of the
// line so far, the last one the word being completed, and what it offers. And the places that
// list the options agree with the command: its --help, its manual page and the completion.
#include "cli.h"
#include "run_cli.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string quoted(const std::string &word) {
    return "'" + word + "'"; // the words here hold no quote
}

// What the completion offers for `words` (the first is "varnpatch"), sorted.
std::vector<std::string> offers(const std::vector<std::string> &words) {
    std::string command = "bash --norc --noprofile -c 'source \"$0\" && COMP_WORDS=(\"$@\") && "
                          "COMP_CWORD=$(($# - 1)) && _varnpatch; "
                          "printf \"%s\\n\" \"${COMPREPLY[@]}\"' " +
                          quoted(VARN_COMPLETION);
    for (const std::string &word : words) {
        command += " " + quoted(word);
    }
    FILE *shell = popen(command.c_str(), "r");
    EXPECT_NE(shell, nullptr);
    std::string text;
    char buf[4096];
    std::size_t n;
    while (shell && (n = std::fread(buf, 1, sizeof buf, shell)) > 0) {
        text.append(buf, n);
    }
    EXPECT_EQ(shell ? pclose(shell) : -1, 0) << command;
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        if (end > at) {
            lines.push_back(text.substr(at, end - at));
        }
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

struct completion_case {
    const char *label;
    std::vector<std::string> words;
    std::vector<std::string> offered; // sorted
};

void PrintTo(const completion_case &c, std::ostream *os) {
    *os << c.label;
}

const std::vector<std::string> every_file{"a.bin", "b.vrn", "sub", "with space.bin"};
const std::vector<std::string> patches{"b.vrn", "sub"};
const std::vector<std::string> counts{"0", "1", "10", "11", "12", "13", "14", "15", "16",
                                      "2", "3", "4",  "5",  "6",  "7",  "8",  "9"};

// Each case completes in a folder holding a.bin, b.vrn, "with space.bin" and the folder sub.
class Completion : public testing::TestWithParam<completion_case> {
  protected:
    void SetUp() override {
        ASSERT_NE(getcwd(saved_cwd, sizeof saved_cwd), nullptr);
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
        for (const char *name : {"a.bin", "b.vrn", "with space.bin"}) {
            test::write_file(name, "x");
        }
        ASSERT_EQ(mkdir("sub", 0755), 0);
    }
    void TearDown() override { ASSERT_EQ(chdir(saved_cwd), 0); }
    test::temp_dir dir;
    char saved_cwd[4096] = {};
};

TEST_P(Completion, OffersWhatTheCommandTakesThere) {
    EXPECT_EQ(offers(GetParam().words), GetParam().offered);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Completion,
    testing::Values(
        completion_case{"commands", {"varnpatch", ""}, {"apply", "check", "create", "info"}},
        completion_case{"command_check", {"varnpatch", "ch"}, {"check"}},
        completion_case{"command_begun", {"varnpatch", "cr"}, {"create"}},
        completion_case{"options_before_a_command", {"varnpatch", "--"}, {"--help", "--version"}},
        completion_case{"create_options",
                        {"varnpatch", "create", "--"},
                        {"--compact", "--force", "--memory", "--output", "--quiet", "--threads"}},
        completion_case{"apply_options",
                        {"varnpatch", "apply", "old", "--"},
                        {"--force", "--in-place", "--output", "--quiet", "--threads"}},
        completion_case{"info_options", {"varnpatch", "info", "--"}, {"--list", "--quiet"}},
        completion_case{
            "check_options", {"varnpatch", "check", "a.bin", "--"}, {"--quiet", "--threads"}},
        completion_case{"create_options_after_a_dash",
                        {"varnpatch", "create", "-"},
                        {"--compact", "--force", "--memory", "--output", "--quiet", "--threads",
                         "-T", "-c", "-f", "-o", "-q"}},
        completion_case{"check_options_after_a_dash",
                        {"varnpatch", "check", "-"},
                        {"--quiet", "--threads", "-T", "-q"}},
        completion_case{
            "dash_before_a_command", {"varnpatch", "-"}, {"--help", "--version", "-V", "-h"}},
        completion_case{"check_original", {"varnpatch", "check", ""}, every_file},
        completion_case{"check_patch", {"varnpatch", "check", "a.bin", ""}, patches},
        completion_case{"check_has_no_output", {"varnpatch", "check", "a.bin", "b.vrn", ""}, {}},
        completion_case{"original", {"varnpatch", "apply", ""}, every_file},
        completion_case{
            "patch_offers_patches_and_folders", {"varnpatch", "apply", "a.bin", ""}, patches},
        completion_case{
            "patch_else_any_file", {"varnpatch", "apply", "a.bin", "w"}, {"with space.bin"}},
        completion_case{"info_patch", {"varnpatch", "info", ""}, patches},
        completion_case{"create_inputs", {"varnpatch", "create", "a.bin", ""}, every_file},
        completion_case{"output", {"varnpatch", "apply", "a.bin", "b.vrn", "-o", ""}, every_file},
        completion_case{"output_after_equals",
                        {"varnpatch", "create", "a.bin", "a.bin", "--output", "=", "w"},
                        {"with space.bin"}},
        completion_case{"output_in_one_word",
                        {"varnpatch", "create", "--output=w"},
                        {"--output=with space.bin"}},
        completion_case{"threads", {"varnpatch", "create", "-T", ""}, counts},
        completion_case{"threads_in_a_group",
                        {"varnpatch", "create", "-qT", "1"},
                        {"1", "10", "11", "12", "13", "14", "15", "16"}},
        completion_case{"values_are_no_operands",
                        {"varnpatch", "apply", "-qo", "x", "--threads", "4", "a.bin", ""},
                        patches},
        completion_case{"value_after_equals_is_no_operand",
                        {"varnpatch", "apply", "--output", "=", "x", "a.bin", ""},
                        patches},
        completion_case{"attached_value", {"varnpatch", "apply", "-oout", "a.bin", ""}, patches},
        completion_case{
            "operands_after_double_dash", {"varnpatch", "apply", "--", "--odd", ""}, patches},
        completion_case{
            "standard_input_is_an_operand", {"varnpatch", "apply", "a.bin", "-", ""}, every_file},
        completion_case{"apply_output_operand",
                        {"varnpatch", "apply", "a.bin", "b.vrn", "w"},
                        {"with space.bin"}},
        completion_case{
            "create_patch_operand", {"varnpatch", "create", "a.bin", "a.bin", ""}, every_file},
        completion_case{
            "no_fourth_operand", {"varnpatch", "create", "a.bin", "a.bin", "b.vrn", ""}, {}},
        completion_case{
            "no_fourth_apply_operand", {"varnpatch", "apply", "a.bin", "b.vrn", "out", ""}, {}},
        completion_case{"no_second_patch", {"varnpatch", "info", "b.vrn", ""}, {}}),
    [](const testing::TestParamInfo<completion_case> &info) {
        return std::string(info.param.label);
    });

std::string help_text() {
    FILE *out = std::tmpfile();
    FILE *err = std::tmpfile();
    EXPECT_EQ(cli::run({"--help"}, out, err), 0);
    std::string text = stream_text(out);
    std::fclose(out);
    std::fclose(err);
    return text;
}

// roff writes a minus sign as "\-".
std::string in_roff(const std::string &option) {
    std::string text;
    for (char c : option) {
        text += c == '-' ? std::string("\\-") : std::string(1, c);
    }
    return text;
}

struct option_case {
    const char *label;
    const char *short_form;
    const char *long_form;
};

void PrintTo(const option_case &c, std::ostream *os) {
    *os << c.label;
}

class Documented : public testing::TestWithParam<option_case> {};

// Every option the command takes is in its help, on its manual page and in the completion,
// in both its forms.
TEST_P(Documented, InTheHelpTheManualPageAndTheCompletion) {
    const std::string s = GetParam().short_form;
    const std::string l = GetParam().long_form;
    EXPECT_NE(help_text().find("  " + s + ", " + l), std::string::npos);
    EXPECT_NE(test::read_file(VARN_MANUAL_PAGE).find(".BR " + in_roff(s) + " \", \" " + in_roff(l)),
              std::string::npos);
    EXPECT_NE(test::read_file(VARN_COMPLETION).find(s + " " + l), std::string::npos);
    // And the command knows both forms (the run fails later, at the unknown command).
    for (const std::string &form : {s, l}) {
        FILE *out = std::tmpfile();
        FILE *err = std::tmpfile();
        cli::run({"frobnicate", form, "1"}, out, err);
        const std::string said = stream_text(err);
        EXPECT_EQ(said.find("unknown option"), std::string::npos) << said;
        std::fclose(out);
        std::fclose(err);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Options, Documented,
    testing::Values(option_case{"compact", "-c", "--compact"},
                    option_case{"output", "-o", "--output"}, option_case{"force", "-f", "--force"},
                    option_case{"quiet", "-q", "--quiet"},
                    option_case{"threads", "-T", "--threads"}, option_case{"help", "-h", "--help"},
                    option_case{"version", "-V", "--version"}),
    [](const testing::TestParamInfo<option_case> &info) { return std::string(info.param.label); });

// Every command is in the help's usage, the manual page's synopsis and the completion, and
// the command takes it (a wrong command line past the command, not an unknown command).
class Commands : public testing::TestWithParam<const char *> {};

TEST_P(Commands, InTheHelpTheManualPageAndTheCompletion) {
    const std::string command = GetParam();
    EXPECT_NE(help_text().find("\n  varnpatch " + command + " "), std::string::npos);
    EXPECT_NE(test::read_file(VARN_MANUAL_PAGE).find("\n.B varnpatch " + command + "\n"),
              std::string::npos);
    EXPECT_NE(test::read_file(VARN_MANUAL_PAGE).find("\n.B " + command + " \\fI"),
              std::string::npos);
    EXPECT_EQ(offers({"varnpatch", command}), std::vector<std::string>{command});
    cli_result r = run_cli({command});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.find("unknown command"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(All, Commands, testing::Values("create", "apply", "check", "info"));

// What applying checks, for each format, is said alike by the help and the manual page: a
// plain patch carries no checksum, and what a compact patch's checksums cover.
TEST(Help, SaysWhatEachFormatChecks) {
    const std::string help = help_text();
    const std::string page = test::read_file(VARN_MANUAL_PAGE);
    for (const char *said :
         {"What applying checks:\n  plain    the patch's trailer, the original's length",
          "A plain patch carries no checksum", "rebuilds a wrong file without an error",
          "  compact  the patch against its own checksum, the original's length and\n"
          "           checksum before anything is written, and the rebuilt file"}) {
        EXPECT_NE(help.find(said), std::string::npos) << said;
    }
    for (const char *said :
         {".SH \"WHAT APPLYING CHECKS\"", "without a checksum",
          "rebuilds a wrong file without an error", "is checked against its own checksum",
          "a plain patch carries no checksum, so the rebuilt file is not checked"}) {
        EXPECT_NE(page.find(said), std::string::npos) << said;
    }
    // The numbers of the trailer checks are each explained.
    for (int n = 1; n <= 6; ++n) {
        EXPECT_NE(page.find(".B (" + std::to_string(n) + ")\n"), std::string::npos) << n;
    }
    // The promise that a patch which does not fit is always refused is gone.
    EXPECT_EQ(page.find("does not fit the original, or is damaged, is refused"), std::string::npos);
}

// The help fits a terminal of 80 columns, and says how pipes and logs are served.
TEST(Help, SaysHowStandardInputAndOutputAreUsed) {
    const std::string help = help_text();
    std::size_t at = 0;
    for (std::size_t end; (end = help.find('\n', at)) != std::string::npos; at = end + 1) {
        EXPECT_LE(end - at, 80u) << help.substr(at, end - at);
    }
    for (const char *said :
         {"\"-\" writes it to standard output", "as a third\n                     operand does",
          "A PATCH of \"-\" is read from standard input",
          "may already have received part of the output", "VARNPATCH_THREADS=N",
          "in percent when it is a\nterminal", "given as \"./-\"",
          "named pipe, /dev/stdin or <(...)"}) {
        EXPECT_NE(help.find(said), std::string::npos) << said;
    }
}

} // namespace

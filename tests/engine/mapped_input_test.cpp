// Inputs cut short while they are mapped: the run fails with "Could not read" and a clear
// report, where the first touch of a vanished page used to kill the program.
#include "diff.h"
#include "io.h"
#include "messages.h"
#include "patch.h"
#include "report.h"
#include "state.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <random>
#include <unistd.h>

namespace {

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char &c : s) {
        c = static_cast<char>(rng());
    }
    return s;
}

TEST(MappedFile, PagesCutOffAreReadAsZerosAndMarkTheMappingLost) {
    test::temp_dir dir;
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    test::write_file(dir.file("cut"), std::string(3 * page, 'x'));
    test::write_file(dir.file("whole"), std::string(3 * page, 'y'));
    FILE *cut = std::fopen(dir.file("cut").c_str(), "rb");
    FILE *whole = std::fopen(dir.file("whole").c_str(), "rb");
    ASSERT_TRUE(cut && whole);
    {
        varn::mapped_file a, b;
        ASSERT_TRUE(a.map(cut, static_cast<std::uint32_t>(3 * page)));
        ASSERT_TRUE(b.map(whole, static_cast<std::uint32_t>(3 * page)));
        EXPECT_EQ(a.data()[2 * page + 5], 'x');
        ASSERT_EQ(truncate(dir.file("cut").c_str(), static_cast<off_t>(page)), 0);
        EXPECT_EQ(a.data()[5], 'x'); // what is still there reads as before
        EXPECT_FALSE(a.lost());
        EXPECT_EQ(a.data()[2 * page + 5], '\0');
        EXPECT_EQ(a.data()[page], '\0');
        EXPECT_TRUE(a.lost());
        EXPECT_EQ(b.data()[2 * page + 5], 'y');
        EXPECT_FALSE(b.lost());
    }
    // A later mapping starts with nothing lost.
    varn::mapped_file c;
    ASSERT_TRUE(c.map(whole, static_cast<std::uint32_t>(3 * page)));
    EXPECT_FALSE(c.lost());
    std::fclose(cut);
    std::fclose(whole);
}

// Cuts a file to a few bytes at the run's first progress report, and records the errors.
struct cutter {
    static inline std::string path;
    static inline std::vector<std::string> errors;
    static void error(const char *format, std::va_list args) {
        char text[1024];
        std::vsnprintf(text, sizeof text, format, args);
        errors.emplace_back(text);
    }
    static void percent(std::int32_t) {
        if (!path.empty()) {
            EXPECT_EQ(truncate(path.c_str(), 10), 0);
            path.clear();
        }
    }
};

class CutDuringRun : public testing::Test {
  protected:
    void SetUp() override {
        test::reset_engine();
        cutter::errors.clear();
    }
    void TearDown() override {
        varn::install_sinks({});
        test::reset_engine();
    }
    // A 2 MiB original, and a modified file with a byte changed every 4 KiB: a long run of
    // short matches with many progress reports.
    void write_inputs() {
        original = random_bytes(2 << 20, 1);
        modified = original;
        for (std::size_t i = 100; i < modified.size(); i += 4096) {
            modified[i] = static_cast<char>(~modified[i]);
        }
        test::write_file(dir.file("from"), original);
        test::write_file(dir.file("to"), modified);
    }
    std::int32_t create() {
        varn::set_name(varn::fromname, "from");
        varn::set_name(varn::toname, "to");
        varn::set_name(varn::patchname, "x.vrn");
        varn::fromfp = std::fopen(dir.file("from").c_str(), "rb");
        varn::tofp = std::fopen(dir.file("to").c_str(), "rb");
        varn::patchfp = std::fopen(dir.file("x.vrn").c_str(), "wb");
        return varn::varndiff();
    }
    std::int32_t apply() {
        varn::set_name(varn::patchname, "x.vrn");
        varn::patchfp = std::fopen(dir.file("x.vrn").c_str(), "rb");
        if (varn::test_patch() != 1) {
            return 1;
        }
        varn::set_name(varn::fromname, "from");
        varn::fromfp = std::fopen(dir.file("from").c_str(), "rb");
        varn::tofp = std::fopen(dir.file("rebuilt").c_str(), "wb");
        return varn::varnpatch();
    }
    static std::string could_not_read(const char *name) {
        char text[256];
        std::snprintf(text, sizeof text, varn::msg_could_not_read, name);
        return text;
    }

    test::temp_dir dir;
    test::recorder rec;
    std::string original, modified;
};

TEST_F(CutDuringRun, ApplyOfAnOriginalCutShortFails) {
    write_inputs();
    ASSERT_EQ(create(), 0);
    test::reset_engine();
    varn::install_sinks({cutter::error, cutter::percent, nullptr});
    cutter::path = dir.file("from");
    EXPECT_EQ(apply(), -1);
    EXPECT_TRUE(cutter::path.empty()); // the cut was made
    EXPECT_EQ(cutter::errors, std::vector<std::string>{could_not_read("from")});
}

TEST_F(CutDuringRun, CreateFromAModifiedFileCutShortFails) {
    write_inputs();
    varn::install_sinks({cutter::error, cutter::percent, nullptr});
    cutter::path = dir.file("to");
    EXPECT_EQ(create(), -1);
    EXPECT_TRUE(cutter::path.empty());
    EXPECT_EQ(cutter::errors, std::vector<std::string>{could_not_read("to")});
}

} // namespace

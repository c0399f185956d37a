// Sizes of memory as a user writes them, and the default budget of a create.
#include "core/memory_budget.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <unistd.h>

namespace {

// Runs the size parser over a table of texts, then checks the default budget against the physical
// memory that sysconf reports. A row pairs a text with whether it must be accepted and the bytes
// it stands for; for a refused row the byte count is never compared.
struct size_case {
    const char *text;
    bool ok;
    std::uint64_t bytes;
};

// GoogleTest finds this by the argument's namespace. The quotes make an empty text, or a blank at
// either end, visible in a failure.
void PrintTo(const size_case &c, std::ostream *os) {
    *os << '"' << c.text << '"';
}

class MemorySizes : public testing::TestWithParam<size_case> {};

TEST_P(MemorySizes, ReadAsWritten) {
    // No accepted row expects 12345, so a parser that writes nothing on success, or something on
    // refusal, is caught.
    std::uint64_t bytes = 12345;
    EXPECT_EQ(varn::parse_memory_size(GetParam().text, &bytes), GetParam().ok);
    EXPECT_EQ(bytes, GetParam().ok ? GetParam().bytes : 12345u); // unchanged when refused
}

// Two rows overflow differently: 18446744073709551616 is one past the largest 64-bit number, while
// 16777216T has small digits but 2^24 times 2^40 is 2^64.
INSTANTIATE_TEST_SUITE_P(
    Cases, MemorySizes,
    testing::Values(size_case{"1048576", true, 1048576}, size_case{"512M", true, 512ull << 20},
                    size_case{"4G", true, 4ull << 30}, size_case{"4g", true, 4ull << 30},
                    size_case{"64k", true, 64ull << 10}, size_case{"2T", true, 2ull << 40},
                    size_case{"1GiB", true, 1ull << 30}, size_case{"1GB", true, 1ull << 30},
                    size_case{"123\n", true, 123}, size_case{"", false, 0},
                    size_case{"0", false, 0}, size_case{"0G", false, 0}, size_case{"G", false, 0},
                    size_case{"1.5G", false, 0}, size_case{"-1G", false, 0},
                    size_case{" 1G", false, 0}, size_case{"1G ", false, 0},
                    size_case{"1Q", false, 0}, size_case{"1iB", false, 0},
                    size_case{"18446744073709551615", true, 18446744073709551615ull},
                    size_case{"18446744073709551616", false, 0}, size_case{"16777216T", false, 0}),
    [](const testing::TestParamInfo<size_case> &info) { return std::to_string(info.index); });

// Half of what the machine has at most, and something on any machine that says what it has.
TEST(MemoryBudget, DefaultIsAtMostHalfTheMachine) {
    const std::uint64_t machine = static_cast<std::uint64_t>(sysconf(_SC_PHYS_PAGES)) *
                                  static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    const std::uint64_t budget = varn::default_memory_budget();
    EXPECT_GT(budget, 0u);
    EXPECT_LE(budget, machine / 2);
}

} // namespace

// Giving back the pages of a mapped file: which pages go, that the bytes stay the file's, and
// which 64 KiB regions the search's read marks give back at a turn.
#include "core/io.h"
#include "plain/read_regions.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <set>
#include <thread>
#include <unistd.h>

namespace {

const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));

// A file of random bytes, mapped, with every page of it mapped in.
class mapped_fixture : public testing::Test {
  protected:
    // 24 regions and a piece: under 2 MiB, so that no huge page can map any of it (giving
    // back part of one gives back all of it).
    void SetUp() override { map_file(24 * 64 * 1024 + 300, false); }
    void map_file(std::size_t length, bool small_pages) {
        pagemap_ = open("/proc/self/pagemap", O_RDONLY);
        if (pagemap_ < 0) {
            GTEST_SKIP() << "no /proc/self/pagemap to see the mapped pages";
        }
        std::mt19937 gen(7);
        bytes_.resize(length);
        for (char &c : bytes_) {
            c = static_cast<char>(gen());
        }
        test::write_file(dir_.file("original"), bytes_);
        fp_ = std::fopen(dir_.file("original").c_str(), "rb");
        ASSERT_NE(fp_, nullptr);
        ASSERT_TRUE(map_.map(fp_, static_cast<std::uint32_t>(bytes_.size()), test::engine().guard,
                             small_pages));
        touch_all();
    }
    void TearDown() override {
        map_.unmap();
        if (fp_) {
            std::fclose(fp_);
        }
        if (pagemap_ >= 0) {
            close(pagemap_);
        }
    }

    std::size_t pages() const { return (bytes_.size() + page - 1) / page; }
    void touch_all() {
        volatile unsigned sum = 0;
        for (std::size_t i = 0; i < bytes_.size(); i += page) {
            sum = sum + map_.data()[i];
        }
    }
    bool mapped_in(std::size_t p) const {
        std::uint64_t entry = 0;
        auto at = reinterpret_cast<std::uintptr_t>(map_.data()) + p * page;
        EXPECT_EQ(pread(pagemap_, &entry, sizeof entry, static_cast<off_t>(at / page * 8)),
                  static_cast<ssize_t>(sizeof entry));
        return (entry >> 63) != 0;
    }
    // The pages given back, of those the map has.
    std::set<std::size_t> given_back() const {
        std::set<std::size_t> out;
        for (std::size_t p = 0; p < pages(); ++p) {
            if (!mapped_in(p)) {
                out.insert(p);
            }
        }
        return out;
    }
    // The region of the address space that byte c of the map lies in, counted from the
    // map's first.
    std::uint64_t region_of(std::uint64_t c) const {
        auto base = reinterpret_cast<std::uintptr_t>(map_.data());
        return ((base + c) >> read_regions_bits) - (base >> read_regions_bits);
    }
    // The whole pages of the map in these regions (the last page, partly past the file's end,
    // is never given back).
    std::set<std::size_t> pages_of(const std::set<std::uint64_t> &regions) const {
        std::set<std::size_t> out;
        for (std::size_t p = 0; p < bytes_.size() / page; ++p) {
            if (regions.count(region_of(p * page))) {
                out.insert(p);
            }
        }
        return out;
    }
    // The first byte of the map in region r.
    std::uint64_t first_in(std::uint64_t r) const {
        std::uint64_t c = 0;
        while (region_of(c) < r) {
            c += page;
        }
        return c;
    }

    static constexpr unsigned read_regions_bits = varn::read_regions::region_bits;
    test::temp_dir dir_;
    std::string bytes_;
    FILE *fp_ = nullptr;
    varn::mapped_file map_;
    int pagemap_ = -1;
};

using MappedFileDrop = mapped_fixture;

TEST_F(MappedFileDrop, GivesBackTheWholePagesWithinEachRangeAndKeepsTheBytes) {
    const std::uint64_t length = bytes_.size();
    const varn::mapped_file::range ranges[] = {
        {3 * page + 1, 6 * page - 1},   // pages 4 only: 3 and 5 are partly outside
        {10 * page, 12 * page},         // 10 and 11
        {11 * page, 13 * page},         // overlapping: 12 too
        {20 * page + 5, 20 * page + 9}, // within one page: none
        {length - 10, length + 100000}, // past the end: the last, partial page stays
        {30 * page, 30 * page},         // empty
    };
    map_.drop_ranges(ranges, std::size(ranges));
    EXPECT_EQ(given_back(), (std::set<std::size_t>{4, 10, 11, 12}));
    EXPECT_EQ(std::memcmp(map_.data(), bytes_.data(), bytes_.size()), 0);

    // A long list goes in several calls, every range of it.
    touch_all();
    std::vector<varn::mapped_file::range> many;
    std::set<std::size_t> listed;
    for (std::size_t p = 0; p + 1 < pages(); ++p) {
        if (p % 4 != 3) {
            many.push_back({p * page, (p + 1) * page});
            listed.insert(p);
        }
    }
    ASSERT_GT(many.size(), 256u);
    map_.drop_ranges(many.data(), many.size());
    EXPECT_EQ(given_back(), listed);
    EXPECT_EQ(std::memcmp(map_.data(), bytes_.data(), bytes_.size()), 0);
}

// A file of several MiB, which the page cache may hold in 2 MiB pieces, mapped so that no
// huge page maps it: what is given back is what was asked for, not the 2 MiB around it.
class SmallPages : public mapped_fixture {
  protected:
    void SetUp() override { map_file((6u << 20) + 300, true); }
};

TEST_F(SmallPages, GiveBackNoMoreThanTheRange) {
    const std::uint64_t from = (2u << 20) + (128u << 10);
    const varn::mapped_file::range one[] = {{from, from + (64u << 10)}};
    map_.drop_ranges(one, 1);
    std::set<std::size_t> asked;
    for (std::size_t p = from / page; p < (from + (64u << 10)) / page; ++p) {
        asked.insert(p);
    }
    EXPECT_EQ(given_back(), asked);
    EXPECT_EQ(std::memcmp(map_.data(), bytes_.data(), bytes_.size()), 0);
}

class ReadRegions : public mapped_fixture, public testing::WithParamInterface<bool> {
  protected:
    // With a thread beside, the pages go a little later.
    std::set<std::size_t> given_back_when(const std::set<std::size_t> &expected) const {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::set<std::size_t> now = given_back();
        while (now != expected && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            now = given_back();
        }
        return now;
    }
};

TEST_P(ReadRegions, ATurnGivesBackTheRegionsReadTheTurnBeforeAndNotSince) {
    varn::read_regions regions(map_, GetParam());
    const std::uint64_t a = first_in(2) + 100;
    const std::uint64_t b = first_in(7) + 5;
    const std::uint64_t span = first_in(10) + 3 * page - b; // from region 7 into 10

    regions.mark(a);
    regions.mark(b, span);
    regions.turn(); // no turn before: nothing goes
    EXPECT_EQ(given_back_when({}), std::set<std::size_t>{});

    regions.mark(b);           // region 7 read again
    regions.mark(first_in(0)); // the first region, which starts before the map may
    regions.turn();
    EXPECT_EQ(given_back_when(pages_of({2, 8, 9, 10})), pages_of({2, 8, 9, 10}));
    EXPECT_EQ(std::memcmp(map_.data(), bytes_.data(), bytes_.size()), 0);

    touch_all();
    regions.mark(bytes_.size() - 1); // the last region, which ends past the map
    regions.turn();
    EXPECT_EQ(given_back_when(pages_of({0, 7})), pages_of({0, 7}));

    touch_all();
    regions.turn();
    std::uint64_t last = region_of(bytes_.size() - 1);
    EXPECT_EQ(given_back_when(pages_of({last})), pages_of({last}));
    EXPECT_EQ(std::memcmp(map_.data(), bytes_.data(), bytes_.size()), 0);
}

INSTANTIATE_TEST_SUITE_P(OwnThreadOrNot, ReadRegions, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &info) {
                             return info.param ? "ThreadBeside" : "InTurn";
                         });

} // namespace

// The block hash and the block index table.
#include "allocation_failures.h"
#include "block_table.h"
#include "core/large_memory.h"
#include "key_feed.h"
#include "plain/crc32.h"
#include "plain/search_index.h"
#include "plain/table.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::uint32_t hash_of(const std::string &block) {
    return varn::crc32(reinterpret_cast<const unsigned char *>(block.data()));
}

TEST(BlockHash, KnownValues) {
    EXPECT_EQ(varn::crc32_tab[1], 0x77073096u);
    EXPECT_EQ(hash_of(std::string(16, '\0')), 0u); // no initial value, no final inversion
    EXPECT_EQ(hash_of(test::bytes({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15})),
              0x2275A9DDu);
    EXPECT_EQ(hash_of("0123456789abcdef"), 0x847FBB66u);
}

TEST(BlockHash, SlicedAndRollingFormsGiveTheSameValues) {
    std::mt19937 rng(7);
    std::string data(5000, '\0');
    for (char &c : data) {
        c = static_cast<char>(rng());
    }
    const auto *p = reinterpret_cast<const unsigned char *>(data.data());
    std::uint32_t rolled = varn::crc32(p);
    for (std::size_t i = 0; i + 16 < data.size(); ++i) {
        ASSERT_EQ(varn::crc32_sliced(p + i), varn::crc32(p + i)) << "at " << i;
        ASSERT_EQ(rolled, varn::crc32(p + i)) << "at " << i;
        rolled = varn::crc32_roll(rolled, p[i], p[i + 16]);
    }
}

struct size_case {
    std::uint32_t wanted;
    std::uint32_t buckets;
};

class TableSizes : public testing::TestWithParam<size_case> {};

TEST_P(TableSizes, AreOddAndFreeOfSmallFactors) {
    test::TBLidx *idx = test::table_new(test::engine(), GetParam().wanted);
    ASSERT_NE(idx, nullptr);
    EXPECT_EQ(idx->hashmask, GetParam().buckets);
    for (std::uint32_t i = 0; i < idx->hashmask; ++i) {
        ASSERT_EQ(idx->slot[i].allc, 0u) << "bucket " << i;
    }
    test::table_free(idx);
}

INSTANTIATE_TEST_SUITE_P(Cases, TableSizes,
                         testing::Values(size_case{0, 1}, size_case{1, 1}, size_case{2, 1},
                                         size_case{3, 17}, size_case{10, 17}, size_case{18, 17},
                                         size_case{20, 19}, size_case{27, 29}, size_case{36, 37},
                                         size_case{100, 97}, size_case{128, 127},
                                         size_case{1000, 997}, size_case{4096, 4093},
                                         size_case{65536, 65531}, size_case{873813, 873811},
                                         size_case{5242880, 5242879}));

TEST(TableBucket, RemainderWithoutDivisionIsExact) {
    std::mt19937 rng(11);
    for (std::uint32_t wanted : {1u, 100u, 873813u, 5242880u}) {
        test::TBLidx *idx = test::table_new(test::engine(), wanted);
        for (std::uint32_t key : {0u, 1u, idx->hashmask - 1, idx->hashmask, 0xFFFFFFFFu}) {
            EXPECT_EQ(test::table_bucket_of(idx, key), key % idx->hashmask);
        }
        for (int i = 0; i < 10000; ++i) {
            std::uint32_t key = rng();
            ASSERT_EQ(test::table_bucket_of(idx, key), key % idx->hashmask) << key;
        }
        test::table_free(idx);
    }
}

// A table of one bucket, so that every block lands in the same place.
class OneBucket : public testing::Test {
  protected:
    void SetUp() override { idx = test::table_new(test::engine(), 1); }
    void TearDown() override { test::table_free(idx); }
    test::TBLnode &bucket() { return idx->slot[0]; }
    test::TBLidx *idx = nullptr;
};

TEST_F(OneBucket, GrowsByDoublingKeepsOrderAndDropsThe129th) {
    const std::uint32_t expected_allc[] = {1, 2, 4, 4, 8, 8, 8, 8, 16};
    for (std::uint32_t n = 1; n <= 129; ++n) {
        ASSERT_EQ(test::table_add_key(idx, n * 7919u, n * 10), 0);
        if (n <= 9) {
            EXPECT_EQ(bucket().allc, expected_allc[n - 1]) << "after " << n << " entries";
        }
    }
    EXPECT_EQ(bucket().allc, 128u); // the 129th block was dropped without a report
    test::TBLentry *entries = test::table_entries(idx, &bucket());
    for (std::uint32_t i = 0; i < 128; ++i) {
        ASSERT_EQ(entries[i].offset, (i + 1) * 10 + 1) << "entry " << i;
        ASSERT_EQ(entries[i].key, (i + 1) * 7919u);
    }
}

TEST_F(OneBucket, FirstEntryIsInlineAndOffsetZeroIsStoredAsOne) {
    const std::string block = "0123456789abcdef";
    const auto *txt = reinterpret_cast<const unsigned char *>(block.data());
    EXPECT_EQ(test::table_add(idx, txt, 0), 0);
    EXPECT_EQ(bucket().allc, 1u);
    EXPECT_EQ(bucket().single.offset, 1u);
    EXPECT_EQ(bucket().single.key, 0x847FBB66u);
    EXPECT_EQ(idx->pool, nullptr); // a single entry costs no storage of its own

    EXPECT_EQ(test::table_add(idx, nullptr, 5), 0); // ignored
    EXPECT_EQ(bucket().allc, 1u);

    // A second block with another key shares the bucket; both keep their keys.
    const std::string other(16, 'z');
    test::table_add(idx, reinterpret_cast<const unsigned char *>(other.data()), 40);
    ASSERT_EQ(bucket().allc, 2u);
    test::TBLentry *entries = test::table_entries(idx, &bucket());
    EXPECT_EQ(entries[0].offset, 1u);
    EXPECT_EQ(entries[0].key, 0x847FBB66u);
    EXPECT_EQ(entries[1].offset, 41u);
    EXPECT_EQ(entries[1].key, hash_of(other));
    std::uint32_t key = 0;
    EXPECT_EQ(test::table_search(idx, reinterpret_cast<const unsigned char *>(other.data()), &key),
              &bucket());
    EXPECT_EQ(key, hash_of(other));
}

TEST(TableSearch, EmptyBucketLeavesTheKeyAlone) {
    test::TBLidx *idx = test::table_new(test::engine(), 1000);
    const std::string block = "0123456789abcdef";
    std::uint32_t key = 12345;
    EXPECT_EQ(test::table_search(idx, reinterpret_cast<const unsigned char *>(block.data()), &key),
              nullptr);
    EXPECT_EQ(key, 12345u);
    EXPECT_EQ(test::table_search(idx, nullptr, &key), nullptr);
    test::table_add(idx, reinterpret_cast<const unsigned char *>(block.data()), 3);
    test::TBLnode *node =
        test::table_search(idx, reinterpret_cast<const unsigned char *>(block.data()), &key);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(key, 0x847FBB66u);
    EXPECT_EQ(node, &idx->slot[0x847FBB66u % 997]);
    test::table_free(idx);
    test::table_free(nullptr);
}

TEST(TableStorage, ManyGrowingBucketsKeepTheirEntries) {
    // Many buckets growing side by side: every entry must stay where its bucket says.
    test::TBLidx *idx = test::table_new(test::engine(), 50);
    std::mt19937 rng(3);
    std::vector<std::vector<test::TBLentry>> model(idx->hashmask);
    for (std::uint32_t i = 0; i < 3000; ++i) {
        std::uint32_t key = rng();
        ASSERT_EQ(test::table_add_key(idx, key, i), 0);
        auto &m = model[key % idx->hashmask];
        if (m.size() < 128) {
            m.push_back({i + 1, key});
        }
    }
    for (std::uint32_t b = 0; b < idx->hashmask; ++b) {
        test::TBLnode &node = idx->slot[b];
        ASSERT_GE(node.allc, model[b].size());
        test::TBLentry *entries = test::table_entries(idx, &node);
        for (std::size_t i = 0; i < model[b].size(); ++i) {
            ASSERT_EQ(entries[i].offset, model[b][i].offset) << "bucket " << b << " entry " << i;
            ASSERT_EQ(entries[i].key, model[b][i].key);
        }
        for (std::size_t i = model[b].size(); i < node.allc; ++i) {
            ASSERT_EQ(entries[i].offset, 0u); // free room behind the entries
        }
    }
    test::table_free(idx);
}

TEST(Allocation, FailureIsReportedOnceAndLeavesTheTableUsable) {
    test::recorder rec;
    test::TBLidx *idx = test::table_new(test::engine(), 1);
    ASSERT_EQ(test::table_add_key(idx, 1, 0), 0);
    test::fail_allocation_at(1); // the array for the second entry
    EXPECT_EQ(test::table_add_key(idx, 2, 1), -1);
    EXPECT_EQ(rec.errors, (std::vector<std::string>{"Out of memory.\n"}));
    EXPECT_EQ(rec.console(), "Out of memory.\n");
    EXPECT_EQ(idx->slot[0].allc, 1u); // still the one entry it had
    EXPECT_EQ(test::table_add_key(idx, 2, 1), 0);
    EXPECT_EQ(idx->slot[0].allc, 2u);
    test::table_free(idx);
}

TEST(Allocation, ThePolicyIsAskedForEveryKindOfAllocation) {
    test::recorder rec;
    test::fail_allocation_at(3);
    void *first = varn::tmalloc(test::engine(), 8);
    void *quiet = varn::tmalloc_quiet(test::engine(), 8);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(quiet, nullptr);
    EXPECT_EQ(varn::trealloc(test::engine(), first, 64), nullptr); // the third
    EXPECT_EQ(rec.errors, (std::vector<std::string>{"Out of memory.\n"}));
    void *again =
        varn::trealloc(test::engine(), first, 64); // refused once; the old storage was kept
    ASSERT_NE(again, nullptr);
    std::free(again);

    test::fail_allocation_at(1);
    EXPECT_EQ(varn::tmalloc_quiet(test::engine(), 8), nullptr); // fails without a report
    EXPECT_EQ(rec.errors.size(), 1u);
    std::free(quiet);
}

} // namespace

namespace {

using test::feed;
using test::key_list;

// The offsets the index gives for a key, in its order: the entries whose bits agree and
// whose block really has the key (the search checks the others against the file).
std::vector<std::uint32_t> offsets_for(const varn::search_index &index, const key_list &list,
                                       std::uint32_t key) {
    std::vector<std::uint32_t> offsets;
    std::uint32_t tag = index.tag(key);
    for (std::uint32_t i = index.home(key), e; !varn::search_index::free_slot(e = index.entry(i));
         i = index.next(i)) {
        if (index.candidate(e, tag)) {
            std::uint32_t offset = index.offset_of(e);
            std::uint32_t chunk = offset / 4096;
            std::uint32_t ordinal = chunk * list.at.per_chunk() + offset % 4096 / list.at.step();
            if (list.keys[ordinal] == key) {
                offsets.push_back(offset);
            }
        }
    }
    return offsets;
}

struct layout_case {
    std::uint32_t elements;
    std::uint32_t length; // of the original
    std::uint32_t step;
    std::uint32_t distinct_keys; // few distinct keys crowd buckets past 128
    std::uint32_t key_range;     // keys below this (0: any)
    unsigned threads = 1;
    // The first 3000 blocks with keys (each of them ten times) whose home slots all lie just
    // below the one of this mix: below the middle of the table, where two threads' slots
    // meet, the first thread's probe sequences run out of its slots by the hundred; below
    // the end, the last thread's run on at the table's start. 0: no crowd.
    std::uint32_t crowd_below = 0;
    bool huge_pages = true; // for the index's memory
};

void PrintTo(const layout_case &c, std::ostream *os) {
    *os << c.elements << " buckets wanted, " << c.length << " bytes at step " << c.step << ", "
        << c.distinct_keys << " keys, " << c.threads << " threads"
        << (c.crowd_below ? ", crowding the slots below " + std::to_string(c.crowd_below) : "")
        << (c.huge_pages ? "" : ", small pages");
}

// The key whose mix (search_index::spot) is `spot` when the mix multiplies by `odd`: the
// inverse of `odd` undoes it.
std::uint32_t key_with_spot(std::uint32_t spot, std::uint32_t odd) {
    std::uint32_t inverse = odd;
    for (int i = 0; i < 5; ++i) {
        inverse *= 2 - odd * inverse; // Newton's step doubles the correct low bits
    }
    return spot * inverse;
}

class SearchIndexLayouts : public testing::TestWithParam<layout_case> {};

// For every key the index must give what the block index table gives: the entries of the
// key's bucket that carry the key, in the order they were added, the bucket keeping its
// first 128 blocks; and a removal must leave the others in order.
TEST_P(SearchIndexLayouts, HoldWhatTheTableHolds) {
    const layout_case &c = GetParam();
    std::mt19937 rng(c.elements ^ c.length ^ c.distinct_keys);
    std::vector<std::uint32_t> distinct(c.distinct_keys);
    for (auto &k : distinct) {
        k = c.key_range ? rng() % c.key_range : rng();
    }
    constexpr std::uint32_t mix = 0x9E3779B1u, crowd = 3000;
    varn::search_index index;
    index.fix_mix(mix);
    key_list list{varn::index_positions(c.length, c.step), {}};
    test::TBLidx *table = test::table_new(test::engine(), c.elements);
    for (std::uint32_t i = 0; i < list.at.count(); ++i) {
        std::uint32_t key = c.crowd_below && i < crowd ? key_with_spot(c.crowd_below - i / 10, mix)
                                                       : distinct[rng() % distinct.size()];
        list.keys.push_back(key);
        ASSERT_EQ(test::table_add_key(table, key, list.at.offset_of(i)), 0);
    }
    ASSERT_TRUE(
        index.build(test::engine(), c.elements, list.at, feed, &list, c.threads, c.huge_pages));
    if (c.crowd_below) {
        ASSERT_EQ(index.spot(list.keys[0]), c.crowd_below);
    }
    ASSERT_EQ(index.buckets(), table->hashmask);

    std::uint32_t removals = 0;
    for (std::uint32_t b = 0; b < table->hashmask; ++b) {
        test::TBLnode &node = table->slot[b];
        std::map<std::uint32_t, std::vector<std::uint32_t>> by_key;
        if (node.allc) {
            test::TBLentry *e = test::table_entries(table, &node);
            for (std::uint32_t i = 0; i < node.allc && e[i].offset; ++i) {
                by_key[e[i].key].push_back(e[i].offset - 1);
            }
        }
        for (auto &[key, expected] : by_key) {
            ASSERT_TRUE(index.may_hold(key)) << "bucket " << b;
            ASSERT_EQ(offsets_for(index, list, key), expected) << "bucket " << b << " key " << key;
            if ((b + key) % 5 == 0) {
                // Remove one of the key's entries: the others keep their order.
                std::uint32_t gone = expected[rng() % expected.size()];
                std::uint32_t tag = index.tag(key);
                for (std::uint32_t i = index.home(key);; i = index.next(i)) {
                    std::uint32_t e = index.entry(i);
                    ASSERT_FALSE(varn::search_index::free_slot(e));
                    if (index.candidate(e, tag) && index.offset_of(e) == gone) {
                        index.remove(i);
                        break;
                    }
                }
                expected.erase(std::find(expected.begin(), expected.end(), gone));
                ASSERT_EQ(offsets_for(index, list, key), expected) << "after a removal";
                ++removals;
            }
        }
    }
    EXPECT_GT(removals, 0u);
    // Keys that were never added mostly find their bits clear, where keys are not crowded.
    if (c.distinct_keys >= list.at.count() / 2) {
        std::uint32_t clear = 0;
        for (int i = 0; i < 10000; ++i) {
            clear += !index.may_hold(static_cast<std::uint32_t>(rng()));
        }
        EXPECT_GT(clear, 8000u);
    }
    test::table_free(table);
}

// From 12 blocks per bucket (every position of a small original) to far fewer blocks than
// buckets, and keys so few that buckets fill past 128 and long runs of one key form.
INSTANTIATE_TEST_SUITE_P(
    Cases, SearchIndexLayouts,
    testing::Values(layout_case{0, 10, 1, 10, 0}, layout_case{1, 300, 1, 300, 0},
                    layout_case{100, 5000, 3, 5000, 0}, layout_case{5000, 60000, 1, 60000, 0},
                    layout_case{20000, 50000, 1, 40, 0}, layout_case{100000, 1200000, 2, 600000, 0},
                    layout_case{300000, 200000, 1, 200000, 5000},
                    layout_case{300000, 12000000, 29, 400000, 1000000},
                    layout_case{1000000, 4000000, 17, 10, 0},
                    // Enough blocks for threads: each takes a range of buckets and of slots.
                    layout_case{300000, 12000000, 29, 400000, 0, 4},
                    layout_case{2000000, 600000, 1, 300000, 0, 3},
                    layout_case{200000, 600000, 1, 50, 0, 2},
                    layout_case{1000000, 600000, 1, 300000, 0, 2, 0x7FFFFFFFu},
                    layout_case{1000000, 600000, 1, 300000, 0, 3, 0xFFFFFFFFu},
                    // Small pages, as most searches take them: built by threads (which give
                    // their sorted blocks back range by range) and by one.
                    layout_case{2000000, 600000, 1, 300000, 0, 3, 0, false},
                    layout_case{1000000, 4000000, 17, 10, 0, 1, 0, false}));

TEST(IndexPositions, NumberEveryStepOfEveryChunk) {
    varn::index_positions at(2 * 4096 + 10, 3);
    EXPECT_EQ(at.count(), 1366u * 2 + 4); // 0, 3, ... 4095 per chunk; 0, 3, 6, 9 in the last
    EXPECT_EQ(at.offset_of(0), 0u);
    EXPECT_EQ(at.offset_of(1365), 4095u);
    EXPECT_EQ(at.offset_of(1366), 4096u);
    EXPECT_EQ(at.offset_of(2 * 1366 + 3), 2 * 4096u + 9);
    varn::index_positions every(5000, 1);
    EXPECT_EQ(every.count(), 5000u);
    EXPECT_EQ(every.offset_of(4999), 4999u);
    EXPECT_EQ(varn::index_positions(0, 5).count(), 0u);
}

// However the areas cut the pages, and the pieces the areas, every whole page inside an area
// is given back, and reads as zeros again; a page only partly inside keeps its bytes.
TEST(Allocation, PagesGivenBackSideBySideAreEveryWholePageInside) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t size = (std::size_t{5} << 20) + 3 * page;
    varn::large_memory memory[3];
    unsigned char *blocks[3];
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(memory[i].allocate(size, false));
        blocks[i] = static_cast<unsigned char *>(memory[i].data());
        std::memset(blocks[i], 7, size);
    }
    const std::size_t short_area = std::size_t{3} << 20;
    varn::tgive_back(
        {{blocks[0], size}, {blocks[1] + 100, size - 200}, {blocks[2] + page / 2, short_area}}, 3);
    auto kept = [](const unsigned char *from, const unsigned char *to) {
        return static_cast<std::size_t>(std::count(from, to, 7));
    };
    EXPECT_EQ(kept(blocks[0], blocks[0] + size), 0u);
    EXPECT_EQ(kept(blocks[1], blocks[1] + size), 2 * page); // its first page and its last
    EXPECT_EQ(kept(blocks[2], blocks[2] + page), page);
    EXPECT_EQ(kept(blocks[2] + page, blocks[2] + short_area), 0u);
    EXPECT_EQ(kept(blocks[2] + short_area, blocks[2] + size), size - short_area);
}

// Threads that help give back a block's pages may start late, after the calling thread has
// given back every piece. They must then leave the block alone, whose addresses are soon
// another block's (here the next one): the call returns only once they have ended. Every
// core is kept busy meanwhile, so that the helpers do start late.
TEST(Allocation, HelpersNeverTouchABlockAfterItIsFreed) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (unsigned t = 0; t < std::max(2u, std::thread::hardware_concurrency()); ++t) {
        busy.emplace_back([&stop] {
            while (!stop.load(std::memory_order_relaxed)) {
            }
        });
    }
    const std::size_t size = std::size_t{8} << 20;
    for (int round = 0; round < 10; ++round) {
        varn::large_memory first, second;
        ASSERT_TRUE(first.allocate(size, false));
        auto *p = static_cast<unsigned char *>(first.data());
        std::memset(p, 1, size);
        varn::tgive_back({{p, size}}, 3);
        first.release();
        ASSERT_TRUE(second.allocate(size, false));
        auto *q = static_cast<unsigned char *>(second.data());
        std::memset(q, 2, size);
        std::this_thread::sleep_for(std::chrono::milliseconds(5)); // for helpers started late
        bool intact = std::all_of(q, q + size, [](unsigned char c) { return c == 2; });
        second.release();
        EXPECT_TRUE(intact) << "round " << round;
    }
    stop = true;
    for (std::thread &t : busy) {
        t.join();
    }
}

} // namespace

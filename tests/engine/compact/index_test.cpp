// The dense index: every position of the original in the bucket its key hashes to, the
// buckets in ascending order of position or, when crowded, of second key, and the same
// buckets whatever the number of threads that built it.
#include "compact/search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using varn::compact::dense_index;

// A few megabytes of seeded random bytes with what crowds buckets: long runs of zeros (one
// key repeated, far more entries than a part of the index is meant to hold), records whose
// first 8 bytes repeat with different bytes behind them (in one kind, more second keys than
// a bucket sorts with its keys read once), and shorter repeats.
std::string crowded_input(std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s;
    auto random_bytes = [&](std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            s.push_back(static_cast<char>(rng()));
        }
    };
    random_bytes(1 << 18);
    for (int run = 0; run < 3; ++run) {
        s.append(std::size_t{70000} + run * 7, '\0');
        random_bytes(3000);
    }
    // A key whose hash (by the index's multiplier) puts its bucket a hundred or so from the
    // zeros' at this size, in the same part of the index: a part of two crowded buckets.
    for (int k = 0; k < 70000; ++k) {
        s.append("\x00\x00\x00\x00\xc9\x59\xa4\xfc", 8);
    }
    for (int k = 0; k < 20000; ++k) {
        s.append("ENTRY:::");
        random_bytes(8);
    }
    for (int k = 0; k < 100000; ++k) {
        s.append("RECORD:!");
        random_bytes(8);
    }
    for (int k = 0; k < 3000; ++k) {
        s.append("abcdefghijklmnop");
        random_bytes(k % 5);
    }
    random_bytes(1 << 18);
    return s;
}

// Each distinct bucket's entries, keyed by the first position that looks it up.
std::map<std::uint64_t, std::vector<std::uint32_t>> buckets_of(const dense_index &index,
                                                               const std::string &s) {
    auto *d = reinterpret_cast<const unsigned char *>(s.data());
    std::unordered_map<const std::uint32_t *, std::uint64_t> seen;
    std::map<std::uint64_t, std::vector<std::uint32_t>> out;
    for (std::uint64_t p = 0; p + dense_index::key_bytes <= s.size(); ++p) {
        const std::uint32_t *first, *last;
        std::uint32_t tag;
        index.bucket(d + p, &first, &last, &tag);
        if (first != last && seen.emplace(first, p).second) {
            out[p].assign(first, last);
        }
    }
    return out;
}

TEST(DenseIndex, HoldsEveryPositionInOrderWhateverTheThreads) {
    const std::string s = crowded_input(5);
    auto *d = reinterpret_cast<const unsigned char *>(s.data());
    const std::uint64_t count = s.size() - dense_index::key_bytes + 1;
    dense_index one;
    ASSERT_TRUE(one.build(d, s.size(), 1));
    const unsigned tb = one.tag_bits();
    const auto buckets = buckets_of(one, s);
    std::vector<std::uint32_t> positions;
    std::size_t crowded = 0, largest = 0;
    for (const auto &[p, entries] : buckets) {
        largest = std::max(largest, entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            positions.push_back(entries[i] >> tb);
            if (i == 0) {
                continue;
            }
            std::uint64_t k0 = dense_index::second_key(d, entries[i - 1] >> tb, s.size());
            std::uint64_t k1 = dense_index::second_key(d, entries[i] >> tb, s.size());
            if (entries.size() > static_cast<std::size_t>(dense_index::crowded)) {
                ASSERT_TRUE(k0 < k1 || (k0 == k1 && entries[i - 1] < entries[i]))
                    << "crowded bucket of " << p << ", entry " << i;
            } else {
                ASSERT_LT(entries[i - 1], entries[i]) << "bucket of " << p << ", entry " << i;
            }
        }
        crowded += entries.size() > static_cast<std::size_t>(dense_index::crowded);
    }
    EXPECT_GT(crowded, 2u);
    EXPECT_GT(largest, std::size_t{200000});
    // Every position once, in the bucket its own key looks up.
    std::sort(positions.begin(), positions.end());
    ASSERT_EQ(positions.size(), count);
    for (std::uint64_t p = 0; p < count; ++p) {
        ASSERT_EQ(positions[p], p);
    }
    for (std::uint64_t p = 0; p < count; p += 97) {
        const std::uint32_t *first, *last;
        std::uint32_t tag;
        one.bucket(d + p, &first, &last, &tag);
        EXPECT_TRUE(std::find(first, last, static_cast<std::uint32_t>(p << tb) | tag) != last) << p;
    }
    for (unsigned threads : {3u, 16u}) {
        dense_index many;
        ASSERT_TRUE(many.build(d, s.size(), threads));
        EXPECT_TRUE(buckets_of(many, s) == buckets) << threads << " threads";
    }
}

// An index of some spans of the file holds their positions and no others, each in the
// bucket its key looks up, the same whatever the number of threads.
TEST(DenseIndex, OfSpansHoldsOnlyTheirPositions) {
    const std::string s = crowded_input(6);
    auto *d = reinterpret_cast<const unsigned char *>(s.data());
    const std::uint64_t count = s.size() - dense_index::key_bytes + 1;
    // A short span, one across the runs of zeros and the repeated records, and the last
    // positions of the file.
    const std::vector<dense_index::span> spans = {
        {100, 5000}, {270000, 1200000}, {count - 20000, count}};
    dense_index one;
    ASSERT_TRUE(one.build(d, s.size(), spans, 1));
    const unsigned tb = one.tag_bits();
    std::vector<std::uint32_t> positions;
    for (const auto &[p, entries] : buckets_of(one, s)) {
        for (std::uint32_t e : entries) {
            positions.push_back(e >> tb);
        }
    }
    std::sort(positions.begin(), positions.end());
    std::vector<std::uint32_t> expected;
    for (const dense_index::span &sp : spans) {
        for (std::uint64_t p = sp.begin; p < sp.end; ++p) {
            expected.push_back(static_cast<std::uint32_t>(p));
        }
    }
    ASSERT_TRUE(positions == expected) << positions.size() << " positions of " << expected.size();
    for (const dense_index::span &sp : spans) {
        for (std::uint64_t p = sp.begin; p < sp.end; p += 89) {
            const std::uint32_t *first, *last;
            std::uint32_t tag;
            one.bucket(d + p, &first, &last, &tag);
            EXPECT_TRUE(std::find(first, last, static_cast<std::uint32_t>(p << tb) | tag) != last)
                << p;
        }
    }
    dense_index many;
    ASSERT_TRUE(many.build(d, s.size(), spans, 7));
    EXPECT_TRUE(buckets_of(many, s) == buckets_of(one, s));
}

} // namespace

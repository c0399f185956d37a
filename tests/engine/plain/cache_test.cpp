// The file memory caches: layouts, hits and refills, zeros behind the end, failures.
#include "allocation_failures.h"
#include "cache_check.h"
#include "plain/cache.h"
#include "plain/table.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

// The low byte of i * 131 repeats every 256 bytes; XORing in i >> 9 changes it every 512. Bytes
// 32768 apart therefore differ (i >> 9 moves by 64), so data served from a neighbouring block
// cannot pass as right. The pattern as a whole repeats only after 131072 bytes.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        s[i] = static_cast<char>((i * 131) ^ (i >> 9));
    }
    return s;
}

class CacheTest : public testing::Test {
  protected:
    // The original's cache belongs to the shared engine session and outlives this fixture, so it
    // has to be emptied here or the next test would start with its blocks.
    void TearDown() override {
        varn::cleanup_cache(&test::engine_session().fromcache);
        varn::cleanup_cache(&local);
        if (fp) {
            std::fclose(fp);
        }
    }
    // Loads a file of n bytes into `cache`.
    void load(varn::MEM_CACHE *cache, std::size_t n) {
        // A second load closes the stream the earlier cache refills from and replaces `data`. From
        // then on only the newest cache can be checked with read() and expected().
        if (fp) {
            std::fclose(fp);
        }
        data = pattern(n);
        test::write_file(dir.file("f"), data);
        fp = std::fopen(dir.file("f").c_str(), "rb");
        // The stream stays open after loading because misses refill from it. A failing ASSERT here
        // leaves only load(), not the test that called it.
        ASSERT_EQ(varn::file2cache(test::engine(), fp, cache,
                                   cache == &test::engine_session().fromcache, &end, "f"),
                  0);
        ASSERT_EQ(end, n);
    }
    std::string read(varn::MEM_CACHE *cache, std::uint32_t offset, std::uint32_t len) {
        // The bytes are copied out at once, since the returned pointer leads into a cache buffer
        // that a later read may refill.
        const unsigned char *p = varn::readfromcache(cache, offset, len);
        return p ? std::string(reinterpret_cast<const char *>(p), len) : "<failed>";
    }
    // The file's bytes followed by zeros up to len: for a 5000-byte file, offset 4990 and length
    // 16 give 10 bytes and 6 zeros. The size check keeps substr from throwing when the offset is
    // past the end.
    std::string expected(std::uint32_t offset, std::uint32_t len) {
        std::string s = offset < data.size() ? data.substr(offset, len) : "";
        return s + std::string(len - s.size(), '\0');
    }

    test::temp_dir dir;
    test::recorder rec;
    varn::MEM_CACHE local; // any cache but fromcache gets the modified file's layout
    FILE *fp = nullptr;
    std::string data;
    std::uint32_t end = 0;
};

struct layout_case {
    const char *label;
    // Picks the session's fromcache instead of `local`, and with it the layout under test.
    bool original;
    // When false, the allocation for holding the original whole fails and the loader must fall
    // back to blocks without reporting an error.
    bool plenty_of_memory;
    std::size_t length;
    std::int32_t blocks;
    std::uint32_t bufsize;
    // Smaller than length when the file exceeds what the blocks can hold; the rest is reached only
    // through refills.
    std::uint32_t last_end; // end of the last block
};

void PrintTo(const layout_case &c, std::ostream *os) {
    *os << c.label;
}

// CacheTest already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class CacheLayouts : public CacheTest, public testing::WithParamInterface<layout_case> {};

TEST_P(CacheLayouts, CoverTheFileInFileOrder) {
    const layout_case &c = GetParam();
    varn::MEM_CACHE *cache = c.original ? &test::engine_session().fromcache : &local;
    if (!c.plenty_of_memory) {
        test::fail_allocation_at(1); // the test allocation asking for the file + 30 MiB
    }
    load(cache, c.length);
    test::fail_allocation_at(0);
    EXPECT_TRUE(rec.errors.empty());
    EXPECT_EQ(cache->size, c.blocks);
    EXPECT_EQ(cache->bufsize, c.bufsize);
    // An empty file has no blocks, and the checks below would index the array at -1.
    if (c.blocks == 0) {
        EXPECT_EQ(cache->top, nullptr);
        return;
    }
    // Walks the list and the array side by side. Each block must start where the one before ended,
    // beginning at 0, so there are no gaps or overlaps. The ASSERT stops the loop before a list
    // that is too short is dereferenced, and the null check after it catches one that is too long.
    const varn::MEM_CACHENODE *node = cache->top;
    std::uint32_t expected_start = 0;
    for (std::int32_t i = 0; i < cache->size; ++i, node = node->next) {
        ASSERT_EQ(node, cache->cache[i]) << "the list runs in file order";
        EXPECT_EQ(node->start, expected_start);
        expected_start = node->end;
    }
    EXPECT_EQ(node, nullptr);
    EXPECT_EQ(cache->cache[cache->size - 1]->end, c.last_end);
    EXPECT_EQ(test::checkcache(cache), 1);
}

// With 32768-byte blocks, 100000 bytes fill three (98304) and put 1696 in a fourth; with
// 16384-byte blocks they need seven. The block count is capped: 64 blocks of 32 KiB cover 2 MiB of
// the 3 MiB file, and 768 of 16 KiB cover 12 MiB of the 13 MiB one.
INSTANTIATE_TEST_SUITE_P(
    Cases, CacheLayouts,
    testing::Values(layout_case{"modified_100000", false, true, 100000, 4, 32768, 100000},
                    layout_case{"modified_3MiB", false, true, 3 << 20, 64, 32768, 2 << 20},
                    layout_case{"modified_empty", false, true, 0, 0, 32768, 0},
                    layout_case{"original_whole", true, true, 100000, 1, 100032, 100000},
                    layout_case{"original_blocks", true, false, 100000, 7, 16384, 100000},
                    layout_case{"original_blocks_13MiB", true, false, 13 << 20, 768, 16384,
                                12 << 20}),
    [](const testing::TestParamInfo<layout_case> &info) { return std::string(info.param.label); });

TEST_F(CacheTest, ReadsInsideTheLoadedBlocksAreHits) {
    load(&local, 100000);
    for (std::uint32_t offset : {0u, 1000u, 32767u, 32768u, 65520u, 99984u}) {
        EXPECT_EQ(read(&local, offset, 1), expected(offset, 1));
        // Sixteen bytes from 32767 would cross into the next block and miss, so that round reads
        // from 0 instead. 65520 and 99984 end exactly at a block's end and at the file's end. Six
        // offsets read twice make the 12 hits.
        EXPECT_EQ(read(&local, offset == 32767 ? 0 : offset, 16),
                  expected(offset == 32767 ? 0 : offset, 16));
    }
    EXPECT_EQ(local.misses, 0);
    EXPECT_EQ(local.hits, 12);
    // The block read last is at the front of the list.
    EXPECT_EQ(local.top->start, 98304u);
    EXPECT_EQ(test::checkcache(&local), 1);
}

TEST_F(CacheTest, MissRefillsTheLeastRecentlyUsedBlockFromTheOffset) {
    load(&local, 3 << 20);
    // Nothing has been read yet, so the list is still in file order and its tail, the least
    // recently used block, is the last array entry. The array keeps its order while reads
    // rearrange the list, which is why `last` can be followed through the refill.
    const varn::MEM_CACHENODE *last = local.cache[63];
    ASSERT_EQ(last->start, (2u << 20) - 32768);
    EXPECT_EQ(read(&local, (2u << 20) + 10, 16), expected((2u << 20) + 10, 16));
    EXPECT_EQ(local.misses, 1);
    EXPECT_EQ(local.top, last); // refilled and moved to the front
    EXPECT_EQ(last->start, (2u << 20) + 10);
    // The refilled block begins at the requested offset and is not aligned to a multiple of the
    // block size.
    EXPECT_EQ(last->end, (2u << 20) + 10 + 32768);
    // The block before it in the list is now the last one.
    const varn::MEM_CACHENODE *node = local.top;
    while (node->next) {
        node = node->next;
    }
    EXPECT_EQ(node, local.cache[62]);
    // Reads just behind the refill point are hits on the refilled block.
    EXPECT_EQ(read(&local, (2u << 20) + 5000, 16), expected((2u << 20) + 5000, 16));
    EXPECT_EQ(local.misses, 1);
}

TEST_F(CacheTest, ReadAcrossTwoBlocksIsAMissThatStartsAtTheRead) {
    load(&local, 100000);
    // Bytes 32760 to 32775 straddle the edge at 32768. Both blocks are loaded, but a window must
    // lie in one piece, so a block is refilled from 32760.
    EXPECT_EQ(read(&local, 32760, 16), expected(32760, 16));
    EXPECT_EQ(local.misses, 1);
    EXPECT_EQ(local.top->start, 32760u);
    EXPECT_EQ(local.top, local.cache[3]); // the least recently used block was the last one
    // Overlapping blocks: the most recently used one serves.
    EXPECT_EQ(read(&local, 32770, 16), expected(32770, 16));
    EXPECT_EQ(local.top, local.cache[3]);
}

TEST_F(CacheTest, WindowsPastTheEndReadZeros) {
    load(&local, 100000);
    EXPECT_EQ(read(&local, 99989, 16), expected(99989, 16)); // 11 bytes of the file, 5 zeros
    EXPECT_EQ(read(&local, 99999, 16), expected(99999, 16));
    // From here on `data` is the 5000-byte file, and expected() describes the original's cache.
    load(&test::engine_session().fromcache, 5000);
    EXPECT_EQ(read(&test::engine_session().fromcache, 4990, 16), expected(4990, 16));
    // Held whole, the original serves short windows from the zeros behind it: no refill.
    EXPECT_EQ(test::engine_session().fromcache.misses, 0);
    EXPECT_EQ(read(&test::engine_session().fromcache, 0, 16), expected(0, 16));
    EXPECT_EQ(test::engine_session().fromcache.misses, 0);
    ASSERT_NE(varn::cache_whole_file(&test::engine_session().fromcache), nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(
                              varn::cache_whole_file(&test::engine_session().fromcache)),
                          5016),
              data + std::string(16, '\0'));
}

TEST_F(CacheTest, SpansTellHowMuchTheServingBlockHolds) {
    load(&local, 100000);
    std::uint32_t avail = 0;
    const unsigned char *p = varn::cache_span(&local, 40000, 16, &avail);
    ASSERT_NE(p, nullptr);
    // Offset 40000 lies in the block from 32768 to 65536, so 25536 bytes can be used from there
    // without another lookup.
    EXPECT_EQ(avail, 65536u - 40000u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(p), avail), data.substr(40000, avail));
    p = varn::cache_span(&local, 99990, 16, &avail);
    // Only the 10 bytes of the file are counted, yet all 16 requested bytes can be read, the last
    // 6 being zeros.
    EXPECT_EQ(avail, 10u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(p), 16), expected(99990, 16));
    EXPECT_EQ(varn::cache_whole_file(&local), nullptr); // 4 blocks
}

TEST_F(CacheTest, LongReadsUseTheBigBuffer) {
    load(&local, 100000);
    // 40000 bytes do not fit in a 32768-byte block, so they are read into a separate buffer. The
    // next long read may overwrite it, hence the contents are compared first.
    const unsigned char *first = varn::readfromcache(&local, 100, 40000);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, local.big);
    EXPECT_EQ(local.biglen, 40000u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(first), 40000), data.substr(100, 40000));
    EXPECT_EQ(varn::readfromcache(&local, 7, 35000), local.big);
    EXPECT_EQ(local.biglen, 40000u);                               // a shorter read reuses it
    // The read runs to 120000: 30000 bytes of the file, then 20000 zeros.
    EXPECT_EQ(read(&local, 70000, 50000), expected(70000, 50000)); // longer: replaced; past the
    EXPECT_EQ(local.biglen, 50000u);                               // end it reads zeros
    // Long reads bypass the blocks and count neither as hits nor as misses.
    EXPECT_EQ(local.misses + local.hits, 0);
}

TEST_F(CacheTest, ReadsAtOrBehindTheEndFail) {
    load(&local, 100000);
    // Offset 100000 is the first one past the last byte. The number in the message tells the paths
    // apart: 1 for a read through a block, 2 for one through the big buffer.
    EXPECT_EQ(varn::readfromcache(&local, 100000, 1), nullptr);
    EXPECT_EQ(varn::readfromcache(&local, 200000, 40000), nullptr);
    EXPECT_EQ(rec.errors, (std::vector<std::string>{"READ FAILURE [1]\n", "READ FAILURE [2]\n"}));
}

TEST_F(CacheTest, SeekFailuresAreReported) {
    load(&local, 100000);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    FILE *pipe_fp = fdopen(fds[0], "rb");
    local.fp = pipe_fp; // a stream that cannot seek
    // The window crosses a block edge to force a refill; one inside a loaded block would be a hit
    // and never touch the stream. The long read below goes to the stream even though its bytes are
    // loaded.
    EXPECT_EQ(varn::readfromcache(&local, 32760, 16), nullptr);
    EXPECT_EQ(varn::readfromcache(&local, 0, 40000), nullptr);
    EXPECT_EQ(rec.errors, (std::vector<std::string>{"SEEK FAILURE [1]\n", "SEEK FAILURE [2]\n"}));
    // Closing the stream also closes fds[0], which leaves only the write end to close by hand.
    std::fclose(pipe_fp);
    close(fds[1]);
}

TEST_F(CacheTest, EmptyFileHasNothingToServe) {
    load(&local, 0);
    EXPECT_EQ(varn::readfromcache(&local, 0, 16), nullptr);
    EXPECT_EQ(rec.errors, (std::vector<std::string>{"READ FAILURE [1]\n"}));
}

TEST_F(CacheTest, UnmeasurableStreamIsClosed) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    FILE *pipe_fp = fdopen(fds[0], "rb");
    // An arbitrary value that must survive, showing that the length is not written when measuring
    // fails.
    std::uint32_t length = 77;
    EXPECT_EQ(varn::file2cache(test::engine(), pipe_fp, &local,
                               &local == &test::engine_session().fromcache, &length, "piped"),
              -1);
    // The stream is passed by reference: on this failure it is closed and the caller's pointer
    // cleared, so the test must not close it again.
    EXPECT_EQ(pipe_fp, nullptr);
    EXPECT_EQ(length, 77u);
    EXPECT_EQ(rec.errors, (std::vector<std::string>{"Could not read \"piped\".\n"}));
    close(fds[1]);
}

TEST_F(CacheTest, ReadErrorWhileLoadingFailsAndLeavesTheCacheEmpty) {
    // The failure falls in the second block (32768 to 65535), after the first has been read, so a
    // partly loaded cache has to be released.
    fp = test::failing_reader(pattern(100000), 50000);
    EXPECT_EQ(varn::file2cache(test::engine(), fp, &local,
                               &local == &test::engine_session().fromcache, &end, "f"),
              -1);
    EXPECT_EQ(rec.errors, (std::vector<std::string>{"Could not read \"f\".\n"}));
    EXPECT_EQ(local.size, 0);
    EXPECT_EQ(local.cache, nullptr);
}

TEST_F(CacheTest, OutOfMemoryWhileLoadingLeavesTheCacheEmpty) {
    // Fails each of the first four allocations in turn. `local` is reused without a cleanup in
    // between, so every failed load must leave it fit for the next.
    for (std::uint32_t n = 1; n <= 4; ++n) {
        test::fail_allocation_at(n);
        test::write_file(dir.file("g"), pattern(100000));
        FILE *g = std::fopen(dir.file("g").c_str(), "rb");
        EXPECT_EQ(varn::file2cache(test::engine(), g, &local,
                                   &local == &test::engine_session().fromcache, &end, "g"),
                  -1)
            << "allocation " << n;
        EXPECT_EQ(local.size, 0);
        // Unlike with an unmeasurable stream, running out of memory leaves the stream open and the
        // caller still owns it.
        std::fclose(g);
    }
    test::fail_allocation_at(0);
    EXPECT_EQ(rec.errors, std::vector<std::string>(4, "Out of memory.\n"));
}

TEST_F(CacheTest, CheckcacheNoticesABrokenList) {
    load(&local, 100000);
    EXPECT_EQ(test::checkcache(&local), 1);
    local.cache[0]->next = local.cache[2]; // the list now skips the second block
    testing::internal::CaptureStdout();
    EXPECT_EQ(test::checkcache(&local), 0);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed.rfind("checkcache(to): ", 0), 0u) << printed;
    EXPECT_NE(printed.find(" (FAILED!)\n"), std::string::npos);
    // Links the skipped block back in, so that TearDown cleans up the list as it was loaded.
    local.cache[0]->next = local.cache[1];
}

TEST_F(CacheTest, CleanupLeavesAnEmptyRecord) {
    varn::cleanup_cache(nullptr);
    load(&local, 100000);
    // A long read, so that the big buffer exists and its release is tested along with the blocks.
    varn::readfromcache(&local, 0, 50000);
    varn::cleanup_cache(&local);
    EXPECT_EQ(local.size, 0);
    EXPECT_EQ(local.cache, nullptr);
    EXPECT_EQ(local.big, nullptr);
    varn::cleanup_cache(&local); // again: nothing left to release
}

} // namespace

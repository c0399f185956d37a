// The little-endian codec, the range copier, path cutting, the length check and mapped
// files cut short while they are mapped.
#include "core/io.h"
#include "core/little_endian.h"
#include "core/run.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Runs a writer against an in-memory stream and returns the bytes that came through. The SIZE_MAX
// limit leaves the stream no point at which to fail. Taking a plain function pointer works because
// the lambdas passed in capture nothing.
std::string written(void (*write)(FILE *)) {
    std::string sink;
    FILE *fp = test::failing_writer(&sink, SIZE_MAX);
    write(fp);
    // stdio may hold the bytes in its buffer until the stream is closed, so the sink is complete
    // only after this call.
    std::fclose(fp);
    return sink;
}

TEST(LittleEndian, WritesLeastSignificantByteFirst) {
    EXPECT_EQ(written([](FILE *fp) { varn::write_int(fp, 0x12345678); }),
              test::bytes({0x78, 0x56, 0x34, 0x12}));
    EXPECT_EQ(written([](FILE *fp) { varn::write_short(fp, 0x1234); }), test::bytes({0x34, 0x12}));
    EXPECT_EQ(written([](FILE *fp) { varn::write_int(fp, 0xFFFFFFFF); }),
              test::bytes({0xFF, 0xFF, 0xFF, 0xFF}));
}

// One read from a stream holding exactly `input`. `is_int` picks the four-byte read over the
// two-byte one.
struct read_case {
    std::string input;
    bool is_int;
    bool ok;
    std::uint32_t value; // expected out-value (the old one, 0xDEAD, when the read fails)
    long position_after; // where the stream stands afterwards
};

void PrintTo(const read_case &c, std::ostream *os) {
    *os << c.input.size() << " bytes";
}

class ReadLittleEndian : public testing::TestWithParam<read_case> {};

TEST_P(ReadLittleEndian, ReadsOrLeavesTheValue) {
    const read_case &c = GetParam();
    FILE *fp = test::failing_reader(c.input, SIZE_MAX);
    bool ok = false;
    std::uint32_t value = 0xDEAD;
    if (c.is_int) {
        ok = varn::read_int(fp, &value);
    } else {
        // Starts from the same 0xDEAD as `value`, so a failed two-byte read can be compared with
        // the same expected number as a failed four-byte one.
        std::uint16_t v16 = 0xDEAD;
        ok = varn::read_short(fp, &v16);
        value = v16;
    }
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(value, c.value);
    // A short read still consumes what was there: three bytes offered to a four-byte read leave
    // the stream at 3, not back at 0.
    EXPECT_EQ(ftell(fp), c.position_after);
    std::fclose(fp);
}

// The trailing 0x55 must stay unread, leaving the position at 4. 0x80000001 has its top bit set,
// which catches a byte widened with its sign. The last row of each width ends one byte early.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadLittleEndian,
    testing::Values(read_case{test::bytes({0x78, 0x56, 0x34, 0x12}), true, true, 0x12345678, 4},
                    read_case{test::bytes({0x01, 0x00, 0x00, 0x80, 0x55}), true, true, 0x80000001,
                              4},
                    read_case{test::bytes({0x01, 0x02, 0x03}), true, false, 0xDEAD, 3},
                    read_case{"", true, false, 0xDEAD, 0},
                    read_case{test::bytes({0x34, 0x12}), false, true, 0x1234, 2},
                    read_case{test::bytes({0x34}), false, false, 0xDEAD, 1}));

TEST(LittleEndian, ReadStopsAtAFailingStream) {
    // The stream fails after two bytes: read_int gives up and keeps the old value.
    FILE *fp = test::failing_reader(test::bytes({1, 2, 3, 4, 5}), 2);
    std::uint32_t value = 7;
    EXPECT_FALSE(varn::read_int(fp, &value));
    EXPECT_EQ(value, 7u);
    // The error flag tells this case from the short inputs in the table above, which simply reach
    // the end of their data.
    EXPECT_TRUE(std::ferror(fp));
    std::fclose(fp);
}

TEST(LittleEndian, WriteFailureShowsInTheStream) {
    std::string sink;
    FILE *fp = test::failing_writer(&sink, 3);
    // Without buffering each write reaches the sink at once. With a buffer the four bytes would
    // wait there and the error flag would still be clear when it is tested. The call has to come
    // before the first write to the stream.
    std::setvbuf(fp, nullptr, _IONBF, 0);
    varn::write_int(fp, 0x04030201);
    EXPECT_TRUE(std::ferror(fp));
    // The three low bytes got through before the limit; only the top byte, 4, is missing.
    EXPECT_EQ(sink, test::bytes({1, 2, 3}));
    std::fclose(fp);
}

// The buffer forms: each width stores least significant first and loads back what it stored,
// at any alignment, without touching the bytes around it.
struct buffer_case {
    int width;
    std::uint64_t value;
    std::string stored;
};

void PrintTo(const buffer_case &c, std::ostream *os) {
    *os << c.width << " bytes";
}

class LittleEndianBuffer : public testing::TestWithParam<buffer_case> {};

TEST_P(LittleEndianBuffer, StoresAndLoads) {
    const buffer_case &c = GetParam();
    // Offsets 0 to 7 cover every alignment an eight-byte value can have. The furthest store ends
    // at 7 + 8 = 15, so the 24-byte buffer always has filler behind the value to check.
    for (std::size_t at = 0; at < 8; ++at) {
        unsigned char buf[24];
        std::memset(buf, 0xEE, sizeof buf);
        unsigned char *p = buf + at;
        switch (c.width) {
        case 2:
            varn::store16(p, static_cast<std::uint16_t>(c.value));
            EXPECT_EQ(varn::load16(p), c.value);
            break;
        case 4:
            varn::store32(p, static_cast<std::uint32_t>(c.value));
            EXPECT_EQ(varn::load32(p), c.value);
            break;
        // The remaining width in the table is 8.
        default:
            varn::store64(p, c.value);
            EXPECT_EQ(varn::load64(p), c.value);
            break;
        }
        EXPECT_EQ(std::string(reinterpret_cast<char *>(p), c.stored.size()), c.stored);
        // Everything outside [at, at + width) must still hold the 0xEE filler, which shows a store
        // that is too wide or starts too early.
        for (std::size_t i = 0; i < sizeof buf; ++i) {
            if (i < at || i >= at + c.stored.size()) {
                EXPECT_EQ(buf[i], 0xEE) << "byte " << i << " at " << at;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Widths, LittleEndianBuffer,
    testing::Values(buffer_case{2, 0x1234, test::bytes({0x34, 0x12})},
                    buffer_case{2, 0xFF01, test::bytes({0x01, 0xFF})},
                    buffer_case{4, 0x12345678, test::bytes({0x78, 0x56, 0x34, 0x12})},
                    buffer_case{4, 0x80000001, test::bytes({0x01, 0x00, 0x00, 0x80})},
                    buffer_case{8, 0x0102030405060708ull, test::bytes({8, 7, 6, 5, 4, 3, 2, 1})},
                    buffer_case{8, 0xFF00000000000001ull,
                                test::bytes({1, 0, 0, 0, 0, 0, 0, 0xFF})}));

// The plain format's command fields: 1, 2 or 4 bytes, the same from a buffer and a stream.
TEST(LittleEndian, FieldWidthsAgreeInBufferAndStream) {
    const std::string stored = test::bytes({0x81, 0x42, 0x03, 0xF4, 0x99});
    const auto *p = reinterpret_cast<const unsigned char *>(stored.data());
    // Indexed by the width itself, so entries 0 and 3 are only placeholders. Width 2 takes 0x81
    // and 0x42 and gives 0x4281; the fifth stored byte, 0x99, must not show up at any width.
    const std::uint32_t expected[] = {0, 0x81, 0x4281, 0, 0xF4034281};
    for (int width : {1, 2, 4}) {
        EXPECT_EQ(varn::load_le(p, width), expected[width]) << width;
        FILE *fp = test::failing_reader(stored, SIZE_MAX);
        std::uint32_t value = 0;
        EXPECT_TRUE(varn::read_le(fp, width, &value));
        EXPECT_EQ(value, expected[width]) << width;
        EXPECT_EQ(ftell(fp), width);
        std::fclose(fp);

        unsigned char out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        // The same four-byte value is stored at each width, so the narrow ones must drop the high
        // bytes: width 2 leaves 81 42 EE EE.
        varn::store_le(out, 0xF4034281, width);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 4),
                  stored.substr(0, static_cast<std::size_t>(width)) +
                      std::string(4 - static_cast<std::size_t>(width), '\xEE'));
    }
}

// The stream fails one byte short of each width, so width 1 fails before it delivers anything. The
// old value has to survive a partly read field as well.
TEST(LittleEndian, FieldReadStopsWhereTheStreamFails) {
    for (int width : {1, 2, 4}) {
        FILE *fp =
            test::failing_reader(test::bytes({1, 2, 3, 4}), static_cast<std::size_t>(width) - 1);
        std::uint32_t value = 7;
        EXPECT_FALSE(varn::read_le(fp, width, &value)) << width;
        EXPECT_EQ(value, 7u);
        EXPECT_TRUE(std::ferror(fp));
        std::fclose(fp);
    }
}

// Test data in which neighbouring bytes differ. The sequence repeats every 256 bytes, because 7 is
// odd, so a copy from a slightly wrong offset does not compare equal.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        s[i] = static_cast<char>(i * 7 + 3);
    }
    return s;
}

TEST(Copypart, ZeroLengthOnlySeeks) {
    FILE *in = test::failing_reader(pattern(100), SIZE_MAX);
    std::string sink;
    FILE *out = test::failing_writer(&sink, SIZE_MAX);
    EXPECT_EQ(varn::copypart(out, in, 40, 0), 0);
    EXPECT_EQ(ftell(in), 40);
    // Closing flushes the stream, so the empty sink below proves that nothing was written, not
    // merely that something is still buffered.
    std::fclose(out);
    EXPECT_TRUE(sink.empty());
    std::fclose(in);
}

TEST(Copypart, CopiesInChunksOf1024) {
    std::string data = pattern(3000);
    FILE *in = test::failing_reader(data, SIZE_MAX);
    std::string sink;
    std::vector<std::size_t> writes;
    FILE *out = test::failing_writer(&sink, SIZE_MAX, &writes);
    EXPECT_EQ(varn::copypart(out, in, 100, 2500), 2500);
    // 2500 bytes are two full chunks and a rest of 452. The list is compared before the stream is
    // closed, so the chunks must have arrived without the final flush.
    EXPECT_EQ(writes, (std::vector<std::size_t>{1024, 1024, 452}));
    EXPECT_EQ(ftell(in), 2600);
    std::fclose(out);
    EXPECT_EQ(sink, data.substr(100, 2500));
    std::fclose(in);
}

// Only 500 bytes lie behind offset 1000, yet the result is the requested 2000. A caller cannot
// recognise a short copy by the return value.
TEST(Copypart, ShortInputCopiesWhatItReadsAndStillReturnsTheLength) {
    std::string data = pattern(1500);
    FILE *in = test::failing_reader(data, SIZE_MAX);
    std::string sink;
    FILE *out = test::failing_writer(&sink, SIZE_MAX);
    EXPECT_EQ(varn::copypart(out, in, 1000, 2000), 2000);
    std::fclose(out);
    EXPECT_EQ(sink, data.substr(1000));
    std::fclose(in);
}

class Stripdir : public testing::TestWithParam<std::pair<std::string, std::string>> {};

// The cut is made in place, which is why the text is a copy of its own. It is compared as a C
// string because the std::string keeps its old size when the characters move forward.
TEST_P(Stripdir, CutsToTheLastComponent) {
    std::string text = GetParam().first;
    varn::stripdir(text.data());
    EXPECT_STREQ(text.c_str(), GetParam().second.c_str());
}

// A slash at the very start does not count as a separator, so "/file" and "/" stay whole, while
// "dir/" leaves an empty name. With doubled slashes the last one decides.
INSTANTIATE_TEST_SUITE_P(
    Cases, Stripdir,
    testing::Values(std::pair<std::string, std::string>{"/Users/x/file.bin", "file.bin"},
                    std::pair<std::string, std::string>{"file.bin", "file.bin"},
                    std::pair<std::string, std::string>{"dir/", ""},
                    std::pair<std::string, std::string>{"/file", "/file"},
                    std::pair<std::string, std::string>{"a/b", "b"},
                    std::pair<std::string, std::string>{"/", "/"},
                    std::pair<std::string, std::string>{"", ""},
                    std::pair<std::string, std::string>{"a//b", "b"}));

TEST(StreamLength, RefusesFilesOf4GiBAndMore) {
    test::temp_dir dir;
    test::recorder rec;
    struct sized {
        off_t length;
        bool ok;
    };
    // The largest length that fits 32 bits, and the first that does not.
    for (sized s : {sized{0xFFFFFFFFll, true}, sized{0x100000000ll, false}}) {
        std::string path = dir.file("sparse");
        int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        // Setting the length without writing data gives a file of this size that need not occupy
        // the disk.
        ASSERT_EQ(ftruncate(fd, s.length), 0);
        close(fd);
        FILE *fp = std::fopen(path.c_str(), "rb");
        // Starts at 1, a value neither file has, so a refusal can be seen to leave it alone.
        std::uint32_t length = 1;
        EXPECT_EQ(varn::stream_length(test::engine(), fp, "big.bin", &length), s.ok);
        EXPECT_EQ(length, s.ok ? 0xFFFFFFFFu : 1u);
        std::fclose(fp);
    }
    // One error for two files: the accepted one must not report anything. The message carries the
    // name passed in, not the path opened.
    ASSERT_EQ(rec.errors.size(), 1u);
    EXPECT_EQ(rec.errors[0],
              "\"big.bin\" is too large: files of 4 GiB or more are not supported.\n");
}

TEST(EngineState, StartsWithTheDocumentedValues) {
    // The engine is shared between tests, so whatever an earlier one left behind has to go first.
    test::reset_engine();
    EXPECT_EQ(test::engine().fromfp, nullptr);
    EXPECT_EQ(test::engine().tofp, nullptr);
    EXPECT_EQ(test::engine().patchfp, nullptr);
    EXPECT_EQ(test::engine().fromname, nullptr);
    EXPECT_EQ(test::engine().patchlen, 0u);
    EXPECT_EQ(test::engine().ofilelen, 0u);
    EXPECT_EQ(test::engine().match_no, 0u);
    EXPECT_EQ(varn::initial_indexsize, 41943040u);
    for (char c : test::engine().tbuf) {
        ASSERT_EQ(c, '\0');
    }
}

TEST(EngineState, NamesAreOwnedCopies) {
    std::string source = "file.bin";
    varn::set_name(test::engine().fromname, source.c_str());
    // Changing the source afterwards would show through if only the pointer had been kept.
    source[0] = 'X';
    EXPECT_STREQ(test::engine().fromname, "file.bin");
    varn::free_names(test::engine());
    EXPECT_EQ(test::engine().fromname, nullptr);
    varn::free_names(test::engine()); // a second call finds nothing to discard
    EXPECT_EQ(test::engine().toname, nullptr);
}

// A file cut short by another program while it is mapped: the pages cut off are read as
// zeros instead of killing the program, and the mapping says so.
TEST(MappedFile, PagesCutOffAreReadAsZerosAndMarkTheMappingLost) {
    test::temp_dir dir;
    // Truncation takes effect on a mapping by whole pages, so the sizes and offsets here are built
    // from the system's page size.
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    test::write_file(dir.file("cut"), std::string(3 * page, 'x'));
    test::write_file(dir.file("whole"), std::string(3 * page, 'y'));
    FILE *cut = std::fopen(dir.file("cut").c_str(), "rb");
    FILE *whole = std::fopen(dir.file("whole").c_str(), "rb");
    ASSERT_TRUE(cut && whole);
    {
        // Both mappings live in this block, so they are gone before the files are closed and
        // before the later mapping is made.
        varn::mapped_file a, b;
        ASSERT_TRUE(a.map(cut, static_cast<std::uint32_t>(3 * page), test::engine().guard));
        ASSERT_TRUE(b.map(whole, static_cast<std::uint32_t>(3 * page), test::engine().guard));
        // Reads the third page while it still exists, so the zero found there later comes from the
        // cut.
        EXPECT_EQ(a.data()[2 * page + 5], 'x');
        ASSERT_EQ(truncate(dir.file("cut").c_str(), static_cast<off_t>(page)), 0);
        EXPECT_EQ(a.data()[5], 'x'); // what is still there reads as before
        // The truncation alone is not noticed; the mapping counts as lost only once a missing page
        // has been touched.
        EXPECT_FALSE(a.lost());
        EXPECT_EQ(a.data()[2 * page + 5], '\0');
        EXPECT_EQ(a.data()[page], '\0');
        EXPECT_TRUE(a.lost());
        // The second mapping is registered with the same guard and must keep both its data and its
        // state when the first one is hit.
        EXPECT_EQ(b.data()[2 * page + 5], 'y');
        EXPECT_FALSE(b.lost());
    }
    // A later mapping starts with nothing lost.
    varn::mapped_file c;
    ASSERT_TRUE(c.map(whole, static_cast<std::uint32_t>(3 * page), test::engine().guard));
    EXPECT_FALSE(c.lost());
    std::fclose(cut);
    std::fclose(whole);
}

} // namespace

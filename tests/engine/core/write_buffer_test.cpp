// The engine's one buffered writer: what reaches the stream, in order, and where a failed
// write stops it.
#include "core/write_buffer.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <random>

namespace {

// The expected stream and the writer fed the same mix of bytes, numbers, small and large
// pieces, some across the buffer's end and some larger than the buffer.
void feed(varn::output_buffer &out, std::string *expected, std::mt19937 &rng) {
    std::string piece;
    for (int i = 0; i < 4000; ++i) {
        unsigned kind = rng() % 16;
        if (kind < 6) {
            unsigned b = rng() & 0xFF;
            out.byte(b);
            expected->push_back(static_cast<char>(b));
        } else if (kind < 12) {
            int width = 1 << (rng() % 3);
            std::uint32_t v = rng();
            out.number(v, width);
            *expected += test::le(v, width);
        } else {
            std::size_t n = kind == 15 && i % 32 == 0 ? (std::size_t{3} << 19) : rng() % 3000;
            piece.resize(n);
            for (char &c : piece) {
                c = static_cast<char>(rng());
            }
            out.put(reinterpret_cast<const unsigned char *>(piece.data()), n);
            *expected += piece;
        }
    }
}

TEST(OutputBuffer, PassesEverythingOnInOrder) {
    std::mt19937 rng(5);
    std::string sink, expected;
    FILE *fp = test::failing_writer(&sink, SIZE_MAX);
    {
        varn::output_buffer out(fp);
        feed(out, &expected, rng);
        std::size_t n = 10;
        unsigned char *room = out.room(&n);
        ASSERT_NE(room, nullptr);
        ASSERT_EQ(n, 10u);
        std::memcpy(room, "0123456789", 10);
        out.commit(10);
        expected += "0123456789";
        EXPECT_TRUE(out.finish());
    }
    std::fclose(fp);
    EXPECT_EQ(sink.size(), expected.size());
    EXPECT_TRUE(sink == expected);
}

// A stream that takes `limit` bytes and then fails: the failure ends the writing (put, flush
// and finish are false), the stream's error flag shows it, and nothing behind the failed
// piece reaches the stream.
TEST(OutputBuffer, StopsAtTheFirstFailedWrite) {
    std::string all;
    {
        std::mt19937 rng(9);
        FILE *fp = test::failing_writer(&all, SIZE_MAX);
        varn::output_buffer out(fp);
        std::string expected;
        feed(out, &expected, rng);
        ASSERT_TRUE(out.finish());
        std::fclose(fp);
    }
    ASSERT_GT(all.size(), std::size_t{3} << 20); // more than a few buffers' worth
    for (std::size_t limit : {std::size_t{0}, std::size_t{1000}, all.size() / 2, all.size() - 1}) {
        std::mt19937 rng(9);
        std::string sink, expected;
        std::vector<std::size_t> writes;
        FILE *fp = test::failing_writer(&sink, limit, &writes);
        bool finished = true;
        {
            varn::output_buffer out(fp);
            feed(out, &expected, rng);
            finished = out.finish();
            std::size_t before = writes.size();
            const unsigned char more[4] = {1, 2, 3, 4};
            EXPECT_FALSE(out.put(more, sizeof more));
            EXPECT_FALSE(out.flush());
            EXPECT_EQ(writes.size(), before) << "written after the failure";
        }
        EXPECT_FALSE(finished) << limit;
        EXPECT_TRUE(std::ferror(fp)) << limit;
        EXPECT_EQ(sink, expected.substr(0, limit)) << limit;
        std::fclose(fp);
    }
}

} // namespace

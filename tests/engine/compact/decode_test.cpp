// The check of a block's operations made in parts: whatever the parts, the same verdict and
// the same marks as the check made in one walk, for sound blocks and for every change to a
// block's operations and numbers, and the refusals that only show where two parts meet.
#include "compact/decode.h"
#include "compact/format.h"
#include "core/io.h"
#include "core/messages.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace varn::compact;

// A block written operation by operation into its five raw streams.
struct block_maker {
    // Indexed by the stream constants ops, lengths, offsets, diffs and literals. Tests also edit
    // these vectors directly to damage a block, and such an edit leaves `made` as it was.
    std::vector<unsigned char> s[stream_count];
    std::uint64_t made = 0;

    // Writes v seven bits at a time, lowest first, with the top bit set on each byte that has
    // another behind it. 300 becomes 0xAC 0x02, and 0 still takes one byte.
    void number(unsigned k, std::uint64_t v) {
        while (v >= 0x80) {
            s[k].push_back(static_cast<unsigned char>(v | 0x80));
            v >>= 7;
        }
        s[k].push_back(static_cast<unsigned char>(v));
    }
    // The kind goes in the top two bits and the length in the low six. A length of 63 is stored as
    // 62; from 64 on the low bits are all ones and n - 64 goes to the lengths stream, so 70 writes
    // 6 there. n must be at least 1, since n - 1 would wrap for 0.
    void op(unsigned kind, std::uint64_t n) {
        if (n <= short_lengths) {
            s[ops].push_back(static_cast<unsigned char>(kind << 6 | (n - 1)));
        } else {
            s[ops].push_back(static_cast<unsigned char>(kind << 6 | short_lengths));
            number(lengths, n - 64);
        }
        // Differences and new bytes carry one data byte for each byte made, so their streams grow
        // with the operation. A copy adds no data of its own. The values 1 and 'a' are mere
        // filler: the tests vary how many there are, not what they hold.
        if (kind == op_diff) {
            s[diffs].insert(s[diffs].end(), n, 1);
        } else if (kind == op_add) {
            s[literals].insert(s[literals].end(), n, 'a');
        }
        made += n;
    }
    // Moves the position in the original by delta, counted from where the last copy, difference or
    // seek left it. It makes no output, so `made` stays, and the low six bits of its operation
    // byte are zero.
    void seek(std::int64_t delta) {
        s[ops].push_back(static_cast<unsigned char>(op_seek << 6));
        number(offsets, zigzag(delta));
    }
};

// What the check of a block says: its message and, when it passes, its marks.
struct verdict {
    const char *message = nullptr;
    std::vector<block_cursor> marks;
};

bool same_cursor(const block_cursor &a, const block_cursor &b) {
    return a.op == b.op && a.len == b.len && a.off == b.off && a.diff == b.diff && a.lit == b.lit &&
           a.pos == b.pos && a.made == b.made && a.after_seek == b.after_seek;
}

// Holds a block's streams as a patch of stored streams does, and checks it in parts.
class block_check {
  public:
    // Lays the five streams end to end in index order, then has the decoder unpack them, so that
    // check() can be run many times on one block. `output_length` is passed apart from m.made so
    // that a test can state a wrong one.
    block_check(const block_maker &m, std::uint64_t output_length, std::uint64_t original_length,
                std::uint64_t output_at = 0)
        : original_length_(original_length) {
        b_.output_at = output_at;
        b_.output_length = static_cast<std::uint32_t>(output_length);
        for (unsigned k = 0; k < stream_count; ++k) {
            // Stored streams are not packed, so both sizes given here are the same.
            b_.streams[k] = {stored, static_cast<std::uint32_t>(m.s[k].size()),
                             static_cast<std::uint32_t>(m.s[k].size())};
            patch_.insert(patch_.end(), m.s[k].begin(), m.s[k].end());
        }
        // The first stream starts at offset 0, so the total size is also the offset just past the
        // last one.
        b_.end = patch_.size();
        // The decoder reads a patch's file: the streams go through one.
        FILE *fp = std::tmpfile();
        // The flush pushes the bytes out of the stdio buffer before the file is read back. These
        // are EXPECT checks because the fatal ASSERT ones return from the function and cannot be
        // used in a constructor.
        EXPECT_TRUE(fp && std::fwrite(patch_.data(), 1, patch_.size(), fp) == patch_.size() &&
                    std::fflush(fp) == 0);
        // Loaded before the close, because a tmpfile is deleted when it is closed.
        EXPECT_TRUE(fp && patch_in_.load(test::engine(), fp, patch_.size(), "patch"));
        if (fp) {
            std::fclose(fp);
        }
        // begin() comes first, then each part is unpacked, before any call of mark(). A null
        // message means success.
        EXPECT_EQ(decoder_.begin(b_), nullptr);
        for (unsigned part = 0; part < block_decoder::unpack_parts; ++part) {
            EXPECT_EQ(decoder_.unpack_part(patch_in_, b_, part), nullptr);
        }
    }

    // most_parts 1: the whole block in one walk.
    verdict check(std::uint64_t piece, unsigned most_parts, std::uint64_t part_ops) {
        // The verdict starts empty on each call, so the marks of one split cannot leak into the
        // comparison with the next.
        verdict v;
        std::size_t last_marked = 0;
        bool marked_in_order = true;
        v.message = decoder_.mark(
            b_, original_length_, piece, &v.marks,
            [&](std::size_t n) {
                // n is the number of marks said to be ready. It must rise with each call and never
                // run ahead of the vector: 2 then 5 is in order, 5 then 5 is not.
                marked_in_order = marked_in_order && n > last_marked && n <= v.marks.size();
                last_marked = n;
            },
            most_parts, part_ops);
        EXPECT_TRUE(marked_in_order);
        if (!v.message) {
            EXPECT_EQ(last_marked, v.marks.size()) << "every mark set is said to be";
        } else {
            // Splits may have set different numbers of marks by the time a fault is found, so a
            // refusal is compared by its message alone.
            v.marks.clear();
        }
        return v;
    }

  private:
    std::vector<unsigned char> patch_;
    varn::input_bytes patch_in_;
    block_info b_;
    std::uint64_t original_length_;
    block_decoder decoder_;
};

// The splits held against the one walk: every operation a part of its own, a few parts, and
// parts of odd lengths.
struct split {
    // The two limits act together. For a block of 400 operations {3, 1} is held back by the number
    // of parts, while {1000, 7} is held to parts of seven operations.
    unsigned most_parts;
    std::uint64_t part_ops;
};
constexpr split splits[] = {{1000000, 1}, {3, 1}, {1000, 2}, {1000, 3}, {1000, 7}, {4, 50}};

// Takes the one walk as the reference and stops at the first split that differs, telling which one
// and how. It says nothing about whether the shared verdict is the right one, so callers that know
// the answer check that separately.
testing::AssertionResult agrees_with_one_walk(block_check &c, std::uint64_t piece) {
    verdict one = c.check(piece, 1, block_decoder::min_part_ops);
    for (const split &s : splits) {
        verdict v = c.check(piece, s.most_parts, s.part_ops);
        // Messages are compared as pointers, so both ways must return the very same constant and
        // not just equal text.
        if (v.message != one.message) {
            return testing::AssertionFailure()
                   << "parts of " << s.part_ops << " operations: \""
                   << (v.message ? v.message : "passes") << "\", one walk: \""
                   << (one.message ? one.message : "passes") << "\"";
        }
        if (v.marks.size() != one.marks.size()) {
            return testing::AssertionFailure()
                   << "parts of " << s.part_ops << ": " << v.marks.size() << " marks, not "
                   << one.marks.size();
        }
        for (std::size_t i = 0; i < v.marks.size(); ++i) {
            if (!same_cursor(v.marks[i], one.marks[i])) {
                return testing::AssertionFailure()
                       << "parts of " << s.part_ops << ": mark " << i << " differs";
            }
        }
    }
    return testing::AssertionSuccess() << (one.message ? "refused" : "passes");
}

// A sound block of random operations against an original of `original_length` bytes, from
// `pos` in it: copies, differences and new bytes of lengths below and above what an operation
// byte holds, and seeks anywhere in the original, some of them to its very ends.
block_maker random_block(std::uint32_t seed, std::uint64_t original_length, unsigned count,
                         std::uint64_t pos = 0) {
    // The generator's sequence is fixed by the standard and only remainders are taken from it, so
    // a seed gives the same block on every platform. Adding or removing a draw changes all the
    // blocks that follow from it. `pos` must not exceed `original_length`, or the room left below
    // would wrap.
    std::mt19937 rng(seed);
    block_maker m;
    bool after_seek = false;
    for (unsigned i = 0; i < count; ++i) {
        unsigned kind = rng() % 4;
        // Two seeks in a row are refused, as the seek_then_seek case shows, so the second becomes
        // new bytes.
        if (kind == op_seek && after_seek) {
            kind = op_add;
        }
        if (kind == op_seek) {
            // One seek in five goes to the start or the end. The others fall anywhere from 0 to
            // original_length inclusive, as standing right at the end is allowed.
            std::uint64_t to =
                rng() % 5 == 0 ? (rng() % 2 ? 0 : original_length) : rng() % (original_length + 1);
            // Both sides are made signed before subtracting, so going from 50 back to 20 gives -30
            // and not a huge unsigned number.
            m.seek(static_cast<std::int64_t>(to) - static_cast<std::int64_t>(pos));
            pos = to;
            after_seek = true;
            continue;
        }
        // At the end of the original nothing is left to copy or to differ from. Without this
        // `most` would be 0 and the remainder below a division by zero.
        if (kind != op_add && pos == original_length) {
            kind = op_add;
        }
        // The limit of 90 lies above 63, so some lengths spill into the lengths stream. A copy at
        // 480 of 500 gets at most 20.
        std::uint64_t most =
            kind == op_add ? 90 : std::min<std::uint64_t>(original_length - pos, 90);
        std::uint64_t n = 1 + rng() % most;
        m.op(kind, n);
        // New bytes leave the position in the original alone; copies and differences advance it by
        // their length.
        if (kind != op_add) {
            pos += n;
        }
        after_seek = false;
    }
    // A block may not end in a seek, so one new byte closes it. The block can then hold count + 1
    // operations.
    if (after_seek) {
        m.op(op_add, 1);
    }
    return m;
}

TEST(BlockCheckInParts, SetsTheMarksOfOneWalkForAnyPiece) {
    for (std::uint32_t seed : {1u, 2u, 3u}) {
        // A block starts where it stands in the modified file, or at the original's end.
        for (std::uint64_t output_at : {0u, 200u, 900u}) {
            // The starting position given to the generator must match the one the check assumes:
            // an output_at of 200 starts at 200, and 900 starts at 500, the original's end.
            block_maker m = random_block(seed, 500, 400, std::min<std::uint64_t>(output_at, 500));
            block_check c(m, m.made, 500, output_at);
            // The pieces run from a single byte to 1 << 20, far more than these blocks can make:
            // 400 operations of at most 90 bytes stay within 36000.
            for (std::uint64_t piece : {1u, 5u, 64u, 1000u, 1u << 20}) {
                // Agreement alone would also hold if both ways refused the block, so a pass is
                // demanded first.
                EXPECT_EQ(c.check(piece, 1000, 1).message, nullptr)
                    << "seed " << seed << " from " << output_at << ", pieces of " << piece;
                EXPECT_TRUE(agrees_with_one_walk(c, piece))
                    << "seed " << seed << " from " << output_at << ", pieces of " << piece;
            }
        }
    }
}

// Every byte of the ops, lengths and offsets changed in turn, and the streams cut short or
// made longer: the parts refuse what the one walk refuses, and mark what it marks.
TEST(BlockCheckInParts, AgreesWithOneWalkOnEveryChange) {
    const std::uint32_t seed = 4;
    const std::uint64_t original_length = 300;
    const block_maker valid = random_block(seed, original_length, 250);
    int refused = 0, passed = 0;
    // Checks one variant in parts and in one walk, and counts its verdict if they agree. The
    // output length is passed in because a changed stream no longer matches the `made` that was
    // counted while writing.
    auto hold = [&](const block_maker &m, std::uint64_t output_length,
                    std::uint64_t original) -> testing::AssertionResult {
        block_check c(m, output_length, original);
        testing::AssertionResult r = agrees_with_one_walk(c, 37);
        if (r) {
            ++(c.check(37, 1, block_decoder::min_part_ops).message ? refused : passed);
        }
        return r;
    };
    ASSERT_TRUE(hold(valid, valid.made, original_length));
    // Shows that the unchanged block passes, and was not merely refused by both ways. The changes
    // below mean little unless they start from a sound block.
    ASSERT_EQ(passed, 1);
    for (unsigned k : {ops, lengths, offsets}) {
        for (std::size_t at = 0; at < valid.s[k].size(); ++at) {
            // Values above 0xFF flip the bits of their low byte, the others replace the whole
            // byte. 0x101 turns 0x05 into 0x04, while 0xC0 makes it 0xC0. In the operations 0x140
            // and 0x180 change the kind; in the numbers 0x180 changes whether another byte
            // follows.
            for (unsigned change : {0x101u, 0x102u, 0x140u, 0x180u, 0xC0u, 0x3Fu, 0xFFu, 0x00u}) {
                block_maker m = valid;
                unsigned char &byte = m.s[k][at];
                byte = static_cast<unsigned char>(change > 0xFF ? byte ^ change : change);
                EXPECT_TRUE(hold(m, valid.made, original_length))
                    << "stream " << k << " byte " << at << " change " << change;
            }
        }
        // The second condition keeps the erase from reaching before the start of a stream shorter
        // than three bytes.
        for (std::size_t cut = 1; cut <= 3 && cut <= valid.s[k].size(); ++cut) {
            block_maker m = valid;
            m.s[k].erase(m.s[k].end() - static_cast<std::ptrdiff_t>(cut), m.s[k].end());
            EXPECT_TRUE(hold(m, valid.made, original_length)) << "stream " << k << " cut " << cut;
        }
        // Behind the operations each of these is one more operation. Behind the numbers 0x00 is a
        // complete number that nobody reads, while 0x80 and 0xC0 begin one that never ends.
        for (unsigned char extra : {0x00, 0x80, 0xC0}) {
            block_maker m = valid;
            m.s[k].push_back(extra);
            EXPECT_TRUE(hold(m, valid.made, original_length))
                << "stream " << k << " with " << int{extra} << " behind it";
        }
    }
    // For these two streams the size is what is tested: one byte fewer than the operations call
    // for.
    for (unsigned k : {diffs, literals}) {
        block_maker m = valid;
        if (!m.s[k].empty()) {
            m.s[k].pop_back();
            EXPECT_TRUE(hold(m, valid.made, original_length)) << "stream " << k << " cut";
        }
    }
    for (std::uint64_t output : {valid.made - 1, valid.made + 1}) {
        EXPECT_TRUE(hold(valid, output, original_length)) << "an output of " << output;
    }
    // The operations stay the same and just the bound on positions moves. With an original of 0
    // bytes there is nothing to copy or differ from.
    for (std::uint64_t original : {original_length - 1, original_length + 1, std::uint64_t{0}}) {
        EXPECT_TRUE(hold(valid, valid.made, original)) << "an original of " << original;
    }
    // These floors keep the test meaningful: if nearly all variants were refused, or nearly all
    // passed, agreement would prove little. They depend on the seed, so a change to random_block
    // can call for a new one.
    EXPECT_GT(refused, 100);
    EXPECT_GT(passed, 10);
}

// Blocks whose fault, or soundness, lies where one part ends and the next begins: each is
// checked with a part boundary behind every operation, and in one walk.
struct seam_case {
    // Also used as the test's name, so it must be unique and hold just letters, digits and
    // underscores.
    const char *label;
    // Gets an empty block_maker, and may edit its streams after writing operations to plant the
    // fault.
    std::function<void(block_maker &)> write;
    std::uint64_t original_length;
    bool passes;
    std::int64_t output_change = 0; // the block's length against the bytes its operations make
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const seam_case &c, std::ostream *os) {
    *os << c.label;
}

class BlockCheckSeams : public testing::TestWithParam<seam_case> {};

TEST_P(BlockCheckSeams, IsTheVerdictOfOneWalk) {
    block_maker m;
    GetParam().write(m);
    // The sum is made in signed numbers so that a change of -1 works: 11 bytes made are stated as
    // 10.
    block_check c(
        m, static_cast<std::uint64_t>(static_cast<std::int64_t>(m.made) + GetParam().output_change),
        GetParam().original_length);
    for (const split &s : splits) {
        EXPECT_EQ(c.check(3, s.most_parts, s.part_ops).message,
                  GetParam().passes ? nullptr : varn::msg_compact_invalid)
            << "parts of " << s.part_ops;
    }
    // The one walk is held to the expected verdict too, so a mistake shared by both ways still
    // fails. The comparison after it adds the marks, which the message checks do not look at.
    EXPECT_EQ(c.check(3, 1, block_decoder::min_part_ops).message,
              GetParam().passes ? nullptr : varn::msg_compact_invalid);
    EXPECT_TRUE(agrees_with_one_walk(c, 3));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BlockCheckSeams,
    testing::Values(seam_case{"seek_then_copy",
                              [](block_maker &m) {
                                  m.op(op_copy, 10);
                                  m.seek(-5);
                                  m.op(op_copy, 20);
                              },
                              40, true},
                    seam_case{"seek_then_seek",
                              [](block_maker &m) {
                                  // The positions 10, 5 and 8 all lie within the 40 bytes, so the
                                  // two seeks in a row are the sole fault.
                                  m.op(op_copy, 10);
                                  m.seek(-5);
                                  m.seek(3);
                                  m.op(op_copy, 2);
                              },
                              40, false},
                    seam_case{"seek_last",
                              [](block_maker &m) {
                                  // The seek lands at 5, which is in range; the block is refused
                                  // because nothing follows it.
                                  m.op(op_copy, 10);
                                  m.op(op_add, 70);
                                  m.seek(-5);
                              },
                              40, false},
                    seam_case{"seek_to_both_ends",
                              [](block_maker &m) {
                                  // The position goes 10, 0, 40, stays at 40 through a seek by 0,
                                  // then returns to 0. Both ends are valid places to stand, and so
                                  // is a seek that moves nowhere.
                                  m.op(op_copy, 10);
                                  m.seek(-10);
                                  m.op(op_diff, 40);
                                  m.op(op_add, 3);
                                  m.seek(0);
                                  m.op(op_add, 1);
                                  m.seek(-40);
                                  m.op(op_copy, 1);
                              },
                              40, true},
                    seam_case{"seek_before_the_start",
                              [](block_maker &m) {
                                  m.op(op_add, 5);
                                  m.op(op_copy, 10);
                                  // The five new bytes do not move the position, so this goes from
                                  // 10 to -1.
                                  m.seek(-11);
                                  m.op(op_copy, 1);
                              },
                              40, false},
                    seam_case{"seek_past_the_end",
                              [](block_maker &m) {
                                  m.op(op_copy, 10);
                                  m.op(op_add, 200);
                                  // 10 + 31 is 41, one past the original's end. The 200 new bytes
                                  // before it must not count towards the position.
                                  m.seek(31);
                                  m.op(op_copy, 1);
                              },
                              40, false},
                    seam_case{"copy_past_the_end",
                              [](block_maker &m) {
                                  m.op(op_copy, 10);
                                  m.op(op_add, 2);
                                  // From 30 the copy ends exactly at 40 and the difference behind
                                  // it is one byte too far. The next case copies 9 instead and
                                  // ends at 40 with the difference included.
                                  m.seek(20);
                                  m.op(op_copy, 10);
                                  m.op(op_diff, 1);
                              },
                              40, false},
                    seam_case{"copy_to_the_end",
                              [](block_maker &m) {
                                  m.op(op_copy, 10);
                                  m.op(op_add, 2);
                                  m.seek(20);
                                  m.op(op_copy, 9);
                                  m.op(op_diff, 1);
                              },
                              40, true},
                    seam_case{"seek_by_the_most_a_number_holds",
                              [](block_maker &m) {
                                  m.op(op_copy, 10);
                                  m.op(op_add, 2);
                                  // The largest steps backward and, in the next case, forward: 10
                                  // + INT64_MAX does not fit a signed 64-bit number, so the range
                                  // check must not rely on a sum that overflows.
                                  m.seek(INT64_MIN);
                                  m.op(op_copy, 1);
                              },
                              40, false},
                    seam_case{"seek_by_the_least_a_number_holds",
                              [](block_maker &m) {
                                  m.op(op_copy, 10);
                                  m.op(op_add, 2);
                                  m.seek(INT64_MAX);
                                  m.op(op_copy, 1);
                              },
                              40, false},
                    seam_case{"a_seek_with_a_length",
                              [](block_maker &m) {
                                  m.op(op_copy, 10);
                                  m.seek(-3);
                                  // Sets a low bit in the seek's operation byte, where a length
                                  // would be. A seek has none, so these bits must be zero.
                                  m.s[ops].back() |= 1, m.op(op_copy, 1);
                              },
                              40, false},
                    seam_case{"lengths_cut_in_a_later_part",
                              [](block_maker &m) {
                                  m.op(op_add, 100);
                                  m.op(op_copy, 3);
                                  m.op(op_add, 300);
                                  // 300 is stored as 236, the bytes 0xEC 0x01. Dropping the last
                                  // leaves a byte that promises another where the stream ends.
                                  m.s[lengths].pop_back();
                                  m.op(op_add, 1);
                              },
                              40, false},
                    seam_case{"offsets_cut_in_a_later_part",
                              [](block_maker &m) {
                                  m.op(op_copy, 350);
                                  m.seek(-3);
                                  m.op(op_add, 3);
                                  m.op(op_copy, 3);
                                  m.seek(-300);
                                  // The step of -300 takes two bytes, and losing the second leaves
                                  // the number unfinished. The earlier seek by -3 is intact, so
                                  // the fault lies in the later one.
                                  m.s[offsets].pop_back();
                                  m.op(op_add, 1);
                              },
                              400, false},
                    seam_case{"a_length_of_eleven_bytes",
                              [](block_maker &m) {
                                  m.op(op_add, 3);
                                  m.op(op_add, 70);
                                  m.op(op_add, 64);
                                  // Ten bytes with the top bit set and a final 0 make eleven. The
                                  // value is still 0, so it is the size of the number that is
                                  // refused.
                                  m.s[lengths].back() = 0x80,
                                  m.s[lengths].insert(m.s[lengths].end(), 9, 0x80);
                                  m.s[lengths].push_back(0);
                                  m.op(op_add, 1);
                              },
                              40, false},
                    seam_case{"a_length_beyond_64_bits",
                              [](block_maker &m) {
                                  m.op(op_add, 3);
                                  m.op(op_add, 64);
                                  // Nine continuing bytes supply 63 bits, so the tenth has room
                                  // for one more. A 2 there stands for 2^64, which does not fit.
                                  m.s[lengths].back() = 0x80,
                                  m.s[lengths].insert(m.s[lengths].end(), 8, 0x80);
                                  m.s[lengths].push_back(2);
                                  m.op(op_add, 1);
                              },
                              40, false},
                    seam_case{"a_length_of_all_64_bits",
                              [](block_maker &m) {
                                  m.op(op_add, 3);
                                  m.op(op_add, 64);
                                  // The number is 2^64 - 1 and fits, but adding the 64 back would
                                  // wrap to a harmless-looking length of 63.
                                  m.s[lengths].back() = 0xFF,
                                  m.s[lengths].insert(m.s[lengths].end(), 8, 0xFF);
                                  m.s[lengths].push_back(1);
                                  m.op(op_add, 1);
                              },
                              40, false},
                    seam_case{"a_long_length_written_long",
                              [](block_maker &m) {
                                  m.op(op_add, 3);
                                  m.op(op_add, 65);
                                  // The value 1 spread over ten bytes, the most a number may take.
                                  // A number need not be written in its shortest form, so the
                                  // length is still 65.
                                  m.s[lengths].back() = 0x81,
                                  m.s[lengths].insert(m.s[lengths].end(), 8, 0x80);
                                  m.s[lengths].push_back(0);
                                  m.op(op_add, 2);
                              },
                              40, true},
                    seam_case{"a_number_left_over",
                              [](block_maker &m) {
                                  m.op(op_add, 3);
                                  m.op(op_add, 70);
                                  m.op(op_add, 3);
                                  // The operations and their output are sound; the fault is a
                                  // number in the lengths stream that no operation reads.
                                  m.number(lengths, 5);
                              },
                              40, false},
                    seam_case{"differences_overrun_in_a_later_part",
                              [](block_maker &m) {
                                  m.op(op_diff, 5);
                                  m.op(op_add, 5);
                                  m.op(op_diff, 30);
                                  // The operations need 5 + 30 differences and 34 are left, so the
                                  // shortage shows in the second of them, which cannot be seen
                                  // from its own length.
                                  m.s[diffs].pop_back();
                              },
                              40, false},
                    seam_case{"new_bytes_overrun_in_a_later_part",
                              [](block_maker &m) {
                                  m.op(op_diff, 5);
                                  m.op(op_add, 5);
                                  m.op(op_copy, 1);
                                  m.op(op_add, 30);
                                  m.s[literals].pop_back();
                              },
                              40, false},
                    seam_case{"operations_behind_the_last_byte",
                              [](block_maker &m) {
                                  // The first two operations already make the 10 bytes stated, so
                                  // the last one starts where the block is full.
                                  m.op(op_add, 5);
                                  m.op(op_copy, 5);
                                  m.op(op_add, 1);
                              },
                              40, false, -1},
                    seam_case{"a_seek_behind_the_last_byte",
                              [](block_maker &m) {
                                  m.op(op_add, 5);
                                  m.op(op_copy, 5);
                                  m.seek(2);
                                  m.op(op_add, 1);
                              },
                              40, false, -1},
                    seam_case{"too_few_bytes_made",
                              [](block_maker &m) {
                                  m.op(op_add, 5);
                                  m.op(op_copy, 5);
                                  m.op(op_add, 1);
                              },
                              40, false, 1},
                    seam_case{"a_length_longer_than_the_block",
                              [](block_maker &m) {
                                  m.op(op_add, 5);
                                  m.op(op_copy, 5);
                                  m.op(op_add, 100);
                                  // The stored 36 becomes 127, so the length reads as 191 instead
                                  // of 100 and goes past the 110 bytes stated for the block.
                                  m.s[lengths].back() = 0x7F;
                              },
                              40, false}),
    [](const testing::TestParamInfo<seam_case> &info) { return std::string(info.param.label); });

} // namespace

// The check of one compact block's operations, made in parts, held against the check made in
// one walk: the same verdict, and for a block that passes the same marks, however the parts
// fall; and the one walk's verdict is the full decoding's.
//
// An input is one block's raw streams behind a head of 14 bytes, all little-endian: the
// original's length (u16), where the block starts in the modified file (u8, in 64 bytes),
// the piece its marks are set for (u8, less one), the block's length (u16), and the lengths
// of the ops, lengths, offsets and differences streams (u16 each, cut to what the input
// holds); the new bytes are the rest.
#include "compact/decode.h"
#include "compact/format.h"
#include "core/io.h"
#include "fuzz_support.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace varn::compact;

unsigned load16_at(const std::uint8_t *p) {
    return p[0] | static_cast<unsigned>(p[1]) << 8;
}

bool same_cursor(const block_cursor &a, const block_cursor &b) {
    return a.op == b.op && a.len == b.len && a.off == b.off && a.diff == b.diff && a.lit == b.lit &&
           a.pos == b.pos && a.made == b.made && a.after_seek == b.after_seek;
}

struct split {
    unsigned most_parts;
    std::uint64_t part_ops;
};
constexpr split splits[] = {{1u << 20, 1}, {2, 1}, {3, 1}, {1000, 2}, {1000, 5}};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    constexpr std::size_t head = 14;
    if (size < head) {
        return 0;
    }
    const std::uint64_t original_length = load16_at(data);
    block_info b;
    b.output_at = std::uint64_t{data[2]} * 64;
    const std::uint64_t piece = std::uint64_t{data[3]} + 1;
    b.output_length = load16_at(data + 4);
    std::vector<unsigned char> patch(data + head, data + size);
    std::size_t left = patch.size();
    for (unsigned k = 0; k < stream_count; ++k) {
        std::size_t n = k + 1 < stream_count ? load16_at(data + 6 + 2 * k) : left;
        n = n < left ? n : left;
        b.streams[k] = {stored, static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(n)};
        left -= n;
    }
    b.end = patch.size() - left;

    // The decoder reads a patch's file: the streams go through one.
    fuzz::engine_run run;
    FILE *fp = run.file(std::string(patch.begin(), patch.end()));
    FUZZ_CHECK(fp != nullptr);
    varn::input_bytes in;
    FUZZ_CHECK(in.load(run.state(), fp, patch.size(), "fuzz.vrn"));
    std::fclose(fp);
    block_decoder decoder;
    FUZZ_CHECK(decoder.begin(b) == nullptr);
    for (unsigned part = 0; part < block_decoder::unpack_parts; ++part) {
        FUZZ_CHECK(decoder.unpack_part(in, b, part) == nullptr);
    }
    std::vector<block_cursor> one;
    const char *verdict = decoder.mark(b, original_length, piece, &one);
    for (const split &s : splits) {
        std::vector<block_cursor> marks;
        FUZZ_CHECK(decoder.mark(b, original_length, piece, &marks, {}, s.most_parts, s.part_ops) ==
                   verdict);
        if (!verdict) {
            FUZZ_CHECK(marks.size() == one.size());
            for (std::size_t i = 0; i < marks.size(); ++i) {
                FUZZ_CHECK(same_cursor(marks[i], one[i]));
            }
        }
    }
    op_tally tally;
    FUZZ_CHECK(decoder.decode(in, b, nullptr, original_length, nullptr, &tally) == verdict);
    return 0;
}

// Writing a compact patch from the search's alignments: each block's operations coded into
// its five streams, the streams compressed, the blocks written in order between the header
// and the footer.
#pragma once

#include "compact/format.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace varn::compact {

// An alignment the search found: the modified file's bytes [to, to + length) rebuilt from
// the original's [from, from + length), the bytes that differ given as differences.
struct alignment {
    std::uint64_t to = 0;
    std::uint64_t from = 0;
    std::uint64_t length = 0;
};

// The alignments of segments searched side by side, joined in the segments' order into
// *found; each segment's list is given back once it is taken.
void join_segments(std::vector<std::vector<alignment>> &parts, std::vector<alignment> *found);

using bytes = std::vector<unsigned char>;

// One block's raw streams, then as stored.
struct block_streams {
    bytes raw[stream_count];
    bytes stored[stream_count];
    unsigned char coding[stream_count] = {};
    std::uint32_t raw_length[stream_count] = {}; // kept when raw is given back
};

struct inputs {
    const unsigned char *original = nullptr;
    std::uint64_t original_length = 0;
    const unsigned char *modified = nullptr;
    std::uint64_t modified_length = 0;
};

// Codes the block of the modified file [begin, end) into raw streams: the alignments that
// overlap it (sorted by `to`, none overlapping another, each within both files) as copies,
// differences and seeks, the bytes between them as new bytes.
void emit_block(const inputs &in, std::uint64_t begin, std::uint64_t end, const alignment *aligned,
                std::size_t count, block_streams *out);

// Compresses raw stream k of b with zstd at `level`, with a window that holds the whole
// stream; a stream that does not shrink is stored as it is, and so is one that a fast screen
// finds will shrink by less than 1/256 or so, without `level` spending its time on it. The
// result depends on the stream's bytes and `level` alone. False when zstd fails (memory).
bool compress_stream(block_streams *b, unsigned k, int level);
// Compresses `raw` into *out with zstd at `level` as compress_stream does, whatever it
// holds and whether or not it shrinks. False when zstd fails (memory).
bool compress_bytes(const bytes &raw, int level, bytes *out);
// The length stream `raw` would take in a patch compressed as compress_stream does at
// `level`, into *length; raw is left as it is. False when zstd fails (memory).
bool stored_length(const bytes &raw, int level, std::uint64_t *length);
// About the memory compress_stream, or stored_length, takes for a stream of `raw` bytes.
std::uint64_t compression_memory(std::uint64_t raw, int level);

// The transform of the original that a patch's blocks were made against, as its header
// records it: kind, the coding of its parameters, their raw length and their stored bytes.
struct transform_record {
    unsigned char kind = transform_none;
    unsigned char coding = stored;
    std::uint32_t raw = 0;
    bytes data;
};

// The record of a transform of `kind` with the parameters `raw` (at most max_transform_raw
// bytes), compressed at `level` when that makes them smaller. False when zstd fails.
bool pack_transform(unsigned char kind, const bytes &raw, int level, transform_record *out);

// The header of a patch of `in`, with the names cut to max_name bytes: of version 1 when
// the transform is none, else of version 2 with it.
bytes make_header(const inputs &in, std::uint32_t block_size, const unsigned char original_sum[16],
                  const unsigned char modified_sum[16], const std::string &original_name,
                  const std::string &modified_name, const transform_record &transform);

// The table of a block's compressed streams, as it stands in front of them.
void make_block_table(const block_streams &b, unsigned char table[block_table]);

// The block size for a modified file of `length` bytes: the largest the format allows, since
// every stream compresses better the more it holds, unless the run asks for another (`asked`,
// made to fit the format's bounds; 0 for the default): tests do, to have many blocks of small
// files.
std::uint32_t choose_block_size(std::uint64_t length, std::uint32_t asked);

} // namespace varn::compact

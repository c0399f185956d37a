// The compact patch's byte layout, shared by its reader and its writer. docs/compact-format.md
// describes it for anyone writing a reader of their own; this is the same in code.
//
//   header  magic, version, flags, header length, both files' lengths and checksums, the
//           block size and count, the two names (each length-prefixed); from version 2 on,
//           the transform of the original the blocks were made against and its parameters
//   blocks  each rebuilds block_size bytes of the modified file (the last one the rest), from
//           five streams stored one after another behind a table of their sizes
//   footer  a checksum of every byte before it, then an end marker
//
// Every integer is unsigned and little-endian (core/little_endian.h), but the checksums, which are
// stored as their canonical form (big-endian). Lengths and offsets are 64-bit: the format itself
// has no 4 GiB limit.
#pragma once

#include "core/little_endian.h"

#include <cstddef>
#include <cstdint>

namespace varn::compact {

// The first bytes: a byte with the high bit set (a transfer that strips it is caught), the
// name, a CR LF pair and a DOS end-of-file byte (a transfer that rewrites line ends is
// caught), as the PNG signature does.
inline constexpr unsigned char magic[8] = {0x89, 'V', 'R', 'N', 'C', '\r', '\n', 0x1A};
// The last bytes. A reader of plain patches takes a file's last five bytes ("NCEND") as the
// length of its text trailer; they hold no digit, so it reads a trailer of five bytes
// without the '|' every trailer has, and refuses the file there.
inline constexpr unsigned char end_marker[8] = {0x00, 'V', 'R', 'N', 'C', 'E', 'N', 'D'};

// The newest version this code reads. It writes version 1 unless the blocks were made against
// a transform of the original: version 2 names the transform of x86-64 executables, version
// 3 also that of WebAssembly modules (transform_version), so that a reader that knows only
// the first refuses a patch of the second as one of a later version.
inline constexpr std::uint16_t version = 3;
inline constexpr std::uint16_t plain_version = 1;

// Header field offsets; the names follow the fixed part.
inline constexpr std::size_t at_version = 8;          // u16
inline constexpr std::size_t at_flags = 10;           // u16, no flag is defined: 0
inline constexpr std::size_t at_header_length = 12;   // u32, the whole header, magic included
inline constexpr std::size_t at_original_length = 16; // u64
inline constexpr std::size_t at_modified_length = 24; // u64
inline constexpr std::size_t at_original_sum = 32;    // 16 bytes
inline constexpr std::size_t at_modified_sum = 48;    // 16 bytes
inline constexpr std::size_t at_block_size = 64;      // u32
inline constexpr std::size_t at_block_count = 68;     // u32
inline constexpr std::size_t fixed_header = 72;       // then u16 length + bytes, twice

// Versions 2 and 3 follow the names with the transform: kind (u8), the coding of its parameters
// (u8, as a stream's), their raw length (u32) and their stored length (u32), then their
// stored bytes; the header length covers them.
// A kind this reader does not know is one of a later version.
enum transform_kind : unsigned char {
    transform_none = 0,
    transform_x86_64_elf = 1,
    transform_wasm = 2,
    transform_kinds
};
// The first version that names a kind.
inline constexpr std::uint16_t transform_version(unsigned char kind) {
    return kind == transform_wasm ? 3 : 2;
}
inline constexpr std::size_t transform_entry = 10;
// The raw parameters are at most this long, so that a reader's memory for them is bounded.
inline constexpr std::uint32_t max_transform_raw = std::uint32_t{64} << 20;

inline constexpr std::size_t sum_bytes = 16;
inline constexpr std::size_t footer_bytes = sum_bytes + sizeof end_marker;
inline constexpr std::size_t max_name = 4096; // bytes of each recorded name

// A block's bytes of the modified file, within these limits. The reader keeps a few blocks'
// streams and output in memory at once, so the upper limit bounds its memory.
inline constexpr std::uint32_t min_block_size = 4096;
inline constexpr std::uint32_t max_block_size = std::uint32_t{16} << 20;

// The five streams of a block, in their order in the file.
enum stream : unsigned { ops = 0, lengths, offsets, diffs, literals, stream_count };

// Each stream's entry in a block's table: coding (u8), raw length (u32), stored length (u32).
inline constexpr std::size_t stream_entry = 9;
inline constexpr std::size_t block_table = stream_entry * stream_count;
enum coding : unsigned char { stored = 0, zstd = 1 };

// A block's five raw streams together are at most this long, so that a reader needs at most
// about five times a block's size for one block. The writer keeps to it by construction: an
// operation byte stands for at least one byte of output, a seek comes only before a run of
// at least 16 bytes, and the differences and new bytes are at most the block's bytes.
inline constexpr std::uint64_t max_raw_block(std::uint32_t block) {
    return 4 * std::uint64_t{block} + 4096;
}

// The operations. An operation byte holds its kind in the top two bits and, for the three
// that make output, a length in the low six: 0 to 62 stand for lengths 1 to 63; 63 means
// 64 plus a number read from the lengths stream.
enum op_kind : unsigned { op_copy = 0, op_diff = 1, op_add = 2, op_seek = 3 };
inline constexpr unsigned short_lengths = 63;

// Numbers in the lengths and offsets streams: LEB128, seven bits a byte, least significant
// first, at most ten bytes. A seek's distance is signed and stored zigzag (0, -1, 1, -2 ...
// as 0, 1, 2, 3 ...).
inline std::uint64_t zigzag(std::int64_t v) {
    return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
inline std::int64_t unzigzag(std::uint64_t u) {
    return static_cast<std::int64_t>(u >> 1) ^ -static_cast<std::int64_t>(u & 1);
}

} // namespace varn::compact

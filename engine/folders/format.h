// The folder patch's byte layout, shared by its reader and its writer. docs/folder-format.md
// describes it for anyone writing a reader of their own; this is the same in code.
//
//   header   magic, version, flags, header length, the entry count, the count of unchanged
//            paths left out, the listing's two lengths, the embedded patch's length, the new
//            tree's checksum, the header's own
//   listing  every path of either tree that does not stay as it is, sorted, with what becomes
//            of it: one zstd frame. What is not listed stays as the old tree has it.
//   patch    one compact patch that rebuilds the written files, one after another, from the
//            old files the patch reads, one after another (absent when nothing is written)
//   footer   a checksum of every byte before it, then an end marker
//
// Integers are unsigned and little-endian, numbers in the listing LEB128, checksums XXH3-128
// in their canonical (big-endian) form, as in the compact patch.
#pragma once

#include <cstddef>
#include <cstdint>

namespace varn::folders {

// The compact patch's signature with its kind letter 'F' (folder) for 'C' (compact): the same
// guards against transfers that strip the high bit or rewrite line ends.
inline constexpr unsigned char magic[8] = {0x89, 'V', 'R', 'N', 'F', '\r', '\n', 0x1A};
// A reader of plain patches takes the last five bytes ("NFEND") as its trailer's length, finds
// no digit and refuses the file, as it does a compact patch.
inline constexpr unsigned char end_marker[8] = {0x00, 'V', 'R', 'N', 'F', 'E', 'N', 'D'};

inline constexpr std::uint16_t version = 1;

inline constexpr std::size_t at_version = 8;         // u16
inline constexpr std::size_t at_flags = 10;          // u16, no flag is defined: 0
inline constexpr std::size_t at_header_length = 12;  // u32: header_bytes
inline constexpr std::size_t at_entry_count = 16;    // u64: records of the listing
inline constexpr std::size_t at_unlisted = 24;       // u64: unchanged paths left out of it
inline constexpr std::size_t at_listing_raw = 32;    // u64: the listing's bytes decoded
inline constexpr std::size_t at_listing_stored = 40; // u64: its zstd frame's bytes; 0 when raw is
inline constexpr std::size_t at_patch_length = 48;   // u64: the embedded compact patch's bytes
inline constexpr std::size_t at_tree_sum = 56;       // 16 bytes: checksum of the new tree
inline constexpr std::size_t at_header_sum = 72;     // 16 bytes: checksum of bytes 0..71
inline constexpr std::size_t header_bytes = 88;

inline constexpr std::size_t sum_bytes = 16;
inline constexpr std::size_t footer_bytes = sum_bytes + sizeof end_marker;

// Limits a reader holds the listing to: a path's bytes, a link target's, and the decoded
// listing (which the reader keeps in memory, with every path).
inline constexpr std::size_t max_path = 4096;
inline constexpr std::size_t max_target = 4095;
inline constexpr std::uint64_t max_listing = std::uint64_t{1} << 30;

// An entry's kind in either tree.
enum kind : unsigned { none = 0, file = 1, folder = 2, link = 3 };

// A record's flag byte: the old kind in bits 0-1, the new kind in bits 2-3, then these.
inline constexpr unsigned flag_same = 0x10;      // same kind and contents as the old entry
inline constexpr unsigned flag_mode_same = 0x20; // same mode bits as the old entry
inline constexpr unsigned flag_read = 0x40;      // the old file is read by the embedded patch
inline constexpr unsigned flag_renamed = 0x80;   // written with the contents of another old file

// The only mode bits kept: read, write and execute for owner, group and others.
inline constexpr std::uint32_t mode_bits = 0777;

} // namespace varn::folders

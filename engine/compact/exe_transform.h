// The transform of an executable original: a copy of it in which each reference of its code
// (exe_x86.h), each address held in its data and each distance of its unwinding tables is
// rewritten to the value it would hold if the original's addresses had moved as an address
// map says. The blocks of a patch that names the transform are made against
// that copy: a call whose target moved as its site did then costs nothing.
//
// The map is all the patch records of it; the reader makes the same copy from the original
// and the map, since both find the same references (same decoder, same sections).
#pragma once

#include "compact/exe_elf.h"
#include "core/little_endian.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace varn::compact {

// From the original's address `from` on, up to the next anchor's, an address a is at
// a + delta in the modified file. Below the first anchor addresses stay where they are.
struct address_anchor {
    std::uint64_t from = 0;
    std::int64_t delta = 0;
};
// Sorted by `from`, no two at the same address.
using address_map = std::vector<address_anchor>;

// Where the map sends address a (modulo 2^64).
std::uint64_t map_address(const address_map &map, std::uint64_t a);

// The map as the patch records it (see docs/compact-format.md): for each anchor the distance
// from the one before (from address 0 for the first; at least 1 after it) and the change of
// its delta from the one before (from 0), as numbers, the second zigzag-coded.
std::vector<unsigned char> encode_address_map(const address_map &map);
// Reads a recorded map back; false when the bytes are not one (a number cut off or too long,
// two anchors at one address, an anchor past 2^64 - 1).
bool decode_address_map(const unsigned char *p, std::size_t n, address_map *map);

// Writes into copy (the original's `length` bytes, copied) each reference of the original's
// code rewritten to the distance between where the map sends its target and its instruction's
// end, where that fits the field; then each address of its data (data_addresses) sent where
// the map sends it, and each distance of its unwinding tables (unwind_fields) made the one
// between where the map sends its two ends. The original is an ELF file of x86-64; any other
// file is left as it is. Returns the number of fields whose value changed. The code is decoded on
// up to `threads` threads; the copy is the same whatever their number.
std::uint64_t rewrite_references(const unsigned char *original, std::uint64_t length,
                                 const address_map &map, unsigned char *copy, unsigned threads = 1);

// Where the decoding of the n bytes of code at `code` from their start (x86_references) enters
// each piece of `piece` bytes, for decoding them on up to `threads` threads: piece k is
// decoded from starts[k] for as long as an instruction starts before the piece's end (the
// last piece's end is n). One piece, from 0, where `threads` is 1; none where n is 0 and
// `threads` is more. The same whatever `threads` is, where it is more than 1.
std::vector<std::size_t> x86_piece_starts(const unsigned char *code, std::size_t n,
                                          std::size_t piece, unsigned threads);

inline constexpr std::uint32_t relocation_relative = 8; // R_X86_64_RELATIVE: the addend is one

// The unwinding tables hold their addresses as distances (unwind_fields), not as words.
inline bool unwinding_table(const elf_section &s) {
    return s.name == ".eh_frame" || s.name == ".eh_frame_hdr";
}

// Calls found(at) for the file offset of each 8-byte field of the image's data (at d) that
// holds one of its addresses: every aligned word of a section of data (not code, nor an
// unwinding table) whose value is one, and the place and, for a relative relocation, the
// addend of each relocation entry.
template <class Found>
void data_addresses(const elf_image &image, const unsigned char *d, Found found) {
    for (const elf_section &s : image.data) {
        if (s.type == section_rela && s.entry_size == 24) {
            for (std::uint64_t k = 0; s.file_size - k >= 24; k += 24) {
                const unsigned char *e = d + s.offset + k;
                if (image.holds(load64(e))) {
                    found(s.offset + k);
                }
                if (static_cast<std::uint32_t>(load64(e + 8)) == relocation_relative &&
                    image.holds(load64(e + 16))) {
                    found(s.offset + k + 16);
                }
            }
        } else if ((s.type == section_progbits || s.type == section_init_array ||
                    s.type == section_fini_array || s.type == section_preinit_array) &&
                   !unwinding_table(s)) {
            for (std::uint64_t k = (8 - s.address % 8) % 8; k < s.file_size && s.file_size - k >= 8;
                 k += 8) {
                if (image.holds(load64(d + s.offset + k))) {
                    found(s.offset + k);
                }
            }
        }
    }
}

// Calls found(at, base) for the file offset of each 4-byte signed field of the image's
// unwinding tables that holds an address as its distance from `base`: the start address
// (pcrel sdata4) of each frame description in `.eh_frame` whose common entry says so, and the
// pointer to `.eh_frame` and each entry of the sorted table (datarel sdata4) of
// `.eh_frame_hdr`. A record or table that does not read as one ends the walk.
void unwind_fields(const elf_image &image, const unsigned char *d,
                   void (*found)(void *context, std::uint64_t at, std::uint64_t base),
                   void *context);

} // namespace varn::compact

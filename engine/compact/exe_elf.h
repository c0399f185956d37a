// Reading what the executable transform needs of an ELF file: its class and machine, its
// sections and its loadable segments.
//
// Nothing in the file is trusted: a table or a section that reaches past the end of the file
// is cut to it (or dropped), names are read within their string table, and sections of code
// that overlap one another are kept only as far as they do not. A file that is no ELF file
// of x86-64 gives no sections, which only means that nothing is found in it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace varn::compact {

struct elf_section {
    std::string name;
    std::uint64_t address = 0;   // its virtual address
    std::uint64_t offset = 0;    // in the file; for a section without bytes in the file, 0
    std::uint64_t size = 0;      // in memory
    std::uint64_t file_size = 0; // the bytes the file holds of it, within the file
    std::uint32_t type = 0;      // SHT_PROGBITS, SHT_RELA, ...
    std::uint64_t entry_size = 0;
    bool code = false; // allocated, executable, with its bytes in the file
};

inline constexpr std::uint32_t section_progbits = 1, section_rela = 4, section_init_array = 14,
                               section_fini_array = 15, section_preinit_array = 16;

// A loadable segment: the file's bytes [offset, offset + file_size) at address.
struct elf_load {
    std::uint64_t offset = 0;
    std::uint64_t address = 0;
    std::uint64_t file_size = 0;
    std::uint64_t memory_size = 0; // at least file_size
};

struct elf_image {
    std::vector<elf_section> sections; // the allocated ones, in the order of the file's table
    std::vector<elf_load> loads;       // by offset, none overlapping another
    // The sections of code, sorted by offset, none overlapping another (a section that
    // overlaps an earlier one is cut to what follows it).
    std::vector<elf_section> code;
    // The other sections with bytes in the file, the same way.
    std::vector<elf_section> data;
    // The addresses of the loadable segments in memory, as disjoint ranges [first, second),
    // sorted.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> addresses;

    // Whether a is an address of a loadable segment.
    bool holds(std::uint64_t a) const;
};

// Reads the `length` bytes at d as a 64-bit little-endian ELF file of x86-64. False (and
// *image empty) when it is none.
bool read_elf_x86_64(const unsigned char *d, std::uint64_t length, elf_image *image);

} // namespace varn::compact

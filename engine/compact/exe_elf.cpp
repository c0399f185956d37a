/*
 * Reads a 64-bit little-endian x86-64 ELF file held in memory into an elf_image: its loadable
 * segments, its allocated sections, and the code and data sections that have bytes in the file.
 * Sizes claimed by the tables are cut to the file's length, and entries that cannot be used are
 * skipped rather than failing the read. The segments' memory ranges are then sorted and merged,
 * which is the order elf_image::holds depends on for its binary search.
 */
#include "compact/exe_elf.h"

#include "core/little_endian.h"

#include <algorithm>

namespace varn::compact {

namespace {

constexpr unsigned elf_header = 64;
constexpr unsigned section_entry = 64;
constexpr unsigned program_entry = 56;
constexpr std::uint16_t machine_x86_64 = 62;
constexpr std::uint32_t type_nobits = 8, type_progbits = 1;
constexpr std::uint64_t flag_alloc = 2, flag_exec = 4;
constexpr std::uint32_t load_type = 1;
// More entries than any real file has; a table that claims more is cut to these.
constexpr std::uint64_t max_entries = 1u << 16;

// Whether [at, at + n) lies within a file of `length` bytes.
bool within(std::uint64_t at, std::uint64_t n, std::uint64_t length) {
    // Compares by subtraction, since at + n could wrap around for values taken from the file; the
    // first test keeps length - at from going below zero.
    return at <= length && n <= length - at;
}

// The sections sorted by offset (the longer first among equals), each cut where it overlaps
// the ones before it, so that no byte of the file is in two of them.
std::vector<elf_section> without_overlaps(std::vector<elf_section> sections) {
    std::sort(sections.begin(), sections.end(), [](const elf_section &a, const elf_section &b) {
        return a.offset != b.offset ? a.offset < b.offset : a.file_size > b.file_size;
    });
    std::vector<elf_section> out;
    for (elf_section s : sections) {
        if (!out.empty()) {
            // Kept sections end ever further along, so the last one's end is the only one to
            // compare with.
            std::uint64_t taken = out.back().offset + out.back().file_size;
            if (s.offset + s.file_size <= taken) {
                continue;
            }
            if (s.offset < taken) {
                // With [100, 200) kept, a section at 150 of 110 bytes loses 50 and becomes [200,
                // 260), its address moving up by the same 50 so that offset and address still
                // correspond.
                std::uint64_t cut = taken - s.offset;
                s.offset += cut;
                s.address += cut;
                s.file_size -= cut;
                s.size -= cut;
            }
        }
        out.push_back(s);
    }
    return out;
}

} // namespace

bool read_elf_x86_64(const unsigned char *d, std::uint64_t length, elf_image *image) {
    *image = elf_image{};
    // The length is tested first, so that a file shorter than the header is never indexed. Bytes 4
    // and 5 are the ELF class (2 for 64-bit) and byte order (1 for little-endian).
    if (length < elf_header || d[0] != 0x7F || d[1] != 'E' || d[2] != 'L' || d[3] != 'F' ||
        d[4] != 2 || d[5] != 1 || load16(d + 18) != machine_x86_64) {
        return false;
    }
    std::uint64_t phoff = load64(d + 32), shoff = load64(d + 40);
    std::uint16_t phentsize = load16(d + 54), phnum = load16(d + 56);
    std::uint16_t shentsize = load16(d + 58), shnum = load16(d + 60), shstrndx = load16(d + 62);

    // Another entry size leaves the list of loads empty, and the read still succeeds.
    if (phentsize == program_entry) {
        for (std::uint64_t k = 0; k < phnum && k < max_entries; ++k) {
            std::uint64_t at = phoff + k * program_entry;
            if (phoff > length || !within(at, program_entry, length)) {
                break;
            }
            const unsigned char *e = d + at;
            if (load32(e) != load_type) {
                continue;
            }
            elf_load l{load64(e + 8), load64(e + 16), load64(e + 32), load64(e + 40)};
            if (l.offset >= length) {
                continue;
            }
            l.file_size = std::min(l.file_size, length - l.offset);
            // Memory covers at least the bytes taken from the file; any excess is the zero-filled
            // tail.
            l.memory_size = std::max(l.memory_size, l.file_size);
            // The second test drops a segment whose end wraps around the address space.
            if (l.file_size > 0 && l.address + l.memory_size >= l.address) {
                image->loads.push_back(l);
            }
        }
    }
    std::sort(image->loads.begin(), image->loads.end(),
              [](const elf_load &a, const elf_load &b) { return a.offset < b.offset; });
    std::vector<elf_load> disjoint;
    for (const elf_load &l : image->loads) {
        // Unlike sections, a segment that overlaps the one kept before it is dropped whole, not
        // cut.
        if (disjoint.empty() || l.offset >= disjoint.back().offset + disjoint.back().file_size) {
            disjoint.push_back(l);
        }
    }
    image->loads.swap(disjoint);

    if (shentsize == section_entry && shoff <= length) {
        // Counts only whole entries that fit before the end of the file, so the loop below needs
        // no further bounds check: with 200 bytes left, at most 3.
        std::uint64_t count = std::min<std::uint64_t>(shnum, (length - shoff) / section_entry);
        const unsigned char *names = nullptr;
        std::uint64_t names_size = 0;
        // Without a usable name table, sections are still read, with their names left unset.
        if (shstrndx < count) {
            const unsigned char *e = d + shoff + std::uint64_t{shstrndx} * section_entry;
            std::uint64_t at = load64(e + 24), size = load64(e + 32);
            if (at < length) {
                names = d + at;
                names_size = std::min(size, length - at);
            }
        }
        for (std::uint64_t k = 0; k < count; ++k) {
            const unsigned char *e = d + shoff + k * section_entry;
            std::uint32_t type = load32(e + 4);
            std::uint64_t flags = load64(e + 8);
            if (!(flags & flag_alloc) || type == 0) {
                continue;
            }
            elf_section s;
            std::uint32_t name = load32(e);
            if (names && name < names_size) {
                const unsigned char *n = names + name;
                // Stops at the table's end or after 256 bytes, as a terminating zero may be
                // absent.
                std::uint64_t most = std::min<std::uint64_t>(names_size - name, 256);
                std::uint64_t end = 0;
                while (end < most && n[end] != 0) {
                    ++end;
                }
                s.name.assign(reinterpret_cast<const char *>(n), end);
            }
            s.type = type;
            s.entry_size = load64(e + 56);
            s.address = load64(e + 16);
            s.size = load64(e + 32);
            if (s.address + s.size < s.address) {
                continue; // wraps around the address space
            }
            std::uint64_t at = load64(e + 24);
            // A section without bytes in the file keeps its default offset and file size, and goes
            // into the list of sections alone.
            if (type != type_nobits && at < length) {
                s.offset = at;
                s.file_size = std::min(s.size, length - at);
            }
            s.code = type == type_progbits && (flags & flag_exec) && s.file_size > 0;
            image->sections.push_back(s);
            if (s.code) {
                image->code.push_back(s);
            } else if (s.file_size > 0) {
                image->data.push_back(s);
            }
        }
    }
    // Overlaps are removed within each list separately; image->sections keeps the uncut entries.
    image->code = without_overlaps(std::move(image->code));
    image->data = without_overlaps(std::move(image->data));
    for (const elf_load &l : image->loads) {
        image->addresses.emplace_back(l.address, l.address + l.memory_size);
    }
    std::sort(image->addresses.begin(), image->addresses.end());
    std::vector<std::pair<std::uint64_t, std::uint64_t>> merged;
    for (const auto &a : image->addresses) {
        // Ranges that merely touch are joined too: [0x1000, 0x2000) and [0x2000, 0x3000) become
        // one.
        if (!merged.empty() && a.first <= merged.back().second) {
            merged.back().second = std::max(merged.back().second, a.second);
        } else {
            merged.push_back(a);
        }
    }
    image->addresses.swap(merged);
    return true;
}

bool elf_image::holds(std::uint64_t a) const {
    // Finds the first range starting after a; only the one before it can contain a, as the ranges
    // are sorted and disjoint. The end is exclusive, and an empty list gives false.
    auto it =
        std::upper_bound(addresses.begin(), addresses.end(), a,
                         [](std::uint64_t x, const std::pair<std::uint64_t, std::uint64_t> &r) {
                             return x < r.first;
                         });
    return it != addresses.begin() && a < std::prev(it)->second;
}

} // namespace varn::compact

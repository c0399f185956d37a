// Finding the references in x86-64 machine code: the 32-bit displacements of relative
// branches and calls (E8, E9, 0F 80 to 0F 8F) and of RIP-relative memory operands, each
// relative to the end of its instruction.
//
// The decoder is our own and only measures instructions: it knows their prefixes, opcode
// maps (one byte, 0F, 0F 38, 0F 3A, VEX, EVEX, XOP), ModRM, SIB, displacements and
// immediates, and nothing of what they do. Its results are part of the compact format (the
// patch's writer and its reader must find the same references in the same original), so it
// does not change between versions of VarnPatch that write the same format version.
//
// It trusts nothing in the bytes: it reads only within the range it is given, an
// instruction cut off at the end is no instruction, and a byte it cannot decode is stepped
// over one at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace varn::compact {

// The length of the instruction at p (at most n bytes are read), or 0 when the bytes there
// are no instruction this decoder knows or the instruction does not fit in n. When it holds a
// reference, *field is the offset of its 4-byte displacement in the instruction; otherwise 0.
unsigned x86_instruction(const unsigned char *p, std::size_t n, unsigned *field);

// Decodes the n bytes at code from their start, one instruction after another (a byte that
// is no instruction is skipped), and calls found(context, start, field, end) for each
// reference: the offsets in code of its instruction, of its displacement and of its
// instruction's end.
void x86_scan(const unsigned char *code, std::size_t n,
              void (*found)(void *context, std::size_t start, std::size_t field, std::size_t end),
              void *context);

// The same from offset `from` for as long as an instruction starts before `to` (it may end
// behind it, within the n bytes); returns the offset at which the next one would start.
std::size_t
x86_scan_range(const unsigned char *code, std::size_t n, std::size_t from, std::size_t to,
               void (*found)(void *context, std::size_t start, std::size_t field, std::size_t end),
               void *context);

// The offset at which the decoding goes on after offset i of the n bytes at code.
std::size_t x86_step(const unsigned char *code, std::size_t n, std::size_t i);

// x86_scan with found(start, field, end).
template <class Found> void x86_references(const unsigned char *code, std::size_t n, Found found) {
    x86_scan_range(
        code, n, 0, n,
        [](void *context, std::size_t start, std::size_t field, std::size_t end) {
            (*static_cast<Found *>(context))(start, field, end);
        },
        &found);
}

// x86_scan_range with found(start, field, end).
template <class Found>
std::size_t x86_references_range(const unsigned char *code, std::size_t n, std::size_t from,
                                 std::size_t to, Found found) {
    return x86_scan_range(
        code, n, from, to,
        [](void *context, std::size_t start, std::size_t field, std::size_t end) {
            (*static_cast<Found *>(context))(start, field, end);
        },
        &found);
}

} // namespace varn::compact

#include "compact/exe_x86.h"

#include <array>

namespace varn::compact {

namespace {

// What follows an opcode: a ModRM byte (and what it brings), an immediate of 1 or 2 bytes,
// one of 2 or 4 (2 under an operand-size prefix), a 32-bit branch displacement; or the
// opcode is none this decoder knows.
enum : unsigned char {
    m = 1,        // ModRM
    i8 = 2,       // imm8
    i16 = 4,      // imm16
    iz = 8,       // imm16 or imm32
    rel = 16,     // rel32 of a branch or call
    bad = 32,     // invalid in 64-bit mode, or not decoded here
    special = 64, // in the maps: decoded apart; after a ModRM: an imm32 (XOP)
};

using table = std::array<unsigned char, 256>;

// The one-byte map. Prefixes and the escapes (0F, VEX, EVEX, XOP) are taken before it is
// consulted; their entries are marked `special`.
constexpr table one_byte_map() {
    table t{};
    for (unsigned o = 0; o < 0x40; ++o) {
        unsigned low = o & 7;
        t[o] = low < 4 ? m : low == 4 ? i8 : low == 5 ? iz : bad;
    }
    for (unsigned o : {0x26u, 0x2Eu, 0x36u, 0x3Eu, 0x0Fu}) {
        t[o] = special;
    }
    for (unsigned o = 0x40; o < 0x60; ++o) {
        t[o] = o < 0x50 ? special : 0; // REX; push and pop
    }
    t[0x60] = t[0x61] = bad;
    t[0x62] = special; // EVEX
    t[0x63] = m;
    t[0x64] = t[0x65] = t[0x66] = t[0x67] = special;
    t[0x68] = iz;
    t[0x69] = m | iz;
    t[0x6A] = i8;
    t[0x6B] = m | i8;
    for (unsigned o = 0x70; o < 0x80; ++o) {
        t[o] = i8;
    }
    t[0x80] = m | i8;
    t[0x81] = m | iz;
    t[0x82] = bad;
    t[0x83] = m | i8;
    for (unsigned o = 0x84; o < 0x8F; ++o) {
        t[o] = m;
    }
    t[0x8F] = special; // POP r/m or XOP
    t[0x9A] = bad;
    t[0xA0] = t[0xA1] = t[0xA2] = t[0xA3] = special; // moffs
    t[0xA8] = i8;
    t[0xA9] = iz;
    for (unsigned o = 0xB0; o < 0xB8; ++o) {
        t[o] = i8;
    }
    for (unsigned o = 0xB8; o < 0xC0; ++o) {
        t[o] = special; // imm16, imm32 or imm64
    }
    t[0xC0] = t[0xC1] = m | i8;
    t[0xC2] = i16;
    t[0xC4] = t[0xC5] = special; // VEX
    t[0xC6] = m | i8;
    t[0xC7] = m | iz;
    t[0xC8] = i16 | i8;
    t[0xCA] = i16;
    t[0xCD] = i8;
    t[0xCE] = bad;
    t[0xD0] = t[0xD1] = t[0xD2] = t[0xD3] = m;
    t[0xD4] = t[0xD5] = t[0xD6] = bad;
    for (unsigned o = 0xD8; o < 0xE0; ++o) {
        t[o] = m;
    }
    for (unsigned o = 0xE0; o < 0xE8; ++o) {
        t[o] = i8;
    }
    t[0xE8] = t[0xE9] = rel;
    t[0xEA] = bad;
    t[0xEB] = i8;
    t[0xF0] = t[0xF2] = t[0xF3] = special;
    t[0xF6] = t[0xF7] = special; // TEST takes an immediate, the others of the group none
    t[0xFE] = t[0xFF] = m;
    return t;
}

// The 0F map (legacy encodings).
constexpr table two_byte_map() {
    table t{};
    for (unsigned o = 0; o < 256; ++o) {
        t[o] = m;
    }
    t[0x04] = t[0x0A] = t[0x0C] = bad;
    t[0x05] = t[0x06] = t[0x07] = t[0x08] = t[0x09] = t[0x0B] = t[0x0E] = 0;
    t[0x0F] = m | i8; // 3DNow!, its opcode as a trailing byte
    for (unsigned o = 0x24; o < 0x28; ++o) {
        t[o] = bad;
    }
    for (unsigned o = 0x30; o < 0x38; ++o) {
        t[o] = 0;
    }
    t[0x38] = t[0x3A] = special;
    t[0x39] = t[0x3B] = t[0x3C] = t[0x3D] = t[0x3E] = t[0x3F] = bad;
    t[0x70] = t[0x71] = t[0x72] = t[0x73] = m | i8;
    t[0x77] = 0;
    t[0x7A] = t[0x7B] = bad;
    for (unsigned o = 0x80; o < 0x90; ++o) {
        t[o] = rel;
    }
    t[0xA0] = t[0xA1] = t[0xA2] = t[0xA8] = t[0xA9] = t[0xAA] = 0;
    t[0xA4] = t[0xAC] = t[0xBA] = m | i8;
    t[0xA6] = t[0xA7] = bad;
    t[0xC2] = t[0xC4] = t[0xC5] = t[0xC6] = m | i8;
    for (unsigned o = 0xC8; o < 0xD0; ++o) {
        t[o] = 0;
    }
    return t;
}

// The legacy prefixes: 1 for the operand-size one (66), 2 for the address-size one (67), 3
// for the others (lock, repeats, segments).
constexpr table legacy_prefix_map() {
    table t{};
    for (unsigned o : {0xF0u, 0xF2u, 0xF3u, 0x26u, 0x2Eu, 0x36u, 0x3Eu, 0x64u, 0x65u}) {
        t[o] = 3;
    }
    t[0x66] = 1;
    t[0x67] = 2;
    return t;
}

// What a ModRM byte brings in 64-bit mode: a SIB byte, the size of its displacement (a SIB
// whose base is 5 under mod 0 adds one of 4, which is found apart), and whether the operand
// is RIP-relative (under a 32-bit address size it is not).
enum : unsigned char { sib_follows = 8, rip_relative = 16 };
constexpr table modrm_map() {
    table t{};
    for (unsigned b = 0; b < 256; ++b) {
        unsigned mod = b >> 6, rm = b & 7;
        if (mod == 3) {
            continue;
        }
        unsigned v = mod == 1 ? 1 : mod == 2 ? 4 : rm == 5 ? 4 : 0;
        if (rm == 4) {
            v |= sib_follows;
        }
        if (mod == 0 && rm == 5) {
            v |= rip_relative;
        }
        t[b] = static_cast<unsigned char>(v);
    }
    return t;
}

constexpr table one_byte = one_byte_map();
constexpr table two_byte = two_byte_map();
constexpr table legacy_prefix = legacy_prefix_map();
constexpr table modrm_bytes = modrm_map();

// The opcodes of the 0F map that take an imm8 in their VEX and EVEX forms too.
bool vex_map1_imm8(unsigned o) {
    return (o >= 0x70 && o <= 0x73) || o == 0xC2 || o == 0xC4 || o == 0xC5 || o == 0xC6;
}

constexpr unsigned max_length = 15;

} // namespace

namespace {

// Inlined into the scan, which runs it for every instruction of the code.
[[gnu::always_inline]] inline unsigned decode(const unsigned char *p, std::size_t n,
                                              unsigned *field) {
    *field = 0;
    std::size_t limit = n < max_length ? n : max_length;
    std::size_t i = 0;
    bool operand16 = false, address32 = false, rex_w = false;
    // Legacy prefixes, then at most one REX right before the opcode.
    for (;; ++i) {
        if (i >= limit) {
            return 0;
        }
        unsigned b = p[i];
        if (b == 0x66) {
            operand16 = true;
        } else if (b == 0x67) {
            address32 = true;
        } else if (b == 0xF0 || b == 0xF2 || b == 0xF3 || b == 0x26 || b == 0x2E || b == 0x36 ||
                   b == 0x3E || b == 0x64 || b == 0x65) {
        } else {
            break;
        }
        rex_w = false;
    }
    if ((p[i] & 0xF0) == 0x40) {
        rex_w = (p[i] & 0x08) != 0;
        if (++i >= limit) {
            return 0;
        }
    }
    unsigned op = p[i++];
    unsigned flags = 0;
    if (op == 0x0F) {
        if (i >= limit) {
            return 0;
        }
        op = p[i++];
        if (op == 0x38 || op == 0x3A) {
            if (i >= limit) {
                return 0;
            }
            ++i;
            flags = op == 0x38 ? m : m | i8;
        } else {
            flags = two_byte[op];
        }
    } else if (op == 0xC4 || op == 0xC5 || op == 0x62 ||
               (op == 0x8F && i < limit && (p[i] & 0x38) != 0)) {
        // VEX (two or three bytes), EVEX (four) and XOP (three), then the opcode.
        unsigned payload = op == 0xC5 ? 1 : op == 0x62 ? 3 : 2;
        if (limit - i < payload + 1) {
            return 0;
        }
        unsigned map = op == 0xC5 ? 1 : p[i] & (op == 0x62 ? 0x07 : 0x1F);
        i += payload;
        unsigned code = p[i++];
        if (op == 0x8F) {
            // XOP: map 8 takes an imm8, map 10 an imm32 (`special` below).
            flags = map == 8 ? m | i8 : map == 9 ? m : map == 10 ? m | special : bad;
        } else if (map == 1) {
            flags = (op != 0x62 && code == 0x77) ? 0 : vex_map1_imm8(code) ? m | i8 : m;
        } else if (map == 2 || (op == 0x62 && (map == 5 || map == 6))) {
            flags = m;
        } else if (map == 3) {
            flags = m | i8;
        } else {
            flags = bad;
        }
        operand16 = false; // the immediates of these maps do not depend on it
    } else {
        flags = one_byte[op];
        if (flags & special) {
            if (op >= 0xA0 && op <= 0xA3) {
                unsigned size = address32 ? 4 : 8;
                return limit - i >= size ? static_cast<unsigned>(i + size) : 0;
            }
            if (op >= 0xB8 && op <= 0xBF) {
                unsigned size = rex_w ? 8 : operand16 ? 2 : 4;
                return limit - i >= size ? static_cast<unsigned>(i + size) : 0;
            }
            if (op == 0xF6 || op == 0xF7) {
                if (i >= limit) {
                    return 0;
                }
                bool test = ((p[i] >> 3) & 7) < 2;
                flags = m | (test ? (op == 0xF6 ? i8 : iz) : 0);
            } else if (op == 0x8F) {
                flags = m;
            } else {
                return 0; // a prefix or escape out of place
            }
        }
    }
    if (flags & bad) {
        return 0;
    }
    bool relative = false;
    std::size_t displacement_at = 0;
    if (flags & m) {
        if (i >= limit) {
            return 0;
        }
        unsigned modrm = p[i++];
        unsigned mod = modrm >> 6, rm = modrm & 7;
        unsigned displacement = 0;
        if (mod != 3) {
            if (rm == 4) {
                if (i >= limit) {
                    return 0;
                }
                unsigned base = p[i++] & 7;
                if (mod == 0 && base == 5) {
                    displacement = 4;
                }
            } else if (mod == 0 && rm == 5) {
                displacement = 4;
                relative = !address32;
            }
            if (mod == 1) {
                displacement = 1;
            } else if (mod == 2) {
                displacement = 4;
            }
        }
        displacement_at = i;
        if (limit - i < displacement) {
            return 0;
        }
        i += displacement;
    }
    unsigned immediate = 0;
    if (flags & i8) {
        immediate += 1;
    }
    if (flags & i16) {
        immediate += 2;
    }
    if (flags & iz) {
        immediate += operand16 ? 2 : 4;
    }
    if (flags & special) {
        immediate += 4; // XOP map 10
    }
    std::size_t branch_at = i;
    if (flags & rel) {
        immediate += 4;
    }
    if (limit - i < immediate) {
        return 0;
    }
    i += immediate;
    if ((flags & rel) && !operand16) {
        *field = static_cast<unsigned>(branch_at);
    } else if (relative) {
        *field = static_cast<unsigned>(displacement_at);
    }
    return static_cast<unsigned>(i);
}

// decode() where at least this many bytes follow p: an instruction's prefixes, opcode, ModRM
// and SIB lie within its first 22 bytes even where they make more than 15.
constexpr std::size_t long_reach = 32;

// decode() for where long_reach bytes or more follow p. It reads what it needs without
// looking at the limit each time, and refuses an instruction of more than 15 bytes at the
// end: decode() refuses the same ones, since each of its checks of the limit fails exactly
// where the instruction would need a byte past the fifteenth. Only the prefixes are counted
// as they go, so that the reads stay within long_reach.
[[gnu::always_inline]] inline unsigned decode_long(const unsigned char *p, unsigned *field) {
    *field = 0;
    unsigned i = 0;
    bool operand16 = false, address32 = false, rex_w = false;
    unsigned b = p[0];
    for (unsigned kind; (kind = legacy_prefix[b]) != 0;) {
        operand16 = operand16 || kind == 1;
        address32 = address32 || kind == 2;
        if (++i == max_length) {
            return 0;
        }
        b = p[i];
    }
    if ((b & 0xF0) == 0x40) {
        rex_w = (b & 0x08) != 0;
        b = p[++i];
    }
    ++i;
    unsigned flags = one_byte[b];
    if (flags & special) {
        if (b == 0x0F) {
            unsigned op = p[i++];
            if (op == 0x38 || op == 0x3A) {
                ++i;
                flags = op == 0x38 ? m : m | i8;
            } else {
                flags = two_byte[op];
            }
        } else if (b == 0xC4 || b == 0xC5 || b == 0x62 || (b == 0x8F && (p[i] & 0x38) != 0)) {
            unsigned payload = b == 0xC5 ? 1 : b == 0x62 ? 3 : 2;
            unsigned map = b == 0xC5 ? 1 : p[i] & (b == 0x62 ? 0x07 : 0x1F);
            i += payload;
            unsigned code = p[i++];
            if (b == 0x8F) {
                flags = map == 8 ? m | i8 : map == 9 ? m : map == 10 ? m | special : bad;
            } else if (map == 1) {
                flags = (b != 0x62 && code == 0x77) ? 0 : vex_map1_imm8(code) ? m | i8 : m;
            } else if (map == 2 || (b == 0x62 && (map == 5 || map == 6))) {
                flags = m;
            } else if (map == 3) {
                flags = m | i8;
            } else {
                flags = bad;
            }
            operand16 = false;
        } else if (b >= 0xB8 && b <= 0xBF) {
            i += rex_w ? 8 : operand16 ? 2 : 4;
            return i <= max_length ? i : 0;
        } else if (b >= 0xA0 && b <= 0xA3) {
            i += address32 ? 4 : 8;
            return i <= max_length ? i : 0;
        } else if (b == 0xF6 || b == 0xF7) {
            bool test = ((p[i] >> 3) & 7) < 2;
            flags = m | (test ? (b == 0xF6 ? i8 : iz) : 0);
        } else if (b == 0x8F) {
            flags = m;
        } else {
            return 0;
        }
    }
    if (flags & bad) {
        return 0;
    }
    bool relative = false;
    unsigned displacement_at = 0;
    if (flags & m) {
        unsigned modrm = p[i];
        unsigned what = modrm_bytes[modrm];
        unsigned sib = (what & sib_follows) ? 1 : 0;
        unsigned displacement = what & 7;
        if (sib && modrm < 0x40 && (p[i + 1] & 7) == 5) {
            displacement = 4;
        }
        relative = (what & rip_relative) && !address32;
        displacement_at = i + 1 + sib;
        i = displacement_at + displacement;
    }
    unsigned immediate = ((flags & i8) ? 1 : 0) + ((flags & i16) ? 2 : 0) +
                         ((flags & iz) ? (operand16 ? 2 : 4) : 0) + ((flags & special) ? 4 : 0) +
                         ((flags & rel) ? 4 : 0);
    unsigned branch_at = i;
    i += immediate;
    if (i > max_length) {
        return 0;
    }
    if ((flags & rel) && !operand16) {
        *field = branch_at;
    } else if (relative) {
        *field = displacement_at;
    }
    return i;
}

// decode(), the faster way where the bytes allow it.
[[gnu::always_inline]] inline unsigned decode_any(const unsigned char *p, std::size_t n,
                                                  unsigned *field) {
    return n >= long_reach ? decode_long(p, field) : decode(p, n, field);
}

} // namespace

unsigned x86_instruction(const unsigned char *p, std::size_t n, unsigned *field) {
    return decode_any(p, n, field);
}

std::size_t
x86_scan_range(const unsigned char *code, std::size_t n, std::size_t from, std::size_t to,
               void (*found)(void *context, std::size_t start, std::size_t field, std::size_t end),
               void *context) {
    std::size_t i = from;
    while (i < to && i < n) {
        unsigned field = 0;
        unsigned length = decode_any(code + i, n - i, &field);
        if (length == 0) {
            ++i;
            continue;
        }
        if (field != 0) {
            found(context, i, i + field, i + length);
        }
        i += length;
    }
    return i;
}

void x86_scan(const unsigned char *code, std::size_t n,
              void (*found)(void *context, std::size_t start, std::size_t field, std::size_t end),
              void *context) {
    x86_scan_range(code, n, 0, n, found, context);
}

std::size_t x86_step(const unsigned char *code, std::size_t n, std::size_t i) {
    unsigned field = 0;
    unsigned length = i < n ? decode_any(code + i, n - i, &field) : 0;
    return i + (length ? length : 1);
}

} // namespace varn::compact

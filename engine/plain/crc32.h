// The 16-byte block hash of the difference search.
//
// A table-driven reflected CRC-32 (polynomial 0xEDB88320) over exactly 16 bytes, starting
// from 0 and not inverted at the end, so 16 zero bytes hash to 0. It is not the usual CRC-32
// of those bytes. Patches depend on it through the index's bucket choice, so its values are
// fixed for good.
#pragma once

#include <array>
#include <cstdint>

namespace varn {

constexpr int block_size = 16; // every indexed and scanned window is 16 bytes

namespace detail {

constexpr std::uint32_t crc_poly = 0xEDB88320u;

// tab[0] is the byte table of the CRC; tab[j][b] is the hash contribution of byte b with j
// zero bytes behind it, which lets a window be hashed without a dependency chain and lets
// the byte leaving a rolling window be taken out again (tab[16]).
using crc_tables = std::array<std::array<std::uint32_t, 256>, block_size + 1>;

constexpr crc_tables make_crc_tables() {
    crc_tables t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k) {
            c = (c & 1) ? (c >> 1) ^ crc_poly : c >> 1;
        }
        t[0][n] = c;
    }
    for (int j = 1; j <= block_size; ++j) {
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = t[j - 1][n];
            t[j][n] = (c >> 8) ^ t[0][c & 0xFF];
        }
    }
    return t;
}

// Built by the compiler: no table is generated at run time.
inline constexpr crc_tables crc_tab = make_crc_tables();

} // namespace detail

// The standard byte table of the reflected CRC-32; entry 1 is 0x77073096.
inline constexpr const std::array<std::uint32_t, 256> &crc32_tab = detail::crc_tab[0];

// The hash of the 16 bytes s[0] to s[15], byte by byte as the CRC is defined.
std::uint32_t crc32(const unsigned char *s);

// The same value, from 16 independent table lookups: faster where windows are hashed at
// scattered positions.
inline std::uint32_t crc32_sliced(const unsigned char *s) {
    const auto &t = detail::crc_tab;
    std::uint32_t a = t[15][s[0]] ^ t[14][s[1]] ^ t[13][s[2]] ^ t[12][s[3]];
    std::uint32_t b = t[11][s[4]] ^ t[10][s[5]] ^ t[9][s[6]] ^ t[8][s[7]];
    std::uint32_t c = t[7][s[8]] ^ t[6][s[9]] ^ t[5][s[10]] ^ t[4][s[11]];
    std::uint32_t d = t[3][s[12]] ^ t[2][s[13]] ^ t[1][s[14]] ^ t[0][s[15]];
    return a ^ b ^ c ^ d;
}

// Rolling form: given crc the hash of the window at s, the hash of the window at s + 1,
// which drops s[0] and takes in s[16]. Equal to crc32(s + 1) for every window, because the
// CRC started from 0 is linear in the bytes.
inline std::uint32_t crc32_roll(std::uint32_t crc, unsigned char out, unsigned char in) {
    const auto &t = detail::crc_tab;
    return (crc >> 8) ^ t[0][(crc ^ in) & 0xFF] ^ t[block_size][out];
}

} // namespace varn

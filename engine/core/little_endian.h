// The little-endian codec: every multi-byte integer the formats store is unsigned and
// little-endian, least significant byte first, whatever the host's order. Buffer loads and
// stores of 16, 32 and 64 bits (inline: the searches and coders call them per command), and
// the stream reads and writes of the plain format. Nothing else in the engine knows the byte
// order.
#pragma once

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace varn {

namespace detail {
template <class T> inline T from_little(T v) {
    if constexpr (std::endian::native == std::endian::big) {
        if constexpr (sizeof(T) == 2) {
            return static_cast<T>(__builtin_bswap16(v));
        } else if constexpr (sizeof(T) == 4) {
            return static_cast<T>(__builtin_bswap32(v));
        } else {
            return static_cast<T>(__builtin_bswap64(v));
        }
    }
    return v;
}
} // namespace detail

// The integer whose little-endian bytes start at p (no alignment needed).
inline std::uint16_t load16(const unsigned char *p) {
    std::uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return detail::from_little(v);
}
inline std::uint32_t load32(const unsigned char *p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return detail::from_little(v);
}
inline std::uint64_t load64(const unsigned char *p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return detail::from_little(v);
}
// The low `width` bytes (1, 2 or 4) of a number stored in that many bytes.
inline std::uint32_t load_le(const unsigned char *p, int width) {
    return width == 1 ? p[0] : width == 2 ? load16(p) : load32(p);
}

inline void store16(unsigned char *p, std::uint16_t v) {
    v = detail::from_little(v);
    std::memcpy(p, &v, sizeof v);
}
inline void store32(unsigned char *p, std::uint32_t v) {
    v = detail::from_little(v);
    std::memcpy(p, &v, sizeof v);
}
inline void store64(unsigned char *p, std::uint64_t v) {
    v = detail::from_little(v);
    std::memcpy(p, &v, sizeof v);
}
// value in `width` bytes (1, 2 or 4); higher bytes of value are dropped.
inline void store_le(unsigned char *p, std::uint32_t value, int width) {
    if (width == 1) {
        p[0] = static_cast<unsigned char>(value);
    } else if (width == 2) {
        store16(p, static_cast<std::uint16_t>(value));
    } else {
        store32(p, value);
    }
}

// Read `width` (1, 2 or 4) single bytes b0, b1, ... in order. On the first byte that cannot
// be read the result is false, *value is left as it was and the bytes already read stay
// consumed. Otherwise *value = b0 + b1*256 (+ b2*65536 + b3*16777216) and the result is true.
bool read_le(FILE *fp, int width, std::uint32_t *value);
bool read_int(FILE *fp, std::uint32_t *value);
bool read_short(FILE *fp, std::uint16_t *value);

// Four (two) single-byte writes, least significant first. Write failures are not reported
// here; writers check the stream's error flag before they report success.
void write_int(FILE *fp, std::uint32_t value);
void write_short(FILE *fp, std::uint16_t value);

} // namespace varn

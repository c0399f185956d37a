/*
 * Moves integers between stdio streams and memory byte by byte, lowest first; the readers share
 * read_le, the writers lay out the bytes with store32 or store16 first.
 */
#include "core/little_endian.h"

namespace varn {

bool read_le(FILE *fp, int width, std::uint32_t *value) {
    std::uint32_t result = 0;
    for (int i = 0; i < width; ++i) {
        // Takes no lock, so no other thread may use fp meanwhile.
        int c = getc_unlocked(fp);
        if (c == EOF) {
            return false;
        }
        // The bytes 0x34, 0x12 give 0x1234.
        result |= static_cast<std::uint32_t>(c) << (8 * i);
    }
    *value = result;
    return true;
}

bool read_int(FILE *fp, std::uint32_t *value) {
    return read_le(fp, 4, value);
}

bool read_short(FILE *fp, std::uint16_t *value) {
    std::uint32_t v = 0;
    if (!read_le(fp, 2, &v)) {
        return false;
    }
    *value = static_cast<std::uint16_t>(v);
    return true;
}

void write_int(FILE *fp, std::uint32_t value) {
    unsigned char b[4];
    store32(b, value);
    for (unsigned char c : b) {
        std::putc(c, fp);
    }
}

void write_short(FILE *fp, std::uint16_t value) {
    unsigned char b[2];
    store16(b, value);
    for (unsigned char c : b) {
        std::putc(c, fp);
    }
}

} // namespace varn

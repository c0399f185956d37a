/*
 * Computes the block hash one byte at a time and stops the build if two known table entries
 * differ.
 */
#include "plain/crc32.h"

namespace varn {

static_assert(crc32_tab[1] == 0x77073096u, "reflected CRC-32 table, polynomial 0xEDB88320");
static_assert(crc32_tab[255] == 0x2D02EF8Du);

std::uint32_t crc32(const unsigned char *s) {
    std::uint32_t c = 0;
    for (int i = 0; i < block_size; ++i) {
        c = crc32_tab[(c ^ s[i]) & 0xFF] ^ (c >> 8);
    }
    return c;
}

} // namespace varn

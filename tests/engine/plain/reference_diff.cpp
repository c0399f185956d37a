/*
 * Indexes the original by hashes of 16-byte windows, then walks the modified file from front to
 * back, taking the longest match at each position and appending copy and addition records to a
 * string. Bytes that no match covers wait between lastoffset and s until the next match, or the
 * end, writes them out. Short matches retire their index entry, so earlier choices affect later
 * ones and the steps cannot be reordered.
 */
#include "reference_diff.h"

#include <cstring>
#include <vector>

namespace test {

namespace {

// Filled by block_hash on its first call. Entry 0 stays zero even then, so entry 1 serves as the
// sign that the table is ready.
std::uint32_t crc_table[256];

std::uint32_t block_hash(const unsigned char *s) {
    if (crc_table[1] == 0) {
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
            crc_table[n] = c;
        }
    }
    // Starts at zero and is not inverted at the end, unlike the usual CRC-32, so sixteen zero
    // bytes hash to 0.
    std::uint32_t c = 0;
    for (int i = 0; i < 16; ++i) {
        c = crc_table[(c ^ s[i]) & 0xFF] ^ (c >> 8);
    }
    return c;
}

bool suitable(std::uint32_t n) {
    for (std::uint32_t p : {2u, 3u, 5u, 7u, 11u, 13u}) {
        if (n % p == 0) {
            return false;
        }
    }
    return true;
}

// Prefers the nearest suitable count at or below elements, unless that loses more than about a
// tenth. 100 gives 97, since 90 <= 97; 12 falls to 1, which is below 10, so the search goes up to
// 17.
std::uint32_t buckets_for(std::uint32_t elements) {
    if (elements == 0) {
        return 1;
    }
    std::uint32_t down = elements;
    while (!suitable(down)) {
        down -= down % 2 == 0 ? 1 : 2;
    }
    if (static_cast<std::uint32_t>(elements * 0.9) <= down) {
        return down;
    }
    std::uint32_t up = elements;
    while (!suitable(up)) {
        up += up % 2 == 0 ? 1 : 2;
    }
    return up;
}

struct entry {
    std::uint32_t stored; // offset + 1, 0 when removed
    std::uint32_t key;
};

// The file's bytes, zeros behind its end.
unsigned char at(const std::string &file, std::uint64_t i) {
    return i < file.size() ? static_cast<unsigned char>(file[i]) : 0;
}

void window(const std::string &file, std::uint64_t pos, unsigned char *out) {
    for (int i = 0; i < 16; ++i) {
        out[i] = at(file, pos + i);
    }
}

void put_le(std::string &out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

int width(std::uint32_t value) {
    return value <= 0xFF ? 1 : value <= 0xFFFF ? 2 : 4;
}

} // namespace

std::string reference_patch(const std::string &original, const std::string &modified,
                            const std::string &fromname, const std::string &toname,
                            std::uint32_t budget) {
    const auto flen = static_cast<std::uint32_t>(original.size());
    const auto tolen = static_cast<std::uint32_t>(modified.size());

    std::uint32_t hashmask = buckets_for((flen < budget ? flen : budget) / 12);
    // Single-precision rounding is part of the result, so the order of these operations matters.
    // With budget 62914560, an original of 10000000 bytes gives a ratio near 2.7 and a step of 3.
    float x = static_cast<float>(static_cast<float>(flen) * 0.0625f) * 17.0f;
    std::uint32_t step = 1;
    if (!(x * 16.0f < static_cast<float>(budget))) {
        float q = x / static_cast<float>(budget);
        float p = q * 16.0f;
        step = static_cast<std::uint32_t>(static_cast<double>(p) + 1.0);
    }

    // Index building: 4096-byte chunks, every step-th position from each chunk's start; a
    // window at a full chunk's edge takes the file's following bytes.
    std::vector<std::vector<entry>> buckets(hashmask);
    for (std::uint32_t chunk = 0; chunk < flen; chunk += 4096) {
        std::uint32_t n = flen - chunk < 4096 ? flen - chunk : 4096;
        for (std::uint32_t k = 0; k < n; k += step) {
            unsigned char w[16];
            window(original, chunk + k, w);
            std::uint32_t key = block_hash(w);
            auto &bucket = buckets[key % hashmask];
            if (bucket.size() < 128) {
                bucket.push_back({chunk + k + 1, key});
            }
        }
    }

    std::string out;
    std::uint32_t matches = 0;
    std::uint64_t s = 0, lastoffset = 0;
    while (s < tolen) {
        unsigned char t[16];
        window(modified, s, t);
        std::uint32_t key = block_hash(t);
        auto &bucket = buckets[key % hashmask];
        std::uint64_t bestlen = 0, bestoffset = 0;
        entry *best = nullptr;
        for (entry &e : bucket) {
            if (e.stored == 0 || e.key != key) {
                continue;
            }
            std::uint64_t c = e.stored - 1u;
            // Skips starts strictly inside the best match so far: with offset 100 and length 50,
            // 101 to 149 are passed over.
            if (bestoffset < c && c < bestoffset + bestlen) {
                continue;
            }
            unsigned char f[16];
            window(original, c, f);
            if (std::memcmp(f, t, 16) != 0) {
                continue;
            }
            // Starts at the sixteenth byte, not past it: if either file ends before that byte, the
            // length stays 15 and is refused below, so zero padding never counts as a match.
            std::uint64_t endto = s + 15, endfrom = c + 15;
            while (endto < tolen && endfrom < flen && original[endfrom] == modified[endto]) {
                ++endto;
                ++endfrom;
            }
            std::uint64_t len = endfrom - c;
            if (len > bestlen) {
                bestlen = len;
                bestoffset = c;
                best = &e;
            }
            // The match reaches the end of the modified file, so no later candidate can be longer.
            if (endto >= tolen) {
                break;
            }
        }
        if (bestlen < 16) {
            ++s;
            continue;
        }
        if (s > lastoffset) {
            auto addition = static_cast<std::uint32_t>(s - lastoffset);
            int w = width(addition);
            out += static_cast<char>(w == 1 ? 0x02 : w == 2 ? 0x04 : 0x00);
            put_le(out, addition, w);
            out += modified.substr(lastoffset, addition);
        }
        int ow = width(static_cast<std::uint32_t>(bestoffset));
        int lw = width(static_cast<std::uint32_t>(bestlen));
        // Offset 1000 and length 40 give 0x01 | 0x04 | 0x08 = 0x0D, followed by E8 03 and 28.
        out += static_cast<char>(0x01 |
                                 (ow == 1   ? 0x02
                                  : ow == 2 ? 0x04
                                            : 0) |
                                 (lw == 1   ? 0x08
                                  : lw == 2 ? 0x10
                                            : 0));
        put_le(out, static_cast<std::uint32_t>(bestoffset), ow);
        put_le(out, static_cast<std::uint32_t>(bestlen), lw);
        // Matches of 16 to 31 bytes use their entry up; longer ones leave it for later positions.
        if (bestlen < 32) {
            best->stored = 0;
        }
        ++matches;
        s += bestlen;
        lastoffset = s;
    }
    if (matches == 0) {
        return "";
    }
    // The tail has a four-byte length whatever its size, unlike the additions before a match.
    if (lastoffset < tolen) {
        out += '\0';
        put_le(out, static_cast<std::uint32_t>(tolen - lastoffset), 4);
        out += modified.substr(lastoffset);
    }
    std::string trailer =
        "VarnPatch|" + fromname + "|" + toname + "|" + std::to_string(static_cast<int>(flen)) + "|";
    // The field counts the trailer without itself: VarnPatch|a|b|100| is 18 characters, so "18"
    // and three spaces follow.
    char field[8];
    std::snprintf(field, sizeof field, "%-5d", static_cast<int>(trailer.size()));
    return out + trailer + field;
}

} // namespace test

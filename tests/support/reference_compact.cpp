/*
 * Rebuilds a file from a compact patch held in memory, and names the stage that stopped it when it
 * cannot. apply_compact sets the verdict for a stage before running its tests, so a bare return
 * reports that stage. The container comes first (magic, end marker, footer checksum), then the
 * header, the optional transform and all block tables, and only then is the original compared.
 * After that each block's five streams are unpacked and run in order, appending to one output that
 * is handed over only if its checksum matches.
 */
#include "reference_compact.h"

#include <cstdint>
#include <vector>
#include <xxhash.h>
#include <zstd.h>

namespace reference {

namespace {

const std::string compact_magic("\x89VRNC\r\n\x1a", 8);
// The length is given because the marker begins with a NUL byte, at which a plain C string would
// end.
const std::string compact_end("\0VRNCEND", 8);
// 16 bytes of checksum, then the 8 of the end marker.
constexpr std::size_t footer = 24;

// Reads little-endian numbers and LEB128 numbers from a string, remembering whether it ever
// ran out.
struct cursor {
    // A reference, so the string must outlive the cursor.
    const std::string &s;
    std::size_t at = 0;
    std::size_t end;
    bool ok = true;

    cursor(const std::string &text, std::size_t from, std::size_t to)
        : s(text), at(from), end(to) {}

    std::uint64_t le(int width) {
        // The room left is compared, rather than at + width, so nothing can wrap. A failed read
        // moves to the end and leaves ok false for good, which lets callers chain several reads
        // and test ok once.
        if (end - at < static_cast<std::size_t>(width)) {
            ok = false;
            at = end;
            return 0;
        }
        std::uint64_t v = 0;
        // Starts at the last byte, the most significant one: bytes 34 12 give 0x12 * 256 + 0x34 =
        // 0x1234.
        for (int k = width - 1; k >= 0; --k) {
            v = v * 256 + static_cast<unsigned char>(s[at + static_cast<std::size_t>(k)]);
        }
        at += static_cast<std::size_t>(width);
        return v;
    }
    std::string take(std::size_t n) {
        if (end - at < n) {
            ok = false;
            at = end;
            return {};
        }
        std::string t = s.substr(at, n);
        at += n;
        return t;
    }
    // A LEB128 number: at most ten bytes, fitting 64 bits.
    bool number(std::uint64_t *value) {
        // Failure is told by the return value alone: ok is not touched, and *value is written only
        // on success.
        std::uint64_t v = 0;
        for (int k = 0; k < 10; ++k) {
            if (at == end) {
                return false;
            }
            auto c = static_cast<unsigned char>(s[at++]);
            // Nine bytes supply 63 bits, so the tenth may add just bit 63 and has to be 0 or 1.
            if (k == 9 && c > 1) {
                return false;
            }
            // Seven bits a byte, lowest first: AC 02 gives 0x2C + (2 << 7) = 44 + 256 = 300.
            v |= static_cast<std::uint64_t>(c & 0x7F) << (7 * k);
            if (!(c & 0x80)) {
                *value = v;
                return true;
            }
        }
        return false;
    }
};

struct entry {
    int coding;
    std::uint64_t raw, stored;
};

// Runs one block's operations; false when they break the format.
bool run_block(const std::string streams[5], const std::string &original, std::uint64_t start,
               std::uint64_t bytes, std::string *out) {
    cursor ops(streams[0], 0, streams[0].size());
    cursor lengths(streams[1], 0, streams[1].size());
    cursor offsets(streams[2], 0, streams[2].size());
    cursor diffs(streams[3], 0, streams[3].size());
    cursor adds(streams[4], 0, streams[4].size());
    // Each block starts reading the original at the block's own offset in the output, or at the
    // original's end if that is shorter.
    std::uint64_t pos = start < original.size() ? start : original.size();
    std::uint64_t made = 0;
    bool last_was_seek = false;
    while (ops.at < ops.end) {
        int op = static_cast<int>(ops.le(1));
        // The top two bits choose the operation: 0 copies from the original, 1 copies and adds a
        // difference to each byte, 2 inserts new bytes, 3 moves the position. The low six bits
        // hold the length less one: 0x45 is kind 1 with length 6.
        int kind = op / 64, low = op % 64;
        if (kind == 3) {
            std::uint64_t z = 0;
            // A seek has no length bits and may not follow another seek; the return at the end
            // also refuses one as a block's last operation.
            if (low != 0 || last_was_seek || !offsets.number(&z)) {
                return false;
            }
            // zigzag: even values are >= 0, odd ones negative
            if (z % 2 == 0) {
                // z = 6 moves forward 3 and z = 5 back 5 / 2 + 1 = 3. Each distance is tested
                // against the room on its side first, so pos stays between 0 and the original's
                // size.
                if (z / 2 > original.size() - pos) {
                    return false;
                }
                pos += z / 2;
            } else {
                if (z / 2 + 1 > pos) {
                    return false;
                }
                pos -= z / 2 + 1;
            }
            last_was_seek = true;
            continue;
        }
        last_was_seek = false;
        std::uint64_t n = static_cast<std::uint64_t>(low) + 1;
        if (low == 63) {
            std::uint64_t extra = 0;
            // Bounding extra by the block's size first keeps 64 + extra from wrapping.
            if (!lengths.number(&extra) || extra > bytes) {
                return false;
            }
            n = 64 + extra;
        }
        if (n > bytes - made) {
            return false;
        }
        if (kind == 2) {
            // Inserted bytes leave pos where it is; only copies and seeks move it.
            std::string t = adds.take(n);
            if (!adds.ok) {
                return false;
            }
            *out += t;
        } else {
            if (pos > original.size() || n > original.size() - pos) {
                return false;
            }
            std::string d;
            if (kind == 1) {
                d = diffs.take(n);
                if (!diffs.ok) {
                    return false;
                }
            }
            for (std::uint64_t i = 0; i < n; ++i) {
                auto b = static_cast<unsigned char>(original[pos + i]);
                if (kind == 1) {
                    // The sum is taken modulo 256: 250 with a difference of 10 gives 4.
                    b = static_cast<unsigned char>(b + static_cast<unsigned char>(d[i]));
                }
                out->push_back(static_cast<char>(b));
            }
            pos += n;
        }
        made += n;
    }
    // The block must make exactly its size and use up all its streams, so surplus bytes count as
    // an error too.
    return made == bytes && !last_was_seek && lengths.at == lengths.end &&
           offsets.at == offsets.end && diffs.at == diffs.end && adds.at == adds.end;
}

// The five raw streams of a block whose entries are `e` and bytes `stored`.
bool unpack(const entry e[5], const std::string stored[5], std::string raw[5]) {
    for (int k = 0; k < 5; ++k) {
        if (e[k].coding == 0) {
            raw[k] = stored[k];
            continue;
        }
        const std::string &s = stored[k];
        // The stored bytes must be one whole zstd frame with nothing after it, and the frame must
        // declare the length the table gives. Both are settled before the output is sized; error
        // codes and an unknown size are huge values that match neither.
        if (ZSTD_findFrameCompressedSize(s.data(), s.size()) != s.size() ||
            ZSTD_getFrameContentSize(s.data(), s.size()) != e[k].raw) {
            return false;
        }
        raw[k].resize(e[k].raw);
        std::size_t got = ZSTD_decompress(raw[k].data(), raw[k].size(), s.data(), s.size());
        if (ZSTD_isError(got) || got != e[k].raw) {
            return false;
        }
    }
    return true;
}

} // namespace

std::string compact_checksum(const std::string &bytes) {
    XXH128_canonical_t c;
    // The canonical form has a fixed byte order, so the 16 bytes are the same on any machine.
    XXH128_canonicalFromHash(&c, XXH3_128bits(bytes.data(), bytes.size()));
    return std::string(reinterpret_cast<const char *>(c.digest), 16);
}

std::string with_footer_fixed(std::string patch) {
    if (patch.size() < footer) {
        return patch;
    }
    std::string body = patch.substr(0, patch.size() - footer);
    return body + compact_checksum(body) + compact_end;
}

namespace {

// A number (LEB128, at most ten bytes, fitting 64 bits) of raw from *at.
bool read_number(const std::string &raw, std::size_t *at, std::uint64_t *v) {
    *v = 0;
    // Both *at and *v may have changed when this fails, so callers give up on the whole text.
    for (int shift = 0; shift < 70; shift += 7) {
        if (*at >= raw.size()) {
            return false;
        }
        auto c = static_cast<unsigned char>(raw[(*at)++]);
        if (shift == 63 && c > 1) {
            return false;
        }
        *v |= std::uint64_t{c & 0x7Fu} << shift;
        if (!(c & 0x80)) {
            return true;
        }
    }
    return false;
}

// The recorded map: anchors as (distance from the one before, zigzag change of delta), both
// numbers, the distance at least 1 after the first anchor.
bool read_anchors(const std::string &raw, address_anchors *out) {
    std::size_t at = 0;
    std::uint64_t address = 0, delta = 0;
    auto number = [&](std::uint64_t *v) { return read_number(raw, &at, v); };
    while (at < raw.size()) {
        std::uint64_t gap, change;
        // ~address is the distance left to the top of 64 bits, so a larger gap would wrap the
        // address. Empty input passes and gives an empty map.
        if (!number(&gap) || !number(&change) || (gap == 0 && !out->empty()) || gap > ~address) {
            return false;
        }
        address += gap;
        // Undoes the zigzag without a branch: change 4 gives 2, and change 3 gives 1 with all bits
        // flipped, which is -2. The sum is kept unsigned so that negative changes wrap as
        // intended.
        delta += (change >> 1) ^ (0 - (change & 1));
        out->emplace_back(address, static_cast<std::int64_t>(delta));
    }
    return true;
}

} // namespace

compact_outcome apply_compact(const std::string &original, const std::string &patch,
                              transform_maker make) {
    compact_outcome r;
    if (patch.compare(0, 8, compact_magic) != 0 || patch.size() < 8) {
        return r;
    }
    r.verdict = compact_outcome::cut;
    if (patch.size() < 8 + footer || patch.substr(patch.size() - 8) != compact_end) {
        return r;
    }
    r.verdict = compact_outcome::damaged;
    const std::size_t body = patch.size() - footer;
    if (compact_checksum(patch.substr(0, body)) != patch.substr(body, 16)) {
        return r;
    }
    r.verdict = compact_outcome::invalid;
    // Bounded by the footer's start, so no header field can be read from the checksum or the
    // marker.
    cursor h(patch, 8, body);
    std::uint64_t version = h.le(2), flags = h.le(2);
    if (!h.ok) {
        return r;
    }
    // Tested before the other fields are read, since a later version may lay them out differently.
    // Version 0 passes here and is refused as invalid below.
    if (version > (make ? 3u : 1u) || flags != 0) {
        r.verdict = compact_outcome::newer;
        return r;
    }
    std::uint64_t header_length = h.le(4);
    std::uint64_t original_length = h.le(8), modified_length = h.le(8);
    std::string original_sum = h.take(16), modified_sum = h.take(16);
    std::uint64_t block_size = h.le(4), block_count = h.le(4);
    // The range tests come before the division, which therefore never sees a block size of 0. The
    // count is rounded up: 10000 bytes in blocks of 4096 need (10000 + 4095) / 4096 = 3, and an
    // empty file needs none.
    if (!h.ok || version < 1 || block_size < 4096 || block_size > (16u << 20) ||
        block_count != (modified_length + block_size - 1) / block_size) {
        return r;
    }
    std::string names[2];
    for (std::string &name : names) {
        std::uint64_t n = h.le(2);
        name = h.take(n);
        if (!h.ok || n > 4096 || name.find('\0') != std::string::npos) {
            return r;
        }
    }
    // Versions 2 and 3: the transform (kind 1; in version 3 also kind 2), its parameters'
    // coding, raw and stored lengths, bytes. A kind past 2 is one of a later version.
    std::vector<address_anchors> maps;
    std::uint64_t kind = 0;
    if (version >= 2) {
        kind = h.le(1);
        entry e;
        e.coding = static_cast<int>(h.le(1));
        e.raw = h.le(4);
        e.stored = h.le(4);
        // An unknown kind is reported as newer before its parameters are judged by rules that may
        // not apply to it.
        if (h.ok && h.at <= header_length && kind > 2) {
            r.verdict = compact_outcome::newer;
            return r;
        }
        // unpack works on five streams; the other four stay empty with coding 0 and are simply
        // copied.
        std::string stored[5] = {h.take(e.stored)};
        entry es[5] = {e};
        std::string raw[5];
        if (!h.ok || kind == 0 || (kind == 2 && version < 3) || e.coding > 1 ||
            (e.coding == 0 && e.raw != e.stored) ||
            (e.coding == 1 && (e.raw == 0 || e.stored == 0)) || e.raw > (64u << 20) ||
            h.at > header_length || !unpack(es, stored, raw)) {
            return r;
        }
        // Kind 2 leads with the byte length of its first map, a number as in the maps.
        std::string parts[2] = {raw[0]};
        if (kind == 2) {
            std::uint64_t n = 0, at = 0;
            if (!read_number(raw[0], &at, &n) || n > raw[0].size() - at) {
                return r;
            }
            parts[0] = raw[0].substr(at, n);
            parts[1] = raw[0].substr(at + n);
        }
        for (unsigned k = 0; k < (kind == 2 ? 2u : 1u); ++k) {
            maps.emplace_back();
            if (!read_anchors(parts[k], &maps.back())) {
                return r;
            }
        }
    }
    // header_length counts from the start of the patch, magic included, and must be met exactly.
    if (h.at != header_length) {
        return r;
    }
    r.modified_name = names[1];

    // Every block's table and bytes, before anything is rebuilt.
    struct block {
        entry e[5];
        std::string stored[5];
    };
    std::vector<block> blocks;
    cursor b(patch, h.at, body);
    for (std::uint64_t j = 0; j < block_count; ++j) {
        block k;
        std::uint64_t raw = 0;
        for (entry &e : k.e) {
            e.coding = static_cast<int>(b.le(1));
            e.raw = b.le(4);
            e.stored = b.le(4);
            raw += e.raw;
            if (!b.ok || e.coding > 1 || (e.coding == 0 && e.raw != e.stored) ||
                (e.coding == 1 && (e.raw == 0 || e.stored == 0))) {
                return r;
            }
        }
        // Limits what a block may claim to unpack to before anything is unpacked: 20480 bytes for
        // blocks of 4096.
        if (raw > 4 * block_size + 4096) {
            return r;
        }
        // A block's five table entries stand together, followed by the five runs of bytes in the
        // same order.
        for (int s = 0; s < 5; ++s) {
            k.stored[s] = b.take(k.e[s].stored);
        }
        if (!b.ok) {
            return r;
        }
        blocks.push_back(k);
    }
    if (b.at != body) {
        return r;
    }

    // Compared only after the whole layout is accepted, so a malformed patch is called invalid
    // whichever original it is given.
    if (original.size() != original_length || compact_checksum(original) != original_sum) {
        r.verdict = compact_outcome::wrong_original;
        return r;
    }
    // make cannot be null here: without it, versions above 1 were turned away as newer.
    const std::string source =
        version >= 2 ? make(original, static_cast<unsigned>(kind), maps) : original;
    std::string out;
    for (std::uint64_t j = 0; j < block_count; ++j) {
        std::string raw[5];
        std::uint64_t start = j * block_size;
        // The last block may be short: of 10000 bytes, the third block starts at 8192 and makes
        // 1808. The verdict is still invalid while the loop runs.
        std::uint64_t bytes = std::min<std::uint64_t>(block_size, modified_length - start);
        if (!unpack(blocks[j].e, blocks[j].stored, raw) ||
            !run_block(raw, source, start, bytes, &out)) {
            return r;
        }
    }
    if (compact_checksum(out) != modified_sum) {
        r.verdict = compact_outcome::wrong_result;
        return r;
    }
    r.verdict = compact_outcome::rebuilt;
    r.output = out;
    return r;
}

} // namespace reference

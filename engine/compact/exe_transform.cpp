#include "compact/exe_transform.h"

#include "compact/exe_elf.h"
#include "compact/exe_x86.h"
#include "compact/format.h"
#include "core/tasks.h"

#include <algorithm>
#include <atomic>

namespace varn::compact {

namespace {

// The code is decoded on several threads in pieces of this many bytes.
constexpr std::size_t piece = std::size_t{1} << 20;

void put_number(std::vector<unsigned char> *out, std::uint64_t v) {
    while (v >= 0x80) {
        out->push_back(static_cast<unsigned char>(v | 0x80));
        v >>= 7;
    }
    out->push_back(static_cast<unsigned char>(v));
}

bool get_number(const unsigned char *p, std::size_t n, std::size_t *at, std::uint64_t *v) {
    std::uint64_t value = 0;
    for (unsigned k = 0; k < 10; ++k) {
        if (*at >= n) {
            return false;
        }
        unsigned b = p[(*at)++];
        if (k == 9 && b > 1) {
            return false;
        }
        value |= std::uint64_t{b & 0x7F} << (7 * k);
        if (!(b & 0x80)) {
            *v = value;
            return true;
        }
    }
    return false;
}

// The encodings of the unwinding tables' pointers this reads: a 4-byte signed distance from
// the field itself, or from the start of `.eh_frame_hdr`; a 4-byte count.
constexpr unsigned char pcrel_sdata4 = 0x1B, datarel_sdata4 = 0x3B, udata4 = 0x03;

// Reads a LEB128 number of the table at p[*at, end); false when it runs out.
bool skip_leb(const unsigned char *p, std::uint64_t end, std::uint64_t *at) {
    for (unsigned k = 0; k < 10 && *at < end; ++k) {
        if (!(p[(*at)++] & 0x80)) {
            return true;
        }
    }
    return false;
}

// The size of a pointer of encoding `e`, 0 for one this does not know.
unsigned pointer_size(unsigned e) {
    switch (e & 0x0F) {
    case 0x00:
    case 0x04:
    case 0x0C:
        return 8;
    case 0x02:
    case 0x0A:
        return 2;
    case 0x03:
    case 0x0B:
        return 4;
    default:
        return 0;
    }
}

// The encoding of the start addresses of the frame descriptions that use the common entry
// whose augmentation begins at p[at] (record end `end`), or 0xFF when it cannot be read.
unsigned description_encoding(const unsigned char *p, std::uint64_t at, std::uint64_t end,
                              unsigned version) {
    std::uint64_t augmentation = at;
    while (at < end && p[at] != 0) {
        ++at;
    }
    if (at >= end) {
        return 0xFF;
    }
    std::uint64_t augmentation_end = at++;
    if (!skip_leb(p, end, &at) || !skip_leb(p, end, &at)) {
        return 0xFF;
    }
    if (version == 1) {
        ++at;
    } else if (!skip_leb(p, end, &at)) {
        return 0xFF;
    }
    if (augmentation == augmentation_end || p[augmentation] != 'z') {
        return 0; // no 'R': absolute pointers
    }
    if (!skip_leb(p, end, &at)) {
        return 0xFF;
    }
    for (std::uint64_t k = augmentation + 1; k < augmentation_end; ++k) {
        if (at >= end) {
            return 0xFF;
        }
        switch (p[k]) {
        case 'R':
            return p[at];
        case 'L':
            ++at;
            break;
        case 'P': {
            unsigned size = pointer_size(p[at++]);
            if (size == 0) {
                return 0xFF;
            }
            at += size;
            break;
        }
        case 'S':
        case 'B':
            break;
        default:
            return 0xFF;
        }
    }
    return 0;
}

} // namespace

void unwind_fields(const elf_image &image, const unsigned char *d,
                   void (*found)(void *context, std::uint64_t at, std::uint64_t base),
                   void *context) {
    for (const elf_section &s : image.data) {
        const unsigned char *p = d + s.offset;
        const std::uint64_t n = s.file_size;
        if (s.name == ".eh_frame") {
            std::vector<std::pair<std::uint64_t, unsigned>> entries; // common entry, encoding
            std::uint64_t at = 0;
            while (n - at >= 8) {
                std::uint32_t length = load32(p + at);
                if (length == 0 || length == 0xFFFFFFFFu || n - at - 4 < length || length < 4) {
                    break;
                }
                std::uint64_t end = at + 4 + length;
                std::uint32_t id = load32(p + at + 4);
                if (id == 0) {
                    unsigned e =
                        end - at > 9 ? description_encoding(p, at + 9, end, p[at + 8]) : 0xFFu;
                    entries.emplace_back(at, e);
                } else if (id <= at + 4 && end - at >= 12) {
                    std::uint64_t entry = at + 4 - id;
                    auto it = std::lower_bound(entries.begin(), entries.end(), entry,
                                               [](const std::pair<std::uint64_t, unsigned> &x,
                                                  std::uint64_t y) { return x.first < y; });
                    if (it != entries.end() && it->first == entry && it->second == pcrel_sdata4) {
                        found(context, s.offset + at + 8, s.address + at + 8);
                    }
                }
                at = end;
            }
        } else if (s.name == ".eh_frame_hdr" && n >= 12 && p[0] == 1 && p[1] == pcrel_sdata4 &&
                   p[2] == udata4 && p[3] == datarel_sdata4) {
            found(context, s.offset + 4, s.address + 4);
            std::uint64_t count = load32(p + 8);
            for (std::uint64_t k = 0; k < count && (n - 12) / 8 > k; ++k) {
                found(context, s.offset + 12 + 8 * k, s.address);
                found(context, s.offset + 16 + 8 * k, s.address);
            }
        }
    }
}

std::uint64_t map_address(const address_map &map, std::uint64_t a) {
    auto it = std::upper_bound(map.begin(), map.end(), a,
                               [](std::uint64_t x, const address_anchor &s) { return x < s.from; });
    return it == map.begin() ? a : a + static_cast<std::uint64_t>(std::prev(it)->delta);
}

std::vector<unsigned char> encode_address_map(const address_map &map) {
    std::vector<unsigned char> out;
    std::uint64_t at = 0;
    std::uint64_t delta = 0;
    for (const address_anchor &s : map) {
        put_number(&out, s.from - at);
        put_number(&out,
                   zigzag(static_cast<std::int64_t>(static_cast<std::uint64_t>(s.delta) - delta)));
        at = s.from;
        delta = static_cast<std::uint64_t>(s.delta);
    }
    return out;
}

bool decode_address_map(const unsigned char *p, std::size_t n, address_map *map) {
    map->clear();
    std::uint64_t at = 0;
    std::uint64_t delta = 0;
    std::size_t read = 0;
    while (read < n) {
        std::uint64_t gap = 0, change = 0;
        if (!get_number(p, n, &read, &gap) || !get_number(p, n, &read, &change) ||
            (gap == 0 && !map->empty()) || gap > UINT64_MAX - at) {
            return false;
        }
        at += gap;
        delta += static_cast<std::uint64_t>(unzigzag(change));
        map->push_back({at, static_cast<std::int64_t>(delta)});
    }
    return true;
}

std::vector<std::size_t> x86_piece_starts(const unsigned char *code, std::size_t n,
                                          std::size_t piece, unsigned threads) {
    // Decoding is defined from the code's start; a piece decoded from its own start soon
    // falls into step with that (an instruction is at most 15 bytes), so each piece's true
    // start is found by running both decodings from where the previous piece's true one left
    // it until they meet, and where they meet the piece's own run gives where it ends.
    const std::size_t pieces = threads > 1 ? (n + piece - 1) / piece : 1;
    std::vector<std::size_t> ends(pieces), starts(pieces + 1, 0);
    auto piece_end = [&](std::size_t k) { return k + 1 < pieces ? (k + 1) * piece : n; };
    if (pieces > 1) {
        run_tasks(pieces, threads, nullptr, [&](std::size_t k, unsigned) {
            ends[k] = x86_references_range(code, n, k * piece, piece_end(k),
                                           [](std::size_t, std::size_t, std::size_t) {});
            return true;
        });
        for (std::size_t k = 0; k < pieces; ++k) {
            std::size_t own = k * piece, from = starts[k], e = piece_end(k);
            for (;;) {
                if (from >= e) {
                    starts[k + 1] = from;
                    break;
                }
                if (own == from) {
                    starts[k + 1] = ends[k];
                    break;
                }
                if (own < from) {
                    own = x86_step(code, n, own);
                } else {
                    from = x86_step(code, n, from);
                }
            }
        }
    }
    return starts;
}

std::uint64_t rewrite_references(const unsigned char *original, std::uint64_t length,
                                 const address_map &map, unsigned char *copy, unsigned threads) {
    elf_image image;
    if (map.empty() || !read_elf_x86_64(original, length, &image)) {
        return 0;
    }
    std::atomic<std::uint64_t> rewritten{0};
    auto first_after = [&](std::uint64_t a) {
        return static_cast<std::size_t>(
            std::upper_bound(map.begin(), map.end(), a,
                             [](std::uint64_t x, const address_anchor &s) { return x < s.from; }) -
            map.begin());
    };
    for (const elf_section &s : image.code) {
        const unsigned char *code = original + s.offset;
        const std::size_t n = s.file_size;
        const std::vector<std::size_t> starts = x86_piece_starts(code, n, piece, threads);
        const std::size_t pieces = starts.size() - 1;
        auto piece_end = [&](std::size_t k) { return k + 1 < pieces ? (k + 1) * piece : n; };
        run_tasks(pieces, threads, nullptr, [&](std::size_t k, unsigned) {
            // The instructions' ends rise through a piece: their anchor is followed, not
            // searched. `site` is the first anchor above the last one's place.
            std::size_t site = first_after(s.address + starts[k]);
            std::uint64_t count = 0;
            x86_references_range(
                code, n, starts[k], piece_end(k),
                [&](std::size_t, std::size_t field, std::size_t end) {
                    std::uint64_t next = s.address + end;
                    auto displacement = static_cast<std::int32_t>(load32(code + field));
                    std::uint64_t target =
                        next + static_cast<std::uint64_t>(std::int64_t{displacement});
                    // The instruction moves with its last byte.
                    std::uint64_t last = next - 1;
                    while (site < map.size() && map[site].from <= last) {
                        ++site;
                    }
                    std::uint64_t from =
                        site == 0 ? last : last + static_cast<std::uint64_t>(map[site - 1].delta);
                    auto value = static_cast<std::int64_t>(map_address(map, target) - (from + 1));
                    if (value < INT32_MIN || value > INT32_MAX || value == displacement) {
                        return;
                    }
                    store32(copy + s.offset + field, static_cast<std::uint32_t>(value));
                    ++count;
                });
            rewritten += count;
            return true;
        });
    }
    std::uint64_t in_data = 0;
    struct unwinding {
        const unsigned char *original;
        unsigned char *copy;
        const address_map *map;
        std::uint64_t *count;
    } u{original, copy, &map, &in_data};
    unwind_fields(
        image, original,
        [](void *context, std::uint64_t at, std::uint64_t base) {
            auto &w = *static_cast<unwinding *>(context);
            auto value = static_cast<std::int32_t>(load32(w.original + at));
            std::uint64_t target = base + static_cast<std::uint64_t>(std::int64_t{value});
            auto moved =
                static_cast<std::int64_t>(map_address(*w.map, target) - map_address(*w.map, base));
            if (moved >= INT32_MIN && moved <= INT32_MAX && moved != value) {
                store32(w.copy + at, static_cast<std::uint32_t>(moved));
                ++*w.count;
            }
        },
        &u);
    data_addresses(image, original, [&](std::uint64_t at) {
        std::uint64_t v = load64(original + at);
        std::uint64_t m = map_address(map, v);
        if (m != v) {
            store64(copy + at, m);
            ++in_data;
        }
    });
    return rewritten + in_data;
}

} // namespace varn::compact

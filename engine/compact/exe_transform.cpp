#include "compact/exe_transform.h"

#include "compact/exe_elf.h"
#include "compact/exe_x86.h"
#include "compact/format.h"

#include <algorithm>

namespace varn::compact {

namespace {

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

} // namespace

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

std::uint64_t rewrite_references(const unsigned char *original, std::uint64_t length,
                                 const address_map &map, unsigned char *copy) {
    elf_image image;
    if (map.empty() || !read_elf_x86_64(original, length, &image)) {
        return 0;
    }
    std::uint64_t rewritten = 0;
    auto first_after = [&](std::uint64_t a) {
        return static_cast<std::size_t>(
            std::upper_bound(map.begin(), map.end(), a,
                             [](std::uint64_t x, const address_anchor &s) { return x < s.from; }) -
            map.begin());
    };
    for (const elf_section &s : image.code) {
        // The instructions' ends rise through a section: their anchor is followed, not
        // searched. `site` is the first anchor above the last one's place.
        std::size_t site = first_after(s.address);
        const unsigned char *code = original + s.offset;
        x86_references(code, s.file_size, [&](std::size_t, std::size_t field, std::size_t end) {
            std::uint64_t next = s.address + end;
            std::int32_t displacement = static_cast<std::int32_t>(get32(code + field));
            std::uint64_t target = next + static_cast<std::uint64_t>(std::int64_t{displacement});
            // The instruction moves with its last byte.
            std::uint64_t last = next - 1;
            while (site < map.size() && map[site].from <= last) {
                ++site;
            }
            std::uint64_t from =
                site == 0 ? last : last + static_cast<std::uint64_t>(map[site - 1].delta);
            std::uint64_t moved = map_address(map, target) - (from + 1);
            auto value = static_cast<std::int64_t>(moved);
            if (value < INT32_MIN || value > INT32_MAX || value == displacement) {
                return;
            }
            put32(copy + s.offset + field, static_cast<std::uint32_t>(value));
            ++rewritten;
        });
    }
    data_addresses(image, original, [&](std::uint64_t at) {
        std::uint64_t v = get64(original + at);
        std::uint64_t m = map_address(map, v);
        if (m != v) {
            put64(copy + at, m);
            ++rewritten;
        }
    });
    return rewritten;
}

} // namespace varn::compact

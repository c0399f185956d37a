/*
 * Builds a copy of an x86-64 ELF original in which code references, data addresses and unwinding
 * distances hold the values they would have had if addresses had moved as a map says.
 * rewrite_references makes the whole copy in one run. reference_rewriter makes it by ranges:
 * prepare cuts the code into pieces, decode_ahead decodes them on whichever threads call it,
 * follow joins them in file order under lock_, and rewrite waits for the pieces its range needs.
 * Both take field values from the original and write to the copy, so no rewritten value feeds
 * another. Prepare comes before the other calls, release after the last range.
 */
#include "compact/exe_transform.h"

#include "compact/exe_elf.h"
#include "compact/exe_x86.h"
#include "compact/format.h"
#include "core/tasks.h"
#include "core/threads.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

namespace varn::compact {

namespace {

// The code is decoded on several threads in pieces of this many bytes.
constexpr std::size_t piece = std::size_t{1} << 20;

// The encodings of the unwinding tables' pointers this reads: a 4-byte signed distance from
// the field itself, or from the start of `.eh_frame_hdr`; a 4-byte count.
constexpr unsigned char pcrel_sdata4 = 0x1B, datarel_sdata4 = 0x3B, udata4 = 0x03;

// Reads a LEB128 number of the table at p[*at, end); false when it runs out.
bool skip_leb(const unsigned char *p, std::uint64_t end, std::uint64_t *at) {
    // Ten bytes of 7 bits are the most a 64-bit number takes. *at has moved even on failure, so
    // the callers give up their record at once.
    for (unsigned k = 0; k < 10 && *at < end; ++k) {
        if (!(p[(*at)++] & 0x80)) {
            return true;
        }
    }
    return false;
}

// The size of a pointer of encoding `e`, 0 for one this does not know.
unsigned pointer_size(unsigned e) {
    // The low four bits give the format; the high ones say what the value is relative to, which
    // leaves its size alone. 0x1B has the format 0x0B, so 4 bytes. The LEB128 formats have no
    // fixed size and end in the default.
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
    // The fields are walked in the order they are stored: the augmentation string and its zero,
    // the two alignment factors, the return address register, then the augmentation data with its
    // length. None sits at a fixed offset, so reaching the encoding means skipping what comes
    // before it.
    std::uint64_t augmentation = at;
    while (at < end && p[at] != 0) {
        ++at;
    }
    if (at >= end) {
        return 0xFF;
    }
    std::uint64_t augmentation_end = at++;
    // The code and the data alignment factor. The second is signed, but signed and unsigned LEB128
    // end in the same way, so one skip serves both.
    if (!skip_leb(p, end, &at) || !skip_leb(p, end, &at)) {
        return 0xFF;
    }
    // Version 1 stores the return address register as a single byte, later versions as a LEB128
    // number.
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
    // The data follow in the order of the letters, so what belongs to the letters before 'R' has
    // to be stepped over. For "zPLR" with a 4-byte personality pointer that is 1 + 4 bytes for 'P'
    // and 1 for 'L', and the seventh byte is the encoding.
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
            // This may carry `at` past the record's end; the test at the top of the loop catches
            // that before another byte is read.
            at += size;
            break;
        }
        case 'S':
        case 'B':
            break;
        // The length of an unknown letter's data is unknown too, so nothing behind it can be
        // found.
        default:
            return 0xFF;
        }
    }
    return 0;
}

} // namespace

void put_parameter_number(std::vector<unsigned char> *out, std::uint64_t v) {
    // Low seven bits first, the top bit set on all bytes but the last: 300 (0x12C) becomes 0xAC,
    // 0x02. Zero still takes one byte.
    while (v >= 0x80) {
        out->push_back(static_cast<unsigned char>(v | 0x80));
        v >>= 7;
    }
    out->push_back(static_cast<unsigned char>(v));
}

bool get_parameter_number(const unsigned char *p, std::size_t n, std::size_t *at,
                          std::uint64_t *v) {
    std::uint64_t value = 0;
    for (unsigned k = 0; k < 10; ++k) {
        if (*at >= n) {
            return false;
        }
        unsigned b = p[(*at)++];
        // The tenth byte is shifted by 63, so just its lowest bit fits into 64. The test also
        // refuses a tenth byte that asks for an eleventh.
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

void unwind_fields(const elf_image &image, const unsigned char *d,
                   void (*found)(void *context, std::uint64_t at, std::uint64_t base),
                   void *context) {
    for (const elf_section &s : image.data) {
        const unsigned char *p = d + s.offset;
        const std::uint64_t n = s.file_size;
        if (s.name == ".eh_frame") {
            // Filled as the walk moves forward, so it is sorted by offset and can be searched by
            // halves without a sort.
            std::vector<std::pair<std::uint64_t, unsigned>> entries; // common entry, encoding
            std::uint64_t at = 0;
            while (n - at >= 8) {
                std::uint32_t length = load32(p + at);
                // A zero length ends the table, and all ones announce a 64-bit length, which is
                // not read here. The other tests keep the record inside the section and large
                // enough for its id; n - at - 4 cannot wrap because at least 8 bytes are left.
                if (length == 0 || length == 0xFFFFFFFFu || n - at - 4 < length || length < 4) {
                    break;
                }
                std::uint64_t end = at + 4 + length;
                std::uint32_t id = load32(p + at + 4);
                if (id == 0) {
                    // The version is the byte at 8 and the augmentation starts at 9, so a record
                    // of 9 bytes or fewer has none to read. An unreadable entry is still listed,
                    // with 0xFF, and its descriptions are then passed over.
                    unsigned e =
                        end - at > 9 ? description_encoding(p, at + 9, end, p[at + 8]) : 0xFFu;
                    entries.emplace_back(at, e);
                } else if (id <= at + 4 && end - at >= 12) {
                    // The id is the distance back from the id field itself: a description at 24
                    // with id 28 belongs to the common entry at 24 + 4 - 28 = 0. The test before
                    // keeps this from going below zero.
                    std::uint64_t entry = at + 4 - id;
                    auto it = std::lower_bound(entries.begin(), entries.end(), entry,
                                               [](const std::pair<std::uint64_t, unsigned> &x,
                                                  std::uint64_t y) { return x.first < y; });
                    if (it != entries.end() && it->first == entry && it->second == pcrel_sdata4) {
                        // The start address lies behind the length and the id, and counts from its
                        // own address, so the base is the field's address.
                        found(context, s.offset + at + 8, s.address + at + 8);
                    }
                }
                at = end;
            }
        } else if (s.name == ".eh_frame_hdr" && n >= 12 && p[0] == 1 && p[1] == pcrel_sdata4 &&
                   p[2] == udata4 && p[3] == datarel_sdata4) {
            found(context, s.offset + 4, s.address + 4);
            std::uint64_t count = load32(p + 8);
            // The stated count is capped by the 8-byte entries that fit behind the 12-byte header,
            // so a wrong count cannot lead out of the section.
            for (std::uint64_t k = 0; k < count && (n - 12) / 8 > k; ++k) {
                // Both halves of an entry, the function's start and the place of its description,
                // are distances from the start of this section, not from the field.
                found(context, s.offset + 12 + 8 * k, s.address);
                found(context, s.offset + 16 + 8 * k, s.address);
            }
        }
    }
}

std::uint64_t map_address(const address_map &map, std::uint64_t a) {
    // The search gives the first anchor above a, so the one before it governs a, an anchor at a
    // itself included. With anchors {0x1000, +0x10} and {0x2000, -0x20}, 0x1FFF goes to 0x200F and
    // 0x2000 to 0x1FE0. A negative delta works through unsigned wrap-around.
    auto it = std::upper_bound(map.begin(), map.end(), a,
                               [](std::uint64_t x, const address_anchor &s) { return x < s.from; });
    return it == map.begin() ? a : a + static_cast<std::uint64_t>(std::prev(it)->delta);
}

namespace {

// The first anchor of the map above address a.
std::size_t first_anchor_after(const address_map &map, std::uint64_t a) {
    return static_cast<std::size_t>(
        std::upper_bound(map.begin(), map.end(), a,
                         [](std::uint64_t x, const address_anchor &s) { return x < s.from; }) -
        map.begin());
}

} // namespace

// Relies on the anchors rising, since a gap is an unsigned difference. Anchors {4096, +16} and
// {4224, +8} give the numbers 4096, 32, 128, 15: gaps of 4096 and 128, and changes of +16 and -8
// in zigzag form.
std::vector<unsigned char> encode_address_map(const address_map &map) {
    std::vector<unsigned char> out;
    std::uint64_t at = 0;
    std::uint64_t delta = 0;
    for (const address_anchor &s : map) {
        put_parameter_number(&out, s.from - at);
        // The change is taken in unsigned arithmetic because the difference of two signed deltas
        // could overflow, which is undefined. decode_address_map adds it back with the same
        // wrap-around.
        put_parameter_number(
            &out, zigzag(static_cast<std::int64_t>(static_cast<std::uint64_t>(s.delta) - delta)));
        at = s.from;
        delta = static_cast<std::uint64_t>(s.delta);
    }
    return out;
}

// No bytes at all are a valid, empty map. On failure the anchors read so far stay in *map, so the
// caller must not use it then.
bool decode_address_map(const unsigned char *p, std::size_t n, address_map *map) {
    map->clear();
    std::uint64_t at = 0;
    std::uint64_t delta = 0;
    std::size_t read = 0;
    while (read < n) {
        std::uint64_t gap = 0, change = 0;
        // A gap of 0 is allowed for the first anchor alone, which may sit at address 0; later it
        // would put two anchors at one address. The last test is written as a subtraction so that
        // it cannot overflow itself.
        if (!get_parameter_number(p, n, &read, &gap) ||
            !get_parameter_number(p, n, &read, &change) || (gap == 0 && !map->empty()) ||
            gap > UINT64_MAX - at) {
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
    // There is one start more than there are pieces, so callers take size() - 1 as the number of
    // pieces. The extra one receives where the last piece's decoding ends when there are several
    // pieces.
    std::vector<std::size_t> ends(pieces), starts(pieces + 1, 0);
    auto piece_end = [&](std::size_t k) { return k + 1 < pieces ? (k + 1) * piece : n; };
    if (pieces > 1) {
        // This pass can run side by side because each piece begins at its nominal start, right or
        // not. The references are ignored; just the place where each run ends is kept.
        run_tasks(pieces, threads, nullptr, [&](std::size_t k, unsigned) {
            ends[k] = x86_references_range(code, n, k * piece, piece_end(k),
                                           [](std::size_t, std::size_t, std::size_t) {});
            return true;
        });
        for (std::size_t k = 0; k < pieces; ++k) {
            std::size_t own = k * piece, from = starts[k], e = piece_end(k);
            for (;;) {
                // The true decoding left the piece without meeting the piece's own run, so ends[k]
                // says nothing about it and its own position is the next start.
                if (from >= e) {
                    starts[k + 1] = from;
                    break;
                }
                // From a common instruction start both runs are the same, so the end found in the
                // first pass holds and the rest of the piece is not decoded again.
                if (own == from) {
                    starts[k + 1] = ends[k];
                    break;
                }
                // The run that is behind takes the step, so neither can pass a place where they
                // would meet.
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
    // Tasks add to this from several threads; each counts in a local variable and adds once at its
    // end.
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
        // The tasks need no lock for the copy: an instruction belongs to the one piece it starts
        // in, as the next piece's start is where this one's decoding left off.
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
                    // An anchor exactly at `next` governs the following instruction, not this one.
                    // So the last byte is moved and 1 added back below; moving `next` itself would
                    // take the wrong delta at such a border.
                    std::uint64_t from =
                        site == 0 ? last : last + static_cast<std::uint64_t>(map[site - 1].delta);
                    // A 5-byte call at 0x1000 with displacement 0xFFB has its end at 0x1005 and
                    // its target at 0x2000. With the single anchor {0x1800, +0x20} the call stays
                    // and the target goes to 0x2020, so the field becomes 0x2020 - 0x1005 =
                    // 0x101B.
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
    // unwind_fields takes a plain function pointer, which a lambda with captures cannot become, so
    // what the callback needs travels through `context`.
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
            // Both ends are moved. Where they move by the same delta the distance is unchanged and
            // the field is neither written nor counted.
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

// Call it once on an object, before other threads use it: the shift and the list of pieces are
// built up from their initial state, not reset. Where the map is empty or the file is not read as
// ELF, active_ stays false and rewrite() copies plainly.
void reference_rewriter::prepare(const unsigned char *original, std::uint64_t length,
                                 const address_map &map,
                                 std::function<void(std::uint64_t, std::uint64_t)> done,
                                 std::uint64_t keep) {
    original_ = original;
    keep_ = keep;
    length_ = length;
    map_ = &map;
    done_ = std::move(done);
    active_ = !map.empty() && read_elf_x86_64(original, length, &image_);
    if (!active_) {
        return;
    }
    index_base_ = map.front().from;
    const std::uint64_t span = map.back().from - index_base_;
    // Takes the smallest shift that leaves fewer than two buckets for each anchor. For 100 anchors
    // over a span of 0x100000, a shift of 12 gives 256, too many, and 13 gives 128. A single
    // anchor has a span of 0 and gets one bucket.
    while ((span >> index_shift_) >= 2 * map.size()) {
        ++index_shift_;
    }
    // The last bucket holds the last anchor, and stands for every address behind it too.
    const std::uint64_t buckets = (span >> index_shift_) + 1;
    index_.resize(buckets + 1);
    for (std::size_t k = 0, j = 0; k < buckets; ++k) {
        std::uint64_t start = index_base_ + (std::uint64_t{k} << index_shift_);
        // j is carried from bucket to bucket, so the map is passed over once. Bucket 0 starts at
        // the first anchor, which is therefore already counted: every index_ entry is at least 1,
        // and mapped() relies on that to step back one anchor.
        while (j < map.size() && map[j].from <= start) {
            ++j;
        }
        index_[k] = j;
    }
    // A closing entry, so that the last bucket has an upper bound like the others.
    index_[buckets] = map.size();
    code_.resize(image_.code.size());
    for (std::size_t j = 0; j < image_.code.size(); ++j) {
        const elf_section &s = image_.code[j];
        code_marks &c = code_[j];
        // The distance from the section's start to its first mark. With a chunk of 4096 and a lead
        // of 64, a section at file offset 4160 gets 8064 % 4096 = 3968, and 4160 + 3968 = 8128
        // lies 64 before 8192. A result of 0 is made a whole chunk, or marks 0 and 1 would
        // coincide.
        std::uint64_t to_mark = (chunk - lead % chunk + chunk - s.offset % chunk) % chunk;
        c.phase = to_mark == 0 ? chunk : to_mark;
        c.first = section_.size();
        c.count = 1;
        while (c.mark(c.count) < s.file_size) {
            ++c.count;
        }
        // An empty section still gets one piece, so `first` and `count` hold for every section and
        // piece numbers run on without gaps.
        section_.insert(section_.end(), c.count, j);
    }
    ends_.assign(section_.size(), 0);
    found_.resize(section_.size());
    decoded_.assign(section_.size(), 0);
    starts_.assign(section_.size(), 0);
    meets_.assign(section_.size(), unmet);
}

void reference_rewriter::find_unwind_fields() {
    int state = unwind_unfound;
    // One caller wins the exchange and does the work. For the others a failed exchange puts the
    // current state into `state`: they wait while the fields are being found and return at once
    // when that is done.
    if (!unwind_state_.compare_exchange_strong(state, unwind_finding)) {
        if (state == unwind_finding) {
            std::unique_lock<std::mutex> lock(lock_);
            more_known_.wait(lock, [&] { return unwind_state_.load() == unwind_found; });
        }
        return;
    }
    try {
        unwind_fields(
            image_, original_,
            [](void *context, std::uint64_t at, std::uint64_t base) {
                auto &w = *static_cast<reference_rewriter *>(context);
                auto value = static_cast<std::int32_t>(load32(w.original_ + at));
                std::uint64_t target = base + static_cast<std::uint64_t>(std::int64_t{value});
                auto moved = static_cast<std::int64_t>(w.mapped(target) - w.mapped(base));
                if (moved >= INT32_MIN && moved <= INT32_MAX && moved != value) {
                    w.unwind_.push_back({at, static_cast<std::uint32_t>(moved)});
                }
            },
            this);
    } catch (const std::bad_alloc &) {
        // Without them the copy would be wrong: the run fails for want of memory instead.
        std::vector<unwind_rewrite>().swap(unwind_);
        // The state still becomes unwind_found below, so that waiting threads wake up; they learn
        // of the failure through out_of_memory().
        out_of_memory_.store(true);
    }
    // The tables are visited in the order of the sections, which need not be that of their
    // offsets, while rewrite() searches by offset. A stable sort keeps two entries for one offset
    // in the order found, so the later one wins as it does in rewrite_references.
    std::stable_sort(unwind_.begin(), unwind_.end(),
                     [](const unwind_rewrite &a, const unwind_rewrite &b) { return a.at < b.at; });
    {
        // Stored under the lock so that a thread that has just tested the state but does not sleep
        // yet cannot miss the wake-up.
        std::lock_guard<std::mutex> guard(lock_);
        unwind_state_.store(unwind_found);
    }
    more_known_.notify_all();
}

std::uint64_t reference_rewriter::mapped(std::uint64_t a) const {
    const address_map &map = *map_;
    if (a < index_base_) {
        return a;
    }
    // An address behind the last anchor would give a bucket that does not exist; it falls into the
    // last one, whose anchor governs everything after it.
    std::uint64_t k = std::min<std::uint64_t>((a - index_base_) >> index_shift_, index_.size() - 2);
    // The first anchor above a lies between the two index entries. If none in that range is above
    // a, the search returns the range's end, which is then the right answer.
    auto it = std::upper_bound(map.begin() + static_cast<std::ptrdiff_t>(index_[k]),
                               map.begin() + static_cast<std::ptrdiff_t>(index_[k + 1]), a,
                               [](std::uint64_t x, const address_anchor &s) { return x < s.from; });
    return a + static_cast<std::uint64_t>(std::prev(it)->delta);
}

bool reference_rewriter::moved_value(std::uint64_t end, std::int32_t displacement,
                                     std::size_t *site, std::uint32_t *value) const {
    // Does the arithmetic of rewrite_references for one reference, so the two must be changed
    // together. The caller must start *site no further than the first anchor above the
    // instruction's last byte, for it moves forward only. *value is left alone when the result is
    // false.
    const address_map &map = *map_;
    std::uint64_t last = end - 1;
    while (*site < map.size() && map[*site].from <= last) {
        ++*site;
    }
    std::uint64_t target = end + static_cast<std::uint64_t>(std::int64_t{displacement});
    std::uint64_t from =
        *site == 0 ? last : last + static_cast<std::uint64_t>(map[*site - 1].delta);
    auto moved = static_cast<std::int64_t>(mapped(target) - (from + 1));
    if (moved < INT32_MIN || moved > INT32_MAX || moved == displacement) {
        return false;
    }
    *value = static_cast<std::uint32_t>(moved);
    return true;
}

bool reference_rewriter::decode_ahead() {
    // The tables come before any code. This load is just a hint, as the exchange in
    // find_unwind_fields decides who works; true here may also mean that this thread waited for
    // another.
    if (unwind_state_.load(std::memory_order_relaxed) == unwind_unfound) {
        find_unwind_fields();
        return true;
    }
    std::size_t g = next_.load(std::memory_order_relaxed);
    // Compare and exchange, not a plain increment, keeps next_ from growing past the number of
    // pieces however often this is called. Relaxed order is enough to hand out numbers, since the
    // results are published under lock_.
    do {
        if (g >= section_.size()) {
            return false;
        }
    } while (!next_.compare_exchange_weak(g, g + 1, std::memory_order_relaxed));
    const code_marks &c = code_[section_[g]];
    const elf_section &s = image_.code[section_[g]];
    std::size_t i = g - c.first;
    const std::uint64_t mark = c.mark(i);
    std::uint64_t to = std::min(c.mark(i + 1), s.file_size);
    const unsigned char *code = original_ + s.offset;
    // A reference's instruction is at least 5 bytes (E8 and its displacement), and those of
    // one piece start at distinct places within its chunk: `here` does not fill up, and a
    // piece whose fields did not fit would be decoded again wherever it is needed.
    static constexpr std::size_t most = chunk / 5 + 1;
    // Room for 4096 / 5 + 1 = 820 fields on the stack, so that a piece asks for memory once, for
    // just the fields it has.
    changed_field here[most];
    std::size_t count = 0;
    bool fits = true;
    std::size_t site = first_anchor_after(*map_, s.address + mark);
    ends_[g] = x86_references_range(
        code, s.file_size, mark, to, [&](std::size_t start, std::size_t field, std::size_t end) {
            std::uint32_t value = 0;
            if (moved_value(s.address + end, static_cast<std::int32_t>(load32(code + field)), &site,
                            &value)) {
                if (count == most) {
                    fits = false;
                    return;
                }
                changed_field &f = here[count++];
                // An instruction that starts 0x123 behind the mark with its field 3 bytes in gives
                // 0x1233. The start fits 12 bits because a piece is never longer than a chunk.
                f.at = static_cast<std::uint16_t>((start - mark) << 4 | (field - start));
                store32(f.value, value);
            }
        });
    unsigned char state = unrecorded;
    const std::uint64_t bytes = count * sizeof(changed_field);
    try {
        // The bytes are added first and tested after, so threads that arrive together cannot
        // jointly pass keep_. A refused piece's bytes stay counted, so once the limit is passed
        // later pieces are refused as well.
        if (fits && kept_.fetch_add(bytes, std::memory_order_relaxed) + bytes <= keep_) {
            found_[g].assign(here, here + count);
            state = recorded;
        }
    } catch (const std::bad_alloc &) {
        // Slower, but the same bytes.
    }
    {
        // Setting decoded_ under the lock also publishes ends_ and found_ of this piece to
        // whichever thread runs follow() next.
        std::lock_guard<std::mutex> guard(lock_);
        decoded_[g] = state;
        follow();
        std::size_t known = known_.load(std::memory_order_relaxed);
        // Reports up to the mark where the last known piece begins, not to that piece's end. As
        // done_ runs with lock_ held, its calls come one at a time with adjoining ranges, and it
        // must not call back into anything that takes the lock.
        if (done_ && known > 0) {
            const code_marks &m = code_[section_[known - 1]];
            std::uint64_t passed =
                image_.code[section_[known - 1]].offset + m.mark(known - 1 - m.first);
            if (passed >= done_to_ + done_every) {
                done_(done_to_, passed);
                done_to_ = passed;
            }
        }
    }
    more_known_.notify_all();
    return true;
}

void reference_rewriter::follow() {
    // From piece g's start, its own decoding and the true one are stepped until they meet
    // (from there on they are one) or the true one passes the piece's end; where the true one
    // leaves the piece is the next piece's start.
    for (std::size_t g = known_.load(std::memory_order_relaxed); g < section_.size(); ++g) {
        // Pieces may finish out of order, and the first gap stops the walk. The thread that fills
        // the gap carries on here through all pieces decoded behind it.
        if (!decoded_[g]) {
            return;
        }
        const code_marks &c = code_[section_[g]];
        const elf_section &s = image_.code[section_[g]];
        const unsigned char *code = original_ + s.offset;
        std::size_t i = g - c.first;
        // A section's first piece has both at 0 and meets at once. Elsewhere, with a mark at 4032
        // and the true decoding entering at 4035, own starts of 4032, 4034, 4038 and true ones of
        // 4035, 4038 meet at 4038.
        std::uint64_t own = c.mark(i), from = starts_[g];
        const std::uint64_t e = std::min(c.mark(i + 1), s.file_size);
        std::uint64_t meet = unmet, next = 0;
        for (;;) {
            if (from >= e) {
                next = from;
                break;
            }
            if (own == from) {
                meet = own;
                next = ends_[g];
                break;
            }
            if (own < from) {
                own = x86_step(code, s.file_size, own);
            } else {
                from = x86_step(code, s.file_size, from);
            }
        }
        // A piece without kept fields counts as never meeting, which makes rewrite() decode it in
        // full. Its `next` is still right, so the pieces behind it are not affected.
        meets_[g] = decoded_[g] == recorded ? meet : unmet;
        // The last piece of a section passes nothing on: the next section is decoded from its own
        // start, which starts_ already holds as 0.
        if (i + 1 < c.count) {
            starts_[g + 1] = next;
        }
        // The release pairs with the acquire in wait_for(): a thread that sees the new count also
        // sees starts_, meets_ and found_ below it, and reads them without the lock.
        known_.store(g + 1, std::memory_order_release);
    }
}

void reference_rewriter::wait_for(std::size_t piece) {
    // `piece` is a count, so piece - 1 is the last one needed. When no piece is left to take, the
    // missing ones are in other threads' hands, and just then does this thread sleep.
    while (known_.load(std::memory_order_acquire) < piece) {
        if (!decode_ahead()) {
            std::unique_lock<std::mutex> lock(lock_);
            more_known_.wait(lock, [&] { return known_.load(std::memory_order_relaxed) >= piece; });
        }
    }
}

void reference_rewriter::release() {
    // Swapping with an empty vector gives the memory back; clear() would keep the capacity.
    std::vector<std::vector<changed_field>>().swap(found_);
    std::vector<std::uint64_t>().swap(ends_);
    std::vector<std::uint64_t>().swap(starts_);
    std::vector<std::uint64_t>().swap(meets_);
    std::vector<unsigned char>().swap(decoded_);
    std::vector<unwind_rewrite>().swap(unwind_);
}

bool reference_rewriter::touches(std::uint64_t from, std::uint64_t to) const {
    if (!active_) {
        return false;
    }
    for (const std::vector<elf_section> *list : {&image_.code, &image_.data}) {
        for (const elf_section &s : *list) {
            // Tests the overlap of two half-open ranges. It looks at sections, not fields, so true
            // does not promise that a byte differs.
            if (s.file_size > 0 && s.offset < to && s.offset + s.file_size > from) {
                return true;
            }
        }
    }
    return false;
}

void reference_rewriter::rewrite(std::uint64_t from, std::uint64_t to, unsigned char *out) {
    // The range is first copied as it is, and the changed fields are then laid over it.
    if (to > from) {
        std::memcpy(out, original_ + from, to - from);
    }
    if (!active_ || to <= from) {
        return;
    }
    const address_map &map = *map_;
    // A field [at, at + width) written where it falls within the range.
    auto put = [&](std::uint64_t at, const unsigned char *value, unsigned width) {
        // Cuts a field at the range's borders: for a range from 100 and a 4-byte field at 98,
        // value[2] and value[3] go to out[0] and out[1]. The rest is written by whoever makes the
        // neighbouring range.
        for (unsigned i = 0; i < width; ++i) {
            if (at + i >= from && at + i < to) {
                out[at + i - from] = value[i];
            }
        }
    };
    // The order of rewrite_references: the code, the unwinding tables, the data.
    for (std::size_t i = 0; i < image_.code.size(); ++i) {
        const elf_section &s = image_.code[i];
        if (s.file_size == 0 || s.offset >= to || s.offset + s.file_size <= from) {
            continue;
        }
        const unsigned char *code = original_ + s.offset;
        std::uint64_t lo = std::max(from, s.offset) - s.offset;
        std::uint64_t hi = std::min(to, s.offset + s.file_size) - s.offset;
        const code_marks &c = code_[i];
        // The pieces from the one that holds lo - margin to the one that holds hi - 1.
        auto piece_of = [&](std::uint64_t at) {
            // The inverse of mark(): with a phase of 3968, offset 3967 is in piece 0, 3968 in
            // piece 1 and 8064 in piece 2.
            return at < c.phase ? 0 : 1 + static_cast<std::size_t>((at - c.phase) / chunk);
        };
        // Near the section's start lo - margin would wrap below zero, so the first piece is taken
        // outright.
        const std::size_t first = c.first + (lo < margin ? 0 : piece_of(lo - margin));
        const std::size_t last = c.first + piece_of(hi - 1);
        wait_for(last + 1);
        std::size_t site = 0;
        auto again = [&](std::size_t, std::size_t field, std::size_t end) {
            std::uint32_t value = 0;
            // References before the range are skipped without moving `site`; the next call of
            // moved_value catches it up.
            if (field + 4 > lo &&
                moved_value(s.address + end, static_cast<std::int32_t>(load32(code + field)), &site,
                            &value)) {
                unsigned char v[4];
                store32(v, value);
                put(s.offset + field, v, 4);
            }
        };
        // The true decoding through each piece: decoded again up to where it meets the piece's
        // own, whose changed fields are then its.
        for (std::size_t g = first; g <= last; ++g) {
            const std::uint64_t start = starts_[g], meet = meets_[g];
            // The true decoding enters this piece at or behind the range's end, and the later
            // pieces further on still.
            if (start >= hi) {
                break;
            }
            const std::uint64_t mark = c.mark(g - c.first);
            const std::uint64_t e = std::min(c.mark(g - c.first + 1), s.file_size);
            // Up to the meeting the piece's own fields may come from false instruction starts, so
            // this stretch is decoded afresh. For a piece that never meets, `unmet` is the largest
            // number and the piece's end or hi is the limit.
            if (start < meet) {
                site = first_anchor_after(map, s.address + start);
                x86_references_range(code, s.file_size, start, std::min({meet, e, hi}), again);
            }
            // Nothing of the piece's own decoding falls within the range. This also skips unmet
            // pieces, whose found_ may be empty; the loop goes on since the next piece can still
            // matter.
            if (meet >= hi) {
                continue;
            }
            for (const changed_field &f : found_[g]) {
                std::uint64_t at = mark + (f.at >> 4);
                if (at >= hi) {
                    break;
                }
                std::uint64_t field = at + (f.at & 15);
                // Entries before the meeting belong to the false stretch and were handled above.
                // The second test drops fields that end before the range.
                if (at >= meet && field + 4 > lo) {
                    put(s.offset + field, f.value, 4);
                }
            }
        }
    }
    // Only a range within the unwinding tables waits for their fields to be found, and only
    // then are they looked at: they may be being found on another thread.
    bool unwinding = false;
    for (const elf_section &s : image_.data) {
        unwinding =
            unwinding || (unwinding_table(s) && s.offset < to && s.offset + s.file_size > from);
    }
    if (unwinding) {
        find_unwind_fields();
        // A 4-byte field that starts up to 3 bytes before the range still reaches into it: for a
        // range from 100 the search begins at 97.
        auto it =
            std::lower_bound(unwind_.begin(), unwind_.end(), from < 4 ? 0 : from - 3,
                             [](const unwind_rewrite &a, std::uint64_t at) { return a.at < at; });
        for (; it != unwind_.end() && it->at < to; ++it) {
            unsigned char v[4];
            store32(v, it->value);
            put(it->at, v, 4);
        }
    }
    auto address = [&](std::uint64_t at) {
        // The whole word is read from the original even if the range holds just part of it, so
        // neighbouring ranges agree on its value.
        std::uint64_t v = load64(original_ + at);
        std::uint64_t m = mapped(v);
        if (m != v) {
            unsigned char w[8];
            store64(w, m);
            put(at, w, 8);
        }
    };
    // data_addresses, for the fields that meet the range.
    for (const elf_section &s : image_.data) {
        if (s.file_size == 0 || s.offset >= to || s.offset + s.file_size <= from) {
            continue;
        }
        std::uint64_t lo = from > s.offset ? from - s.offset : 0;
        if (s.type == section_rela && s.entry_size == 24) {
            // Starts at the entry that holds lo: lo = 50 gives 48. An entry is the place at 0, the
            // type in the low half of the word at 8 and the addend at 16.
            for (std::uint64_t k = lo / 24 * 24; s.file_size - k >= 24 && s.offset + k < to;
                 k += 24) {
                const unsigned char *e = original_ + s.offset + k;
                if (image_.holds(load64(e))) {
                    address(s.offset + k);
                }
                if (static_cast<std::uint32_t>(load64(e + 8)) == relocation_relative &&
                    image_.holds(load64(e + 16))) {
                    address(s.offset + k + 16);
                }
            }
        } else if ((s.type == section_progbits || s.type == section_init_array ||
                    s.type == section_fini_array || s.type == section_preinit_array) &&
                   !unwinding_table(s)) {
            // Words are aligned by address, not by file offset: a section at address 0x1003 has
            // its first at 5. With lo = 20 this becomes 5 + 15 / 8 * 8 = 13, the word of bytes 13
            // to 20.
            std::uint64_t k = (8 - s.address % 8) % 8;
            if (lo > k) {
                k += (lo - k) / 8 * 8; // the word that holds lo
            }
            // k is compared with the size first because a section shorter than the alignment gap
            // would make the subtraction wrap.
            for (; k < s.file_size && s.file_size - k >= 8 && s.offset + k < to; k += 8) {
                if (image_.holds(load64(original_ + s.offset + k))) {
                    address(s.offset + k);
                }
            }
        }
    }
}

} // namespace varn::compact

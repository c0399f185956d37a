#include "compact/quick_pass.h"

#include "compact/search.h"
#include "core/bytes.h"
#include "core/large_memory.h"
#include "core/report.h"
#include "core/run.h"
#include "core/tasks.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>

namespace varn::compact {

namespace {

// The modified file is scanned in segments of this many bytes, independently.
constexpr std::uint64_t scan_segment = std::uint64_t{1} << 20;
// The rolling hash's multiplier, odd; a block's fingerprint is the sum of its bytes times
// the powers of it, the last byte's power 0.
constexpr std::uint64_t multiplier = 0x100000001B3ull;
// After a run ends at a differing byte, this many positions behind it are tried at the run's
// own shift before the rolling hash takes over, and a run starts there once this many bytes
// agree: a changed byte costs no new lookup.
constexpr std::uint64_t resync_reach = 8;
constexpr std::uint64_t resync_bytes = 16;
// Two alignments of the same shift are joined across the bytes between them, as the thorough
// search would extend one across them, unless those bytes' score (1 for an agreeing byte, -1
// for another) falls to -join_give_up on the way.
constexpr std::int64_t join_give_up = 32;
// The original is indexed for a gap this many bytes either side of where each of its
// neighbouring alignments would take its bytes.
constexpr std::uint64_t gap_margin = 1024;
// The original's bytes that no run takes are indexed for the gaps where they are at most
// left_share times the gaps' bytes and left_floor more.
constexpr std::uint64_t left_share = 16;
constexpr std::uint64_t left_floor = std::uint64_t{4} << 20;
// A gap is searched in pieces of at most this many bytes, each on its own.
constexpr std::uint64_t gap_piece = std::uint64_t{1} << 20;
// The table is cut into this many parts, filled side by side, each with the blocks whose
// slot falls in it, in the order of the original.
constexpr unsigned table_parts_bits = 4;

std::uint64_t fingerprint(const unsigned char *p) {
    std::uint64_t h = 0;
    for (std::uint64_t i = 0; i < quick_block; ++i) {
        h = h * multiplier + p[i];
    }
    return h;
}

constexpr std::uint64_t top_power() {
    std::uint64_t m = 1;
    for (std::uint64_t i = 1; i < quick_block; ++i) {
        m *= multiplier;
    }
    return m;
}

// The fingerprint of the block one byte on, `out` leaving it and `in` entering it.
std::uint64_t roll(std::uint64_t h, unsigned char out, unsigned char in) {
    return (h - out * top_power()) * multiplier + in;
}

// A fingerprint's bits spread over the whole word, so that both its low bits (the slot) and its
// top ones (the check) depend on every byte of the block.
std::uint64_t mix(std::uint64_t h) {
    h ^= h >> 31;
    h *= 0xBF58476D1CE4E5B9ull;
    return h ^ (h >> 29);
}

// The original's blocks by fingerprint: each slot holds a check (the mixed fingerprint's top
// 32 bits; the slot comes from its low ones) and the block's number plus one (0: empty). Of blocks
// with the same check the first in the original is kept. Each part keeps at least one slot empty,
// so a lookup ends.
class fingerprint_table {
  public:
    bool build(const unsigned char *d, std::uint64_t length, unsigned threads) {
        blocks_ = length / quick_block;
        bits_ = 8;
        while ((std::uint64_t{1} << bits_) < 2 * blocks_) {
            ++bits_;
        }
        if (blocks_ >= 0xFFFFFFFFu ||
            !memory_.allocate((std::uint64_t{1} << bits_) * sizeof(std::uint64_t))) {
            return false;
        }
        slots_ = static_cast<std::uint64_t *>(memory_.data());
        // The blocks' mixed fingerprints, mapped apart from the heap, which would keep
        // the pages after they are given back.
        large_memory mixed_memory;
        if (!mixed_memory.allocate((blocks_ ? blocks_ : 1) * sizeof(std::uint64_t), false)) {
            return false;
        }
        auto *mixed = static_cast<std::uint64_t *>(mixed_memory.data());
        constexpr std::uint64_t chunk = 16384; // blocks a task fingerprints
        run_tasks((blocks_ + chunk - 1) / chunk, threads, nullptr, [&](std::size_t c, unsigned) {
            for (std::uint64_t b = c * chunk, e = std::min(blocks_, b + chunk); b < e; ++b) {
                mixed[b] = mix(fingerprint(d + b * quick_block));
            }
            return true;
        });
        const unsigned part_shift = bits_ - table_parts_bits;
        run_tasks(std::size_t{1} << table_parts_bits, threads, nullptr,
                  [&](std::size_t part, unsigned) {
                      std::uint64_t held = 0;
                      const std::uint64_t room = (std::uint64_t{1} << part_shift) - 1;
                      for (std::uint64_t b = 0; b < blocks_ && held < room; ++b) {
                          std::uint64_t s = slot_of(mixed[b]);
                          if (s >> part_shift != part) {
                              continue;
                          }
                          const std::uint64_t check = mixed[b] & 0xFFFFFFFF00000000ull;
                          for (;; s = next(s)) {
                              if (slots_[s] == 0) {
                                  slots_[s] = check | (b + 1);
                                  ++held;
                                  break;
                              }
                              if ((slots_[s] & 0xFFFFFFFF00000000ull) == check) {
                                  break;
                              }
                          }
                      }
                      return true;
                  });
        return true;
    }

    // The block whose fingerprint, mixed, may be `m`: its number in *block; false when none.
    bool find(std::uint64_t m, std::uint64_t *block) const {
        const std::uint64_t check = m & 0xFFFFFFFF00000000ull;
        for (std::uint64_t s = slot_of(m);; s = next(s)) {
            if (slots_[s] == 0) {
                return false;
            }
            if ((slots_[s] & 0xFFFFFFFF00000000ull) == check) {
                *block = (slots_[s] & 0xFFFFFFFFu) - 1;
                return true;
            }
        }
    }

  private:
    std::uint64_t slot_of(std::uint64_t m) const { return m & ((std::uint64_t{1} << bits_) - 1); }
    // The slot after s within its part.
    std::uint64_t next(std::uint64_t s) const {
        const std::uint64_t part_mask = (std::uint64_t{1} << (bits_ - table_parts_bits)) - 1;
        return (s & ~part_mask) | ((s + 1) & part_mask);
    }

    large_memory memory_;
    std::uint64_t *slots_ = nullptr;
    std::uint64_t blocks_ = 0;
    unsigned bits_ = 0;
};

// Scans the segment [begin, end) of the modified file into exact runs. The bytes it leaves
// uncovered are counted into *uncovered as they become certain, and the scan gives up (false)
// once that count, shared by all segments, passes `limit`.
class segment_scan {
  public:
    segment_scan(const inputs &in, const fingerprint_table &table, std::uint64_t begin,
                 std::uint64_t end, std::vector<alignment> *out)
        : in_(in), table_(table), begin_(begin), end_(end), out_(out) {}

    bool run(std::atomic<std::uint64_t> *uncovered, std::uint64_t limit);

  private:
    bool resync(std::uint64_t j, std::int64_t shift, std::uint64_t *at) const;
    // The original's position of the block that matches the modified file's at j, preferring
    // the one at `shift`; false when none is found.
    bool match_at(std::uint64_t j, std::uint64_t m, std::int64_t shift, std::uint64_t *from) const;

    const inputs &in_;
    const fingerprint_table &table_;
    std::uint64_t begin_, end_;
    std::vector<alignment> *out_;
};

bool segment_scan::resync(std::uint64_t j, std::int64_t shift, std::uint64_t *at) const {
    for (std::uint64_t k = j + 1; k < end_ && k <= j + resync_reach; ++k) {
        const std::int64_t f = static_cast<std::int64_t>(k) + shift;
        if (f < 0 || static_cast<std::uint64_t>(f) + resync_bytes > in_.original_length ||
            k + resync_bytes > end_) {
            return false;
        }
        if (common_prefix(in_.modified + k, in_.original + f, resync_bytes) == resync_bytes) {
            *at = k;
            return true;
        }
    }
    return false;
}

bool segment_scan::match_at(std::uint64_t j, std::uint64_t m, std::int64_t shift,
                            std::uint64_t *from) const {
    std::uint64_t b;
    if (!table_.find(m, &b)) {
        return false;
    }
    const unsigned char *p = in_.modified + j;
    if (std::memcmp(in_.original + b * quick_block, p, quick_block) != 0) {
        return false;
    }
    *from = b * quick_block;
    // Among equal blocks (padding, repeated tables) the one the last run's shift gives goes on
    // longest most often.
    const std::int64_t g = static_cast<std::int64_t>(j) + shift;
    if (g >= 0 && static_cast<std::uint64_t>(g) + quick_block <= in_.original_length &&
        static_cast<std::uint64_t>(g) != *from &&
        std::memcmp(in_.original + g, p, quick_block) == 0) {
        *from = static_cast<std::uint64_t>(g);
    }
    return true;
}

bool segment_scan::run(std::atomic<std::uint64_t> *uncovered, std::uint64_t limit) {
    std::uint64_t j = begin_;
    std::uint64_t done = begin_; // the end of the last run
    std::uint64_t certain = 0;   // bytes left uncovered for good
    std::uint64_t told = 0;      // of those, counted into *uncovered
    // Until a run says otherwise, the segment's bytes are taken to stand where they stood:
    // among equal blocks, those at no shift are preferred.
    std::int64_t shift = 0;
    // Counts what is certain so far into *uncovered, a share at a time; false once the
    // count has passed the limit.
    auto tell = [&](std::uint64_t now, bool last) {
        if (now - told >= (std::uint64_t{64} << 10) || (last && now > told)) {
            *uncovered += now - told;
            told = now;
        }
        return uncovered->load(std::memory_order_relaxed) <= limit;
    };
    while (j < end_) {
        std::uint64_t at = 0, from = 0;
        bool found = resync(j, shift, &at);
        if (found) {
            from = static_cast<std::uint64_t>(static_cast<std::int64_t>(at) + shift);
        } else if (in_.modified_length - j >= quick_block) {
            std::uint64_t h = fingerprint(in_.modified + j);
            for (;;) {
                if (match_at(j, mix(h), shift, &from)) {
                    found = true;
                    at = j;
                    break;
                }
                if (j + 1 >= end_ || j + quick_block >= in_.modified_length) {
                    break;
                }
                h = roll(h, in_.modified[j], in_.modified[j + quick_block]);
                ++j;
                // A run found later reaches back at most a block: what lies before that is
                // uncovered.
                if ((j & 4095) == 0 && j - done > quick_block &&
                    !tell(certain + (j - done - quick_block), false)) {
                    return false;
                }
            }
        }
        if (!found) {
            break;
        }
        // Back over the bytes that agree, at most a block, never into the last run.
        std::uint64_t start = at, back = from;
        const std::uint64_t floor = std::max(done, at >= quick_block ? at - quick_block : 0);
        while (start > floor && back > 0 && in_.modified[start - 1] == in_.original[back - 1]) {
            --start;
            --back;
        }
        const std::uint64_t n = common_prefix(in_.modified + at, in_.original + from,
                                              std::min(end_ - at, in_.original_length - from));
        out_->push_back({start, back, at + n - start});
        certain += start - done;
        if (!tell(certain, false)) {
            return false;
        }
        done = at + n;
        j = done;
        shift = static_cast<std::int64_t>(from) - static_cast<std::int64_t>(at);
    }
    certain += end_ - done;
    return tell(certain, true);
}

// Whether the alignments x and then y, of the same shift, are best one alignment: the bytes
// between them never take the score to -join_give_up.
bool bridges(const inputs &in, const alignment &x, const alignment &y) {
    std::int64_t score = 0;
    const std::uint64_t shift = x.from - x.to; // wraps alike for both
    for (std::uint64_t k = x.to + x.length; k < y.to; ++k) {
        score += in.modified[k] == in.original[k + shift] ? 1 : -1;
        if (score <= -join_give_up) {
            return false;
        }
    }
    return true;
}

// Joins the alignments of *a (sorted, none overlapping) that bridges() says are one.
void join_same_shift(const inputs &in, std::vector<alignment> *a) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < a->size(); ++i) {
        const alignment x = (*a)[i];
        if (kept > 0) {
            alignment &last = (*a)[kept - 1];
            if (last.from - last.to == x.from - x.to && bridges(in, last, x)) {
                last.length = x.to + x.length - last.to;
                continue;
            }
        }
        (*a)[kept++] = x;
    }
    a->resize(kept);
}

using span = dense_index::span;

// Sorts the spans and joins those that overlap or touch.
void join_spans(std::vector<span> *s) {
    std::sort(s->begin(), s->end(), [](const span &x, const span &y) { return x.begin < y.begin; });
    std::size_t kept = 0;
    for (const span &x : *s) {
        if (x.begin >= x.end) {
            continue;
        }
        if (kept > 0 && x.begin <= (*s)[kept - 1].end) {
            (*s)[kept - 1].end = std::max((*s)[kept - 1].end, x.end);
        } else {
            (*s)[kept++] = x;
        }
    }
    s->resize(kept);
}

} // namespace

bool find_quick_alignments(run &r, const inputs &in, unsigned threads,
                           const mapped_file *modified_map, std::vector<alignment> *found,
                           bool *near, bool *out_of_memory) {
    *near = false;
    *out_of_memory = false;
    const std::uint64_t limit = in.modified_length / quick_share;
    std::vector<alignment> runs;
    {
        fingerprint_table table;
        if (!table.build(in.original, in.original_length, threads)) {
            return true; // no room for the table: the whole original is searched instead
        }
        const std::uint64_t segments = (in.modified_length + scan_segment - 1) / scan_segment;
        std::vector<std::vector<alignment>> parts(segments);
        std::atomic<std::uint64_t> uncovered{0}, done{0};
        r.progress.stage(0, 10, segments);
        tasks_end scanned = run_tasks(segments, threads, &r.cancel, [&](std::size_t k, unsigned t) {
            const std::uint64_t begin = k * scan_segment;
            const std::uint64_t end = std::min(in.modified_length, begin + scan_segment);
            const bool covered =
                segment_scan(in, table, begin, end, &parts[k]).run(&uncovered, limit);
            // Read again only where a gap is searched, and when the blocks are coded.
            if (modified_map) {
                modified_map->drop(begin, end);
            }
            if (!covered) {
                return false;
            }
            ++done;
            return t != 0 || r.progress.at(done);
        });
        if (scanned == tasks_end::out_of_memory) {
            *out_of_memory = true;
            return false;
        }
        if (scanned == tasks_end::cancelled || r.cancelled()) {
            return false;
        }
        if (scanned != tasks_end::done || uncovered > limit) {
            return true;
        }
        join_segments(parts, &runs);
    }
    join_same_shift(in, &runs);

    // The gaps the runs leave, and the original's parts they may take their bytes from.
    const std::uint64_t keyed = in.original_length >= dense_index::key_bytes
                                    ? in.original_length - dense_index::key_bytes + 1
                                    : 0;
    std::vector<span> gaps, wanted;
    auto near_shift = [&](std::uint64_t g0, std::uint64_t g1, const alignment &a) {
        const std::int64_t shift =
            static_cast<std::int64_t>(a.from) - static_cast<std::int64_t>(a.to);
        const std::int64_t b =
            static_cast<std::int64_t>(g0) + shift - static_cast<std::int64_t>(gap_margin);
        const std::int64_t e =
            static_cast<std::int64_t>(g1) + shift + static_cast<std::int64_t>(gap_margin);
        wanted.push_back(
            {static_cast<std::uint64_t>(std::max<std::int64_t>(b, 0)),
             std::min(keyed, static_cast<std::uint64_t>(std::max<std::int64_t>(e, 0)))});
    };
    std::uint64_t at = 0;
    for (std::size_t i = 0; i <= runs.size(); ++i) {
        const std::uint64_t next = i < runs.size() ? runs[i].to : in.modified_length;
        if (next - at >= dense_index::key_bytes) {
            // A long gap is searched in pieces side by side, as the whole file would be.
            for (std::uint64_t g = at; g < next; g += gap_piece) {
                gaps.push_back({g, std::min(next, g + gap_piece)});
            }
            if (i > 0) {
                near_shift(at, next, runs[i - 1]);
            }
            if (i < runs.size()) {
                near_shift(at, next, runs[i]);
            }
        }
        if (i < runs.size()) {
            at = runs[i].to + runs[i].length;
        }
    }
    if (!gaps.empty()) {
        std::vector<span> taken;
        taken.reserve(runs.size());
        for (const alignment &a : runs) {
            taken.push_back({a.from, a.from + a.length});
        }
        join_spans(&taken);
        std::vector<span> left;
        std::uint64_t free_from = 0, left_bytes = 0;
        for (std::size_t i = 0; i <= taken.size(); ++i) {
            const span f{free_from, std::min(keyed, i < taken.size() ? taken[i].begin : keyed)};
            if (f.begin < f.end) {
                left.push_back(f);
                left_bytes += f.end - f.begin;
            }
            free_from = i < taken.size() ? taken[i].end : keyed;
        }
        // What no run takes can give a gap only copies shorter than two blocks (the runs
        // find the longer ones), so it is indexed only where it is not out of all
        // proportion to the gaps: a deletion of much of the original leaves it out.
        std::uint64_t gap_bytes = 0;
        for (const span &g : gaps) {
            gap_bytes += g.end - g.begin;
        }
        if (left_bytes <= left_share * gap_bytes + left_floor) {
            wanted.insert(wanted.end(), left.begin(), left.end());
        }
        join_spans(&wanted);
    }
    std::vector<alignment> in_gaps;
    if (!wanted.empty()) {
        dense_index index;
        if (!index.build(in.original, in.original_length, wanted, threads)) {
            *out_of_memory = true;
            return false;
        }
        if (!find_alignments_in(r, in, index, threads, gaps, &in_gaps, out_of_memory, 10, 60)) {
            return false;
        }
    }
    found->clear();
    found->reserve(runs.size() + in_gaps.size());
    std::merge(runs.begin(), runs.end(), in_gaps.begin(), in_gaps.end(), std::back_inserter(*found),
               [](const alignment &x, const alignment &y) { return x.to < y.to; });
    join_same_shift(in, found);
    *near = true;
    return true;
}

} // namespace varn::compact

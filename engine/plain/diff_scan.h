// Creating a patch: the scan of the modified file for matches in the original.
//
// Takes the built index, the inputs (diff_inputs.h), a view of the removals (diff_removals.h)
// and, for a mapped modified file, perhaps the marks of the marking threads (diff_marks.h).
// At each position it visits it finds the longest match of at least 16 bytes, the earliest
// in the original among equals, and jumps behind it; a match shorter than 32 bytes removes
// its entry. What it finds goes to a sink, which offers
//   advance(in, s): the scan is at s (the patch gives back pages of mapped files there);
//   visit(first, last): every position from first to last has been visited;
//   matched(in, match): the best match at the position last looked at;
// each but advance false to end the scan. Runs on the thread that owns the scanner: the
// run's, or a segment thread's, each with a scanner of its own. The scan's loop and its
// checks of candidates are templates over the inputs and the sink, here in the header, so
// that what they ask of them per position and per candidate is inlined where it is asked.
#pragma once

#include "plain/crc32.h"
#include "plain/diff_inputs.h"
#include "plain/diff_keys.h"
#include "plain/diff_marks.h"
#include "plain/diff_removals.h"
#include "plain/search_index.h"

#include <cstdint>
#include <cstring>

namespace varn::detail {

constexpr std::uint32_t min_match = block_size;
constexpr std::uint32_t reusable_match = 32; // shorter matches remove their index entry

// Windows of the modified file known to match nothing: a few recent ones whose key had
// entries to try (their bits agreeing with the key's) but none of them with the window's 16
// bytes. Entries are only ever removed, so the same window matches nothing later either. A
// window repeated at thousands of positions whose key's bits agree with some other key's
// entry would otherwise have its key's whole probe sequence walked at each of them: on a
// 96 MB binary, for about one choice of the index's mix in ten, that took the scan from 0.5
// to 3 seconds.
class barren_windows {
  public:
    barren_windows() {
        for (std::uint32_t i = 0; i < size; ++i) {
            cells_[i].key = ~i; // a key whose low bits are i is never ~i
        }
    }
    bool holds(std::uint32_t key, const unsigned char *window) const {
        const cell &c = cells_[key & (size - 1)];
        return c.key == key && std::memcmp(c.bytes, window, block_size) == 0;
    }
    void add(std::uint32_t key, const unsigned char *window) {
        cell &c = cells_[key & (size - 1)];
        c.key = key;
        std::memcpy(c.bytes, window, block_size);
    }

  private:
    struct cell {
        std::uint32_t key;
        unsigned char bytes[block_size];
    };
    static constexpr std::uint32_t size = 1024;
    cell cells_[size];
};

// A match as the scan finds it.
struct found_match {
    std::uint32_t at;
    std::uint32_t offset;
    std::uint32_t length;
    std::uint32_t slot; // its entry's
    std::uint32_t key;  // its window's
};

// The scan for matches, over a range of positions of the modified file: the best match at
// each position it visits, from the index as its view of the removals has it. What it
// finds goes to a sink: the patch, or a list of matches.
class scanner {
  public:
    scanner(const search_index &index, std::uint32_t fromlen, std::uint32_t tolen,
            removal_view view)
        : index_(index), view_(view), fromlen_(fromlen), tolen_(tolen) {}

    // Scans the positions from `begin` up to `end` (whose windows lie wholly inside the
    // modified file), then says in *reached where the next scan goes on: end, or the end of
    // a match that reaches beyond it. False when the sink or a read failed, or a removal
    // could not be noted.
    template <class inputs, class sink>
    bool scan(inputs &in, marker *marks, std::uint64_t begin, std::uint64_t end, sink &out,
              std::uint64_t *reached);

    // Bit p - first of `bits` is to be set for each position p the scan meets whose key the
    // index's filter passes.
    void note_passing(std::uint64_t *bits, std::uint64_t first) {
        passing_ = bits;
        passing_first_ = first;
    }

    // The best match at the position last looked at, and its entry's slot.
    std::uint32_t bestoffset = 0;
    std::uint32_t bestlen = 0;
    std::uint32_t best = 0;

  private:
    // Slots asked for this many hits ahead of their trying.
    static constexpr std::uint32_t slot_ahead = 8;
    // Only one hit ahead: asked for further ahead, the bytes are mostly for hits that the
    // next match covers, and those reads hold up the ones the scan waits for.
    static constexpr std::uint32_t candidate_ahead = 1;
    static constexpr std::uint32_t shortest_run = 32;
    static constexpr std::uint32_t longest_run = 512;
    static constexpr std::uint32_t marked_run = 2048; // positions whose marks are read at a time

    // The hits of a run, the positions whose key may be held, and what is asked for them
    // ahead of their trying.
    struct run_hits {
        std::uint32_t keys[longest_run]; // the keys of the run's positions, where rolled
        std::uint32_t hit[marked_run];   // positions in the run whose key may be held
        std::uint32_t hitkeys[marked_run];
        std::uint32_t homes[marked_run];
        bool held[marked_run]; // a live entry may hold the key
        std::uint32_t count;
        bool marked;               // listed from the marks: their keys not worked out yet
        std::uint32_t barren_home; // no slot's: the window matches nothing
    };

    std::uint32_t list_hits(marker *marks, const unsigned char *p, std::uint64_t base,
                            std::uint32_t n, std::uint32_t run, run_hits &h);
    // Inlined into the loop, which the compiler did not choose on its own: as a call of its
    // own for every run, on the loop's arrays, it took about 2 % more of the loop's own
    // instructions (biome's create).
    template <class inputs, class sink>
    [[gnu::always_inline]] inline bool try_hits(inputs &in, sink &out, const unsigned char *p,
                                                std::uint64_t base, std::uint32_t n, run_hits &h,
                                                std::uint64_t *at, bool *matched);
    template <class inputs>
    bool candidates(inputs &in, std::uint64_t s, std::uint32_t at, std::uint32_t key);

    const search_index &index_;
    removal_view view_;
    spent_keys spent_;
    barren_windows barren_;
    std::uint32_t fromlen_;
    std::uint32_t tolen_;
    std::uint64_t *passing_ = nullptr;
    std::uint64_t passing_first_ = 0;
};

// Walks the key's live entries in the order they were added (ascending offset in the
// original) and keeps the longest verified match; `at` is the key's home slot. Only windows
// wholly inside both files are tried: one that runs past the end of either never makes a
// match of 16 bytes.
template <class inputs>
bool scanner::candidates(inputs &in, std::uint64_t s, std::uint32_t at, std::uint32_t key) {
    unsigned char t[block_size];
    if (!in.window_to(s, t)) {
        return false;
    }
    bestoffset = bestlen = 0;

    const std::uint32_t tag = index_.tag(key);
    // The key's candidates are taken from its slots a batch at a time, and the bytes each is
    // first tested on are asked for all at once: its first 16 until a match is found, then
    // the byte where the best match stopped. A crowded key then waits for memory about once
    // per batch, not once per candidate.
    constexpr std::uint32_t batch = 64;
    std::uint32_t offsets[batch];
    std::uint32_t places[batch];
    auto ask = [&](std::uint32_t c) {
        if (std::uint64_t{c} + bestlen < fromlen_) {
            in.prefetch_from(c + bestlen);
        }
    };
    std::uint32_t i = at;
    for (bool more = true; more;) {
        std::uint32_t count = 0;
        for (; count < batch; i = index_.next(i)) {
            std::uint32_t entry = index_.entry(i);
            if (search_index::free_slot(entry)) {
                more = false;
                break;
            }
            if (index_.candidate(entry, tag) && !view_.gone(i)) {
                offsets[count] = index_.offset_of(entry);
                places[count] = i;
                ask(offsets[count++]);
            }
        }
        for (std::uint32_t j = 0; j < count; ++j) {
            std::uint32_t c = offsets[j];
            // A candidate inside the best match so far is not tried (c == bestoffset is).
            if (bestoffset < c && c < std::uint64_t{bestoffset} + bestlen) {
                continue;
            }
            if (std::uint64_t{c} + block_size > fromlen_) {
                continue;
            }
            // To be longer than the best so far, a candidate must agree on the byte where the
            // best stopped; one that does not changes nothing, since it cannot reach the end
            // of the modified file either (the best did not).
            if (bestlen > 0) {
                bool same = false;
                if (std::uint64_t{c} + bestlen >= fromlen_) {
                    continue;
                }
                if (!in.same_byte(std::uint64_t{c} + bestlen, s + bestlen, &same)) {
                    return false;
                }
                if (!same) {
                    continue;
                }
            }
            const unsigned char *f = in.window_from(c);
            if (!f) {
                return false;
            }
            if (std::memcmp(f, t, block_size) != 0) {
                continue;
            }
            std::uint64_t limit = fromlen_ - (std::uint64_t{c} + block_size);
            limit = tolen_ - (s + block_size) < limit ? tolen_ - (s + block_size) : limit;
            std::uint64_t agreed = 0;
            if (!in.agree(std::uint64_t{c} + block_size, s + block_size, limit, &agreed)) {
                return false;
            }
            auto len = static_cast<std::uint32_t>(block_size + agreed);
            if (len > bestlen) {
                bestlen = len;
                bestoffset = c;
                best = places[j];
                for (std::uint32_t k = j + 1; k < count; ++k) {
                    ask(offsets[k]);
                }
            }
            if (s + len >= tolen_) {
                return true; // the match reaches the end of the modified file: none is longer
            }
        }
    }
    return true;
}

template <class inputs, class sink>
bool scanner::scan(inputs &in, marker *marks, std::uint64_t begin, std::uint64_t end, sink &out,
                   std::uint64_t *reached) {
    // The scan goes through the modified file in runs of positions. For a run it rolls the
    // keys, asks the filter about all of them at once, and keeps the positions whose key
    // passes (and is not known to be spent); for those it asks for the key's home slot a
    // few hits ahead, then for the first candidate's bytes of the original, so the scan
    // seldom waits for memory. A match moves the scan on past it, within the run where it
    // ends there; a run starts short after a match and grows while nothing matches.
    // Positions whose key the filter turns away do nothing but the progress.
    static_assert(longest_run + block_size - 1 <= cached_inputs::span_most);
    run_hits hits;
    hits.barren_home = index_.slots();
    std::uint32_t run = shortest_run;

    std::uint64_t s = begin; // the first position not visited yet
    while (s < end) {
        out.advance(in, s);
        std::uint32_t avail = 0;
        const unsigned char *p = in.span(s, tolen_, &avail);
        if (!p) {
            return false;
        }
        std::uint32_t n = avail - (block_size - 1);
        n = end - s < n ? static_cast<std::uint32_t>(end - s) : n;
        const std::uint64_t base = s;
        n = list_hits(marks, p, base, n, run, hits);
        bool matched = false;
        if (!try_hits(in, out, p, base, n, hits, &s, &matched)) {
            return false;
        }
        if (s < base + n) {
            if (!out.visit(s, base + n - 1)) {
                return false;
            }
            s = base + n;
        }
        run = matched ? shortest_run : run * 2 < longest_run ? run * 2 : longest_run;
    }
    *reached = s;
    return true;
}

// Lists the hits of the run from position `base` (its bytes from p, n of its positions at
// most): the marked positions, where the marks are there, else those of the first `run`
// positions whose key the filter passes. Returns how many positions the run takes.
inline std::uint32_t scanner::list_hits(marker *marks, const unsigned char *p, std::uint64_t base,
                                        std::uint32_t n, std::uint32_t run, run_hits &h) {
    std::uint32_t hits = 0;
    std::uint32_t marked_n = n < marked_run ? n : marked_run;
    h.marked = marks && marks->reach(base, base + marked_n);
    if (h.marked) {
        // The marked positions of the run, their keys worked out one by one.
        n = marked_n;
        for (std::uint64_t w = base / 64; w * 64 < base + n; ++w) {
            std::uint64_t m = marks->word(w);
            if (w * 64 < base) {
                m &= ~std::uint64_t{0} << (base - w * 64);
            }
            if (w * 64 + 64 > base + n) {
                m &= ~(~std::uint64_t{0} << (base + n - w * 64));
            }
            for (; m; m &= m - 1) {
                h.hit[hits++] = static_cast<std::uint32_t>(w * 64 + __builtin_ctzll(m) - base);
            }
        }
    } else {
        n = n < run ? n : run;
        hits = passing_windows(index_, spent_, p, n, h.keys, h.hit, h.hitkeys, passing_,
                               base - passing_first_);
    }
    h.count = hits;
    return n;
}

// Tries the hits of the run of n positions from `base` (its bytes from p), from position *at
// on: the best match at each hit that no match found before covers, handed to `out`. Moves
// *at behind the last match, and says in *matched whether there was one.
template <class inputs, class sink>
bool scanner::try_hits(inputs &in, sink &out, const unsigned char *p, std::uint64_t base,
                       std::uint32_t n, run_hits &h, std::uint64_t *at, bool *matched) {
    std::uint64_t s = *at;
    const std::uint32_t hits = h.count;
    // What the hits need from memory is asked for ahead of them, in two stages: the keys'
    // home slots well ahead, then (the slots being there) the first candidate's bytes of
    // the original; a hit inside a match costs no more than its slot's line.
    // A hit inside the match just written needs nothing: its key is not even worked out.
    auto find_slot = [&](std::uint32_t k) {
        if (base + h.hit[k] < s) {
            return;
        }
        if (h.marked) {
            h.hitkeys[k] = crc32_sliced(p + h.hit[k]);
        }
        if (barren_.holds(h.hitkeys[k], p + h.hit[k])) {
            h.homes[k] = h.barren_home; // a window met again within a few hits is tried again
            return;
        }
        h.homes[k] = index_.home(h.hitkeys[k]);
        index_.prefetch_slot(h.homes[k]);
    };
    auto find_candidate = [&](std::uint32_t k) {
        if (h.homes[k] == h.barren_home) {
            h.held[k] = false;
            return;
        }
        std::uint32_t e = index_.first_candidate(h.homes[k], index_.tag(h.hitkeys[k]),
                                                 [this](std::uint32_t i) { return view_.gone(i); });
        h.held[k] = !search_index::free_slot(e);
        if (h.held[k]) {
            in.prefetch_from(index_.offset_of(e));
        } else {
            spent_.add(h.hitkeys[k]);
        }
    };
    for (std::uint32_t k = 0; k < hits && k < slot_ahead; ++k) {
        find_slot(k);
    }
    for (std::uint32_t k = 0; k < hits && k < candidate_ahead; ++k) {
        find_candidate(k);
    }
    for (std::uint32_t k = 0; k < hits; ++k) {
        if (k + slot_ahead < hits) {
            find_slot(k + slot_ahead);
        }
        if (k + candidate_ahead < hits && base + h.hit[k + candidate_ahead] >= s) {
            find_candidate(k + candidate_ahead);
        }
        std::uint64_t hp = base + h.hit[k];
        if (hp < s || !h.held[k]) {
            continue; // inside the last match, or no entry of the key
        }
        if (!out.visit(s, hp) || !candidates(in, hp, h.homes[k], h.hitkeys[k])) {
            return false;
        }
        if (bestlen < min_match) {
            barren_.add(h.hitkeys[k], p + h.hit[k]); // no candidate had its 16 bytes
            continue;
        }
        if (!out.matched(in, found_match{static_cast<std::uint32_t>(hp), bestoffset, bestlen, best,
                                         h.hitkeys[k]})) {
            return false;
        }
        if (bestlen < reusable_match && !view_.remove(best, h.hitkeys[k])) {
            return false; // short matches are used once
        }
        s = hp + bestlen;
        *matched = true;
        if (s >= base + n) {
            break;
        }
    }
    *at = s;
    return true;
}

} // namespace varn::detail

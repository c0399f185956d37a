// The walk both searches make along a segment of the modified file: at a position without an
// alignment a lookup offers the best candidate of its index, the alignment it starts is grown
// back and forward across bytes that differ for as long as it pays, and where it falters a
// better one is looked for. The searches differ only in their lookups.
#pragma once

#include "compact/encode.h"
#include "core/bytes.h"

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace varn::compact::walk {

// The weights, in bytes of the modified file: an agreeing byte counts 1 for an alignment, a
// differing one -mismatch_cost. An alignment ends where its score has fallen `give_up` below
// its best, and is cut back to where the best was.
inline constexpr std::int64_t mismatch_cost = 1;
inline constexpr std::int64_t give_up = 32;
// A new alignment starts from an exact match of min_seed bytes, or of 8 with at least
// window_accept of the agree_window bytes from its start agreeing (tables of records whose
// numbers all moved have no long exact match, but agree on most of their bytes). Where it
// would take over from the current alignment, it must beat it by switch_margin agreeing bytes
// over its exact match.
inline constexpr std::uint64_t min_seed = 24;
inline constexpr std::uint64_t agree_window = 64;
inline constexpr std::uint64_t window_accept = 40;
inline constexpr std::uint64_t switch_margin = 4;
// Where the current alignment falters (a differing byte not followed by this many agreeing
// ones), a better one is looked for.
inline constexpr std::uint64_t steady_run = 16;
// A crowded bucket is looked at only this many entries on either side of where the current
// alignment predicts.
inline constexpr std::ptrdiff_t crowd_reach = 32;
// The bytes a candidate must match exactly: an index's key.
inline constexpr std::uint64_t key_bytes = 8;

// How many of the n bytes at a and b agree.
inline std::uint64_t agree_count(const unsigned char *a, const unsigned char *b, std::uint64_t n) {
    std::uint64_t c = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        c += a[i] == b[i];
    }
    return c;
}

struct seed {
    std::uint64_t to = 0;
    std::uint64_t from = 0;
    std::uint64_t length = 0; // 0: none
    std::uint64_t agree = 0;  // agreeing bytes of the window behind it

    // Whether it may start an alignment.
    bool starts() const { return length >= min_seed || agree >= window_accept; }
};

// The best of the candidates offered for the modified file at j, within a segment that ends
// at `end`: the one that agrees on most of the agree_window bytes from j (on all of an exact
// match longer than that), and among equals the one nearest the alignment `shift` (original
// position minus modified position).
class best_candidate {
  public:
    best_candidate(const inputs &in, std::uint64_t j, std::uint64_t end, std::int64_t shift)
        : in_(in), j_(j), end_(end), predicted_(static_cast<std::int64_t>(j) + shift) {}

    // Where the alignment `shift` puts j in the original.
    std::int64_t predicted() const { return predicted_; }

    void consider(std::uint64_t c) {
        const unsigned char *p = in_.modified + j_;
        std::uint64_t room = std::min(end_ - j_, in_.original_length - c);
        std::uint64_t n = common_prefix(in_.original + c, p, room);
        if (n < key_bytes) {
            return;
        }
        std::uint64_t a =
            n >= agree_window || n == room
                ? n
                : n + agree_count(in_.original + c + n, p + n, std::min(agree_window, room) - n);
        std::int64_t gap = static_cast<std::int64_t>(c) - predicted_;
        std::uint64_t distance = static_cast<std::uint64_t>(gap < 0 ? -gap : gap);
        if (a > best_.agree || (a == best_.agree && distance < distance_)) {
            best_ = {j_, c, n, a};
            distance_ = distance;
        }
    }

    const seed &best() const { return best_; }

  private:
    const inputs &in_;
    std::uint64_t j_, end_;
    std::int64_t predicted_;
    seed best_;
    std::uint64_t distance_ = ~std::uint64_t{0};
};

// How far back from i the alignment `shift` pays, going no further than `limit`; its score
// there goes to *gained when asked for.
inline std::uint64_t extend_back(const inputs &in, std::uint64_t i, std::int64_t shift,
                                 std::uint64_t limit, std::int64_t *gained = nullptr) {
    std::int64_t score = 0, best = 0;
    std::uint64_t best_at = i;
    for (std::uint64_t k = i; k > limit && static_cast<std::int64_t>(k) + shift > 0;) {
        --k;
        score += in.original[static_cast<std::int64_t>(k) + shift] == in.modified[k]
                     ? 1
                     : -mismatch_cost;
        if (score > best) {
            best = score;
            best_at = k;
        } else if (score <= best - give_up) {
            break;
        }
    }
    if (gained) {
        *gained = best;
    }
    return best_at;
}

// A lookup that never offers a seed: extend_forward then only grows the alignment.
struct no_lookup {};

// How far forward from seed s, within a segment that ends at `end`, its alignment pays, and
// its score there (*gained, when asked for); where a better alignment that lookup(j, shift)
// offers takes over, it is left in *next.
template <class Lookup>
std::uint64_t extend_forward(const inputs &in, std::uint64_t end, const seed &s, seed *next,
                             const Lookup &lookup, std::int64_t *gained = nullptr) {
    const std::int64_t shift = static_cast<std::int64_t>(s.from) - static_cast<std::int64_t>(s.to);
    const auto from_at = [&](std::uint64_t j) {
        return in.original + static_cast<std::int64_t>(j) + shift;
    };
    // The alignment reaches as far as both files do.
    const std::uint64_t stop = std::min<std::uint64_t>(
        end, static_cast<std::uint64_t>(static_cast<std::int64_t>(in.original_length) - shift));
    std::uint64_t j = s.to + s.length;
    std::int64_t score = static_cast<std::int64_t>(s.length), best = score;
    std::uint64_t best_at = j;
    *next = seed{};
    while (j < stop) {
        std::uint64_t same = common_prefix(from_at(j), in.modified + j, stop - j);
        if (same > 0) {
            j += same;
            score += static_cast<std::int64_t>(same);
            if (score > best) {
                best = score;
                best_at = j;
            }
            continue;
        }
        score -= mismatch_cost;
        ++j;
        if (score <= best - give_up) {
            break;
        }
        if constexpr (!std::is_same_v<Lookup, no_lookup>) {
            std::uint64_t room = std::min(stop - j, steady_run);
            if (common_prefix(from_at(j), in.modified + j, room) == room) {
                continue;
            }
            seed other = lookup(j, shift);
            if (other.starts() &&
                static_cast<std::int64_t>(other.from) - static_cast<std::int64_t>(j) != shift &&
                other.length >
                    agree_count(from_at(j), in.modified + j, std::min(other.length, stop - j)) +
                        switch_margin) {
                *next = other;
                break;
            }
        }
    }
    if (gained) {
        *gained = best - static_cast<std::int64_t>(s.length);
    }
    return best_at;
}

// Walks the segment [begin, end) of the modified file, appending its alignments to *out in
// ascending order; lookup(j, shift) gives the best seed at j, the current alignment's shift
// telling equals apart.
template <class Lookup>
void segment(const inputs &in, std::uint64_t begin, std::uint64_t end, const Lookup &lookup,
             std::vector<alignment> *out) {
    std::uint64_t i = begin;
    std::uint64_t done = begin; // the end of the last alignment
    std::int64_t shift = 0;
    seed pending;
    while (i < end) {
        seed s = pending.length ? pending : lookup(i, shift);
        pending = seed{};
        if (!s.starts()) {
            ++i;
            continue;
        }
        std::int64_t new_shift =
            static_cast<std::int64_t>(s.from) - static_cast<std::int64_t>(s.to);
        std::uint64_t start = extend_back(in, s.to, new_shift, done);
        std::uint64_t stop = extend_forward(in, end, s, &pending, lookup);
        out->push_back({start,
                        static_cast<std::uint64_t>(static_cast<std::int64_t>(start) + new_shift),
                        stop - start});
        shift = new_shift;
        done = stop;
        // A seed that takes over starts at or after the place this alignment was cut back to.
        i = pending.length ? pending.to : stop;
    }
}

} // namespace varn::compact::walk

#include "compact/search.h"

#include "compact/walk.h"

#include "core/bytes.h"
#include "core/little_endian.h"
#include "core/report.h"
#include "core/tasks.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace varn::compact {

void dense_index::release() {
    starts_memory_.release();
    entries_memory_.release();
    starts_ = entries_ = nullptr;
}

std::uint64_t dense_index::hash(const unsigned char *p) const {
    return load64(p) * 0x9E3779B97F4A7C15ull;
}

void dense_index::bucket(const unsigned char *p, const std::uint32_t **first,
                         const std::uint32_t **last, std::uint32_t *tag) const {
    std::uint64_t h = hash(p);
    std::uint64_t b = bucket_of(h);
    *first = entries_ + starts_[b];
    *last = entries_ + starts_[b + 1];
    *tag = tag_of(h);
}

std::uint64_t dense_index::second_key(const unsigned char *d, std::uint64_t p,
                                      std::uint64_t length) {
    return length - p >= 2 * key_bytes ? (load64(d + p + key_bytes) * 0xC2B2AE3D27D4EB4Full) >> 32
                                       : std::uint64_t{1} << 32;
}

namespace {

// An entry with its second key, two of the words a part's tables hold.
struct keyed_entry {
    std::uint32_t key, entry;
    bool operator<(const keyed_entry &o) const {
        return key != o.key ? key < o.key : entry < o.entry;
    }
};

// Orders the entries [first, last) of a crowded bucket (in ascending order) by their second
// keys, and by position among equals, sorting them with their keys read once into the
// `capacity` places at `table`. A bucket of more entries than that is most often one key
// repeated (a run of zeros, of padding): the entries of the key most of them share keep their
// order, and only the others are sorted so, where the table holds them; else the bucket is
// sorted in place, its keys read again from the original as they are compared.
void order_crowded(const unsigned char *d, std::uint64_t length, unsigned tb, std::uint32_t *first,
                   std::uint32_t *last, keyed_entry *table, std::size_t capacity) {
    auto key_of = [&](std::uint32_t e) { return dense_index::second_key(d, e >> tb, length); };
    // Keys are below 2^32 but for the positions with fewer than 16 bytes behind them, at
    // most 8 in a file, whose key is 2^32: those are kept apart (in their order, which is the
    // entries'), since the table holds keys of 32 bits.
    constexpr std::uint64_t past_end = std::uint64_t{1} << 32;
    constexpr std::uint64_t none = ~std::uint64_t{0};
    std::uint64_t common = none;
    if (static_cast<std::size_t>(last - first) > capacity) {
        std::size_t votes = 0;
        for (const std::uint32_t *e = first; e < last; ++e) {
            std::uint64_t k = key_of(*e);
            if (votes == 0) {
                common = k;
            }
            if (k == common) {
                ++votes;
            } else {
                --votes;
            }
        }
    }
    std::size_t others = 0, near_end = 0;
    std::uint32_t at_end[dense_index::key_bytes];
    for (const std::uint32_t *e = first; e < last; ++e) {
        std::uint64_t k = key_of(*e);
        if (k == common) {
            continue;
        }
        if (k == past_end) {
            at_end[near_end++] = *e;
        } else if (others < capacity) {
            table[others++] = {static_cast<std::uint32_t>(k), *e};
        } else {
            std::sort(first, last, [&](std::uint32_t x, std::uint32_t y) {
                std::uint64_t kx = key_of(x), ky = key_of(y);
                return kx < ky || (kx == ky && x < y);
            });
            return;
        }
    }
    std::sort(table, table + others);
    // The common key's entries, in their order, go to the front, then to their place between
    // the smaller keys and the greater ones.
    std::uint32_t *to = first;
    if (common != none) {
        for (const std::uint32_t *e = first; e < last; ++e) {
            if (key_of(*e) == common) {
                *to++ = *e;
            }
        }
    }
    auto less = common >= past_end
                    ? others
                    : static_cast<std::size_t>(
                          std::lower_bound(table, table + others,
                                           keyed_entry{static_cast<std::uint32_t>(common), 0}) -
                          table);
    std::move_backward(first, to, to + less);
    for (std::size_t i = 0; i < less; ++i) {
        first[i] = table[i].entry;
    }
    std::uint32_t *rest = to + less;
    for (std::size_t i = less; i < others; ++i) {
        *rest++ = table[i].entry;
    }
    std::copy(at_end, at_end + near_end, rest);
}

} // namespace

bool dense_index::build(const unsigned char *d, std::uint64_t length, unsigned threads) {
    std::vector<span> all;
    if (length >= key_bytes) {
        all.push_back({0, length - key_bytes + 1});
    }
    return build(d, length, all, threads);
}

bool dense_index::build(const unsigned char *d, std::uint64_t length,
                        const std::vector<span> &spans, unsigned threads) {
    // The positions are numbered through the spans in order: the k-th indexed position lies
    // in the span whose first number is the greatest not above k.
    std::vector<std::uint64_t> numbered(spans.size() + 1, 0);
    for (std::size_t i = 0; i < spans.size(); ++i) {
        numbered[i + 1] = numbered[i] + (spans[i].end - spans[i].begin);
    }
    const std::uint64_t count = numbered.back();
    // Calls f(p) for the positions numbered [k0, k1), in ascending order.
    auto for_positions = [&](std::uint64_t k0, std::uint64_t k1, auto &&f) {
        std::size_t i = static_cast<std::size_t>(
            std::upper_bound(numbered.begin(), numbered.end(), k0) - numbered.begin() - 1);
        for (std::uint64_t k = k0; k < k1; ++i) {
            const std::uint64_t n = std::min(k1, numbered[i + 1]) - k;
            const std::uint64_t from = spans[i].begin + (k - numbered[i]);
            for (std::uint64_t p = from, e = from + n; p < e; ++p) {
                f(p);
            }
            k += n;
        }
    };
    // Eight positions a bucket; the bits a position does not need tell most of the other
    // keys of a bucket apart without reading the original.
    buckets_ = count / 8 > 16 ? count / 8 : 16;
    unsigned position_bits = 1;
    while (position_bits < 32 && (std::uint64_t{1} << position_bits) <= length) {
        ++position_bits;
    }
    tag_bits_ = 32 - position_bits;
    const std::uint64_t buckets = buckets_;
    if (!starts_memory_.allocate((buckets + 1) * sizeof *starts_) ||
        !entries_memory_.allocate((count ? count : 1) * sizeof *entries_)) {
        return false;
    }
    starts_ = static_cast<std::uint32_t *>(starts_memory_.data());
    entries_ = static_cast<std::uint32_t *>(entries_memory_.data());
    threads = threads > 0 ? threads : 1;
    const unsigned tb = tag_bits_;
    // The buckets are cut into parts of 2^part_bits consecutive ones. Each position is hashed
    // once to count the parts' positions, chunk by chunk of the original, and once to enter
    // it into its part, where the chunks' entries follow one another in the order of the
    // original; then each part is shared out into its buckets on its own, in a table of the
    // thread's own. So every bucket holds its positions in ascending order, and the index is
    // the same whatever the number of threads. A part holds about 16 thousand positions (up
    // to a few million for an original of gigabytes, so that the chunks' counts stay small).
    unsigned bucket_bits = 0;
    while ((std::uint64_t{1} << bucket_bits) < buckets) {
        ++bucket_bits;
    }
    const unsigned part_bits = bucket_bits > 24 ? bucket_bits - 13 : std::min(bucket_bits, 11u);
    const std::uint64_t parts = ((buckets - 1) >> part_bits) + 1;
    const std::size_t chunks = static_cast<std::size_t>(
        std::min<std::uint64_t>(count / 65536 + 1, std::uint64_t{4} * threads));
    auto chunk_start = [&](std::size_t c) { return count * c / chunks; };
    std::vector<std::uint32_t> at(chunks * parts, 0);
    bool built = run_tasks(chunks, threads, nullptr, [&](std::size_t c, unsigned) {
                     entries_memory_.fault_in(chunk_start(c) * sizeof *entries_,
                                              chunk_start(c + 1) * sizeof *entries_);
                     starts_memory_.fault_in(buckets * c / chunks * sizeof *starts_,
                                             (buckets * (c + 1) / chunks + 1) * sizeof *starts_);
                     std::uint32_t *n = &at[c * parts];
                     for_positions(chunk_start(c), chunk_start(c + 1), [&](std::uint64_t p) {
                         ++n[bucket_of(hash(d + p)) >> part_bits];
                     });
                     return true;
                 }) == tasks_end::done;
    // at[c * parts + k] becomes where chunk c's entries of part k go.
    std::vector<std::uint64_t> part_start(parts + 1, 0);
    std::uint64_t sum = 0;
    for (std::uint64_t k = 0; k < parts; ++k) {
        part_start[k] = sum;
        for (std::size_t c = 0; c < chunks; ++c) {
            std::uint32_t n = at[c * parts + k];
            at[c * parts + k] = static_cast<std::uint32_t>(sum);
            sum += n;
        }
    }
    part_start[parts] = sum;
    built = built && run_tasks(chunks, threads, nullptr, [&](std::size_t c, unsigned) {
                         std::uint32_t *next = &at[c * parts];
                         for_positions(chunk_start(c), chunk_start(c + 1), [&](std::uint64_t p) {
                             std::uint64_t h = hash(d + p);
                             entries_[next[bucket_of(h) >> part_bits]++] =
                                 static_cast<std::uint32_t>(p << tb) | tag_of(h);
                         });
                         return true;
                     }) == tasks_end::done;
    // A part that holds several times its share (a bucket of one repeated key, a long run of
    // zeros, can hold millions of entries) is shared out in place instead: only the entries
    // of its other buckets move through the tables where they fit in them; else every entry
    // is swapped to its place and the buckets sorted again by position.
    const std::size_t most = static_cast<std::size_t>(
        std::max<std::uint64_t>(std::uint64_t{4} * count / parts, std::uint64_t{1} << 16));
    // Each thread's tables, in memory given back when the index is built: the local bucket
    // of each entry of a part and the part shared out (which then hold the keys of its
    // crowded buckets), and the local buckets' next places.
    const std::size_t local_buckets = std::size_t{1} << part_bits;
    const std::size_t scratch_words = (2 * most + local_buckets + 1 + 3) / 4 * 4;
    large_memory scratch_memory;
    if (!scratch_memory.allocate(threads * scratch_words * sizeof(std::uint32_t), false)) {
        return false;
    }
    struct scratch {
        std::uint32_t *local, *spread, *next;
    };
    std::vector<scratch> own(threads);
    for (unsigned t = 0; t < threads; ++t) {
        std::uint32_t *u = static_cast<std::uint32_t *>(scratch_memory.data()) + t * scratch_words;
        own[t] = {u, u + most, u + 2 * most};
    }
    // The largest parts first, so that none is left to the end of the stage alone.
    std::vector<std::uint32_t> order(parts);
    for (std::uint32_t k = 0; k < parts; ++k) {
        order[k] = k;
    }
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) {
        return part_start[x + 1] - part_start[x] > part_start[y + 1] - part_start[y];
    });
    built =
        built &&
        run_tasks(parts, threads, nullptr, [&](std::size_t task, unsigned t) {
            const std::uint64_t k = order[task];
            scratch &w = own[t];
            const std::uint64_t lo = k << part_bits;
            const std::uint64_t hi = std::min(buckets, lo + (std::uint64_t{1} << part_bits));
            std::uint32_t *first = entries_ + part_start[k];
            const std::size_t n = static_cast<std::size_t>(part_start[k + 1] - part_start[k]);
            auto local_of = [&](std::uint32_t e) {
                return static_cast<std::uint32_t>(bucket_of(hash(d + (e >> tb))) - lo);
            };
            std::fill(w.next, w.next + (hi - lo + 1), 0u);
            const bool spread = n <= most;
            if (spread) {
                for (std::size_t i = 0; i < n; ++i) {
                    if (i + 16 < n) {
                        __builtin_prefetch(d + (first[i + 16] >> tb));
                    }
                    w.local[i] = local_of(first[i]);
                    ++w.next[w.local[i] + 1];
                }
            }
            // An oversized part is most often one bucket of many entries and a share of
            // others: `big` is that bucket where there is one.
            std::uint32_t big = 0;
            if (!spread) {
                std::size_t votes = 0;
                for (std::size_t i = 0; i < n; ++i) {
                    std::uint32_t x = local_of(first[i]);
                    ++w.next[x + 1];
                    if (votes == 0) {
                        big = x;
                    }
                    if (x == big) {
                        ++votes;
                    } else {
                        --votes;
                    }
                }
            }
            // w.next[b] becomes where local bucket b starts in the part.
            for (std::uint64_t b = 0; b < hi - lo; ++b) {
                w.next[b + 1] += w.next[b];
                starts_[lo + b] = static_cast<std::uint32_t>(part_start[k] + w.next[b]);
            }
            if (hi == buckets) {
                starts_[buckets] = static_cast<std::uint32_t>(count);
            }
            // The start of the next part's first bucket is that part's to write.
            auto bucket_end = [&](std::uint64_t b) {
                return b + 1 < hi ? starts_[b + 1] : part_start[k + 1];
            };
            if (spread) {
                for (std::size_t i = 0; i < n; ++i) {
                    w.spread[w.next[w.local[i]]++] = first[i];
                }
                std::copy(w.spread, w.spread + n, first);
            } else if (n - (w.next[big + 1] - w.next[big]) <= most) {
                // The big bucket's entries go to the front in their order, the others to
                // the thread's tables; then the big bucket to its place, and the others
                // to theirs.
                std::size_t kept = 0, others = 0;
                for (std::size_t i = 0; i < n; ++i) {
                    std::uint32_t e = first[i], x = local_of(e);
                    if (x == big) {
                        first[kept++] = e;
                    } else {
                        w.spread[others] = e;
                        w.local[others++] = x;
                    }
                }
                std::move_backward(first, first + kept, first + w.next[big] + kept);
                for (std::size_t i = 0; i < others; ++i) {
                    first[w.next[w.local[i]]++] = w.spread[i];
                }
            } else {
                // Each entry is swapped straight to its bucket's next free place.
                std::copy(w.next + 1, w.next + (hi - lo + 1), w.local);
                for (std::uint32_t b = 0; b < hi - lo; ++b) {
                    while (w.next[b] < w.local[b]) {
                        std::uint32_t e = first[w.next[b]];
                        for (std::uint32_t x = local_of(e); x != b; x = local_of(e)) {
                            std::swap(e, first[w.next[x]++]);
                        }
                        first[w.next[b]++] = e;
                    }
                }
                for (std::uint64_t b = lo; b < hi; ++b) {
                    std::sort(entries_ + starts_[b], entries_ + bucket_end(b));
                }
            }
            for (std::uint64_t b = lo; b < hi; ++b) {
                std::uint32_t *f = entries_ + starts_[b];
                std::uint32_t *l = entries_ + bucket_end(b);
                const std::size_t m = static_cast<std::size_t>(l - f);
                if (m <= crowded) {
                    continue;
                }
                // Once the part is shared out, its tables hold the keys.
                order_crowded(d, length, tb, f, l, reinterpret_cast<keyed_entry *>(w.local), most);
            }
            return true;
        }) == tasks_end::done;
    return built;
}

namespace {

// The modified file is searched in segments of this many bytes, independently.
constexpr std::uint64_t segment_bytes = std::uint64_t{1} << 20;

class segment_search {
  public:
    segment_search(const inputs &in, const dense_index &index, std::uint64_t begin,
                   std::uint64_t end, std::vector<alignment> *out)
        : in_(in), index_(index), begin_(begin), end_(end), out_(out) {}

    void run() {
        walk::segment(
            in_, begin_, end_,
            [this](std::uint64_t j, std::int64_t shift) { return lookup(j, shift); }, out_);
    }

  private:
    walk::seed lookup(std::uint64_t j, std::int64_t shift) const;

    const inputs &in_;
    const dense_index &index_;
    std::uint64_t begin_, end_;
    std::vector<alignment> *out_;
};

// The best candidate of the index for the modified file at j (walk::best_candidate).
walk::seed segment_search::lookup(std::uint64_t j, std::int64_t shift) const {
    walk::best_candidate best(in_, j, end_, shift);
    if (end_ - j < dense_index::key_bytes) {
        return best.best();
    }
    const unsigned char *p = in_.modified + j;
    const std::uint32_t *first, *last;
    std::uint32_t tag;
    index_.bucket(p, &first, &last, &tag);
    const unsigned tb = index_.tag_bits();
    const std::uint32_t mask = tb ? (1u << tb) - 1 : 0;
    const std::int64_t predicted = best.predicted();
    if (last - first > dense_index::crowded) {
        // Straight to the entries that agree on the next 8 bytes too.
        std::uint64_t k2 = dense_index::second_key(in_.modified, j, in_.modified_length);
        auto key_of = [&](std::uint32_t e) {
            return dense_index::second_key(in_.original, e >> tb, in_.original_length);
        };
        first = std::lower_bound(first, last, k2,
                                 [&](std::uint32_t e, std::uint64_t k) { return key_of(e) < k; });
        last = std::upper_bound(first, last, k2,
                                [&](std::uint64_t k, std::uint32_t e) { return k < key_of(e); });
    }
    if (last - first > 2 * walk::crowd_reach) {
        std::uint32_t probe =
            predicted <= 0
                ? 0
                : static_cast<std::uint32_t>(std::min<std::int64_t>(predicted, 0xFFFFFFFF >> tb))
                      << tb;
        const std::uint32_t *mid = std::lower_bound(first, last, probe);
        first = mid - first > walk::crowd_reach ? mid - walk::crowd_reach : first;
        last = last - mid > walk::crowd_reach ? mid + walk::crowd_reach : last;
    }
    for (const std::uint32_t *e = first; e < last; ++e) {
        if ((*e & mask) == tag) {
            best.consider(*e >> tb);
        }
    }
    return best.best();
}

} // namespace

bool find_alignments(run &r, const inputs &in, const dense_index &index, unsigned threads,
                     const mapped_file *modified_map, std::vector<alignment> *found,
                     bool *out_of_memory) {
    std::uint64_t segments = (in.modified_length + segment_bytes - 1) / segment_bytes;
    std::vector<std::vector<alignment>> parts(segments);
    std::atomic<std::uint64_t> done{0};
    r.progress.stage(0, 60, segments);
    tasks_end searched = run_tasks(segments, threads, &r.cancel, [&](std::size_t k, unsigned t) {
        std::uint64_t begin = k * segment_bytes;
        std::uint64_t end = std::min(in.modified_length, begin + segment_bytes);
        segment_search(in, index, begin, end, &parts[k]).run();
        // Read again only when the blocks are coded, after the index has gone.
        if (modified_map) {
            modified_map->drop(begin, end);
        }
        ++done;
        // Only one thread reports: the meter is the run's, not the threads'. The runner looks
        // at the cancel flag before every task.
        return t != 0 || r.progress.at(done);
    });
    *out_of_memory = searched == tasks_end::out_of_memory;
    if (searched != tasks_end::done) {
        return false;
    }
    join_segments(parts, found);
    return true;
}

bool find_alignments_in(run &r, const inputs &in, const dense_index &index, unsigned threads,
                        const std::vector<dense_index::span> &gaps, std::vector<alignment> *found,
                        bool *out_of_memory, std::int32_t from, std::int32_t to) {
    std::vector<std::vector<alignment>> parts(gaps.size());
    std::uint64_t total = 0;
    for (const dense_index::span &g : gaps) {
        total += g.end - g.begin;
    }
    std::atomic<std::uint64_t> done{0};
    r.progress.stage(from, to, total);
    tasks_end searched = run_tasks(gaps.size(), threads, &r.cancel, [&](std::size_t k, unsigned t) {
        segment_search(in, index, gaps[k].begin, gaps[k].end, &parts[k]).run();
        done += gaps[k].end - gaps[k].begin;
        return t != 0 || r.progress.at(done);
    });
    *out_of_memory = searched == tasks_end::out_of_memory;
    if (searched != tasks_end::done) {
        return false;
    }
    join_segments(parts, found);
    return true;
}

} // namespace varn::compact

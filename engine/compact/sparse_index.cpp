#include "compact/sparse_index.h"

#include "compact/walk.h"

#include "core/bytes.h"
#include "core/little_endian.h"
#include "core/tasks.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <unordered_map>

namespace varn::compact {

namespace {

// The fingerprint is a polynomial in `base` over the window's bytes, modulo 2^64; its table
// slot comes from its top bits after mixing, since its low bits depend on few of the bytes.
constexpr std::uint64_t base = 0x100000001B3ull;
constexpr std::uint64_t mix = 0x9E3779B97F4A7C15ull;

constexpr std::uint64_t power(std::uint64_t b, unsigned e) {
    std::uint64_t p = 1;
    for (unsigned i = 0; i < e; ++i) {
        p *= b;
    }
    return p;
}
// What the byte leaving the window has been multiplied by.
constexpr std::uint64_t leaving = power(base, sparse_index::window - 1);

// The least sampling step: finer sampling finds no copy that the block coder would take
// more cheaply than as new bytes.
constexpr std::uint64_t least_step = 256;
// The original is fingerprinted in chunks of this many bytes; after each, its pages go back
// and the progress is reported.
constexpr std::uint64_t build_chunk = std::uint64_t{16} << 20;
// The most runs of equal windows whose lengths are compared; past them, the first of a key
// stays.
constexpr std::size_t most_runs = 4096;

// An alignment's weights are the walk's, for the anchors as for the second search.
using walk::extend_back;
using walk::give_up;
using walk::mismatch_cost;

std::uint64_t slots_for(std::uint64_t length, std::uint64_t step) {
    std::uint64_t count =
        length >= sparse_index::window ? (length - sparse_index::window) / step + 1 : 0;
    std::uint64_t slots = 1024;
    while (slots / 10 * 7 < count) {
        slots *= 2;
    }
    return slots;
}

} // namespace

std::uint64_t sparse_index::fingerprint(const unsigned char *p) {
    std::uint64_t h = 0;
    for (unsigned i = 0; i < window; ++i) {
        h = h * base + p[i];
    }
    return h;
}

std::uint64_t sparse_index::roll(std::uint64_t h, unsigned char out, unsigned char in) {
    return (h - out * leaving) * base + in;
}

std::uint64_t sparse_index::memory_for(std::uint64_t length, std::uint64_t step) {
    return slots_for(length, step) * sizeof(slot);
}

std::uint64_t sparse_index::step_for(std::uint64_t length, std::uint64_t budget) {
    std::uint64_t step = least_step;
    while (step < (std::uint64_t{1} << 24) && memory_for(length, step) > budget) {
        step *= 2;
    }
    return step;
}

void sparse_index::release() {
    memory_.release();
    slots_ = nullptr;
    mask_ = 0;
}

bool sparse_index::build(run &r, const unsigned char *d, std::uint64_t length, std::uint64_t step,
                         const mapped_file *map, std::uint64_t base) {
    release();
    std::uint64_t slots = slots_for(length, step);
    if (!memory_.allocate(slots * sizeof(slot), true, r.allocations)) {
        return false;
    }
    slots_ = static_cast<slot *>(memory_.data());
    mask_ = slots - 1;
    if (length < window) {
        return true;
    }
    // In the order of the original, so that of equal windows the first one stays, except in
    // a run of equal windows (zeros, say): there the start of the longest run of each stays,
    // since a copy from it reaches furthest.
    std::unordered_map<std::uint64_t, std::uint64_t> runs; // key: samples of its run kept
    std::uint64_t run_key = 0, run_start = 0, run_samples = 0;
    auto end_run = [&] {
        if (run_samples < 2) {
            return;
        }
        auto known = runs.find(run_key);
        if (known == runs.end() && runs.size() >= most_runs) {
            return;
        }
        if (known == runs.end() || known->second < run_samples) {
            runs[run_key] = run_samples;
            slots_[slot_of(run_key)].position = run_start;
        }
    };
    std::uint64_t dropped = 0;
    for (std::uint64_t p = 0; p <= length - window; p += step) {
        std::uint64_t key = fingerprint(d + p) | 1;
        if (key == run_key && run_samples > 0) {
            ++run_samples;
        } else {
            end_run();
            run_key = key;
            run_start = p;
            run_samples = 1;
        }
        slot &s = slots_[slot_of(key)];
        if (s.key == 0) {
            s = {key, p};
        }
        if (p - dropped >= build_chunk) {
            if (map) {
                map->drop(dropped, p);
            }
            dropped = p;
            if (!r.progress.at(base + p)) {
                return false;
            }
        }
    }
    end_run();
    if (map) {
        map->drop(0, length);
    }
    return true;
}

std::uint64_t sparse_index::slot_of(std::uint64_t key) const {
    std::uint64_t s = (key * mix) >> 1 & mask_;
    while (slots_[s].key != key && slots_[s].key != 0) {
        s = (s + 1) & mask_;
    }
    return s;
}

bool sparse_index::find(std::uint64_t h, std::uint64_t *position) const {
    const slot &s = slots_[slot_of(h | 1)];
    *position = s.position;
    return s.key != 0;
}

namespace {

// The modified file is searched in segments of this many bytes, each once for anchors
// through the sparse index and then again through a near index of its neighbourhood. The
// pages a segment read go back when it is done.
constexpr std::uint64_t segment_bytes = std::uint64_t{256} << 10;
// A segment whose anchors copy all but fewer bytes than this exactly is not searched again:
// the second search could save little there.
constexpr std::uint64_t worth_searching = 64;
// The neighbourhood of a segment: the bytes of the original its anchors copy, with a margin
// either side of them, and the segment's place in the original along the nearest anchor
// before it and the nearest after it (near_reach either side). Copies too short for the
// sparse index mostly come from near a longer one, or lie between two.
constexpr std::uint64_t near_reach = 1024;
// The anchors' margins are 8 near_reach where the neighbourhood then stays within this many
// bytes, else near_reach where it does, else none, which keeps it below 3 segments and
// 4 near_reach.
constexpr std::uint64_t near_most = 8 * segment_bytes;
// The most memory a thread's second search holds: its near index (5 bytes a byte of the
// largest neighbourhood) and the pages of the neighbourhood and of the segment it reads.
constexpr std::uint64_t near_thread_memory = 6 * near_most + segment_bytes;

struct span {
    std::uint64_t from, to;
};

// The first search of a segment: at each position the alignment last taken is tried, then
// the sparse index; what it finds are the segment's anchors.
class sparse_search {
  public:
    sparse_search(const inputs &in, const sparse_index &index, std::uint64_t begin,
                  std::uint64_t end, std::vector<alignment> *out)
        : in_(in), index_(index), begin_(begin), end_(end), out_(out) {}

    // Searches the segment; gives the bytes of it that its anchors do not copy exactly.
    std::uint64_t run();

  private:
    bool agrees(std::uint64_t j, std::int64_t shift) const;
    std::uint64_t extend_forward(std::uint64_t j, std::int64_t shift, std::int64_t *gained) const;

    const inputs &in_;
    const sparse_index &index_;
    std::uint64_t begin_, end_;
    std::vector<alignment> *out_;
};

// Whether the window at j agrees whole with the original shifted by `shift`.
bool sparse_search::agrees(std::uint64_t j, std::int64_t shift) const {
    std::int64_t c = static_cast<std::int64_t>(j) + shift;
    return c >= 0 && static_cast<std::uint64_t>(c) + sparse_index::window <= in_.original_length &&
           std::memcmp(in_.original + c, in_.modified + j, sparse_index::window) == 0;
}

// How far forward from j (behind an agreeing window) the alignment `shift` pays, and its
// score there (*gained).
std::uint64_t sparse_search::extend_forward(std::uint64_t j, std::int64_t shift,
                                            std::int64_t *gained) const {
    const walk::seed from_j{j, static_cast<std::uint64_t>(static_cast<std::int64_t>(j) + shift), 0,
                            0};
    walk::seed none;
    return walk::extend_forward(in_, end_, from_j, &none, walk::no_lookup{}, gained);
}

std::uint64_t sparse_search::run() {
    constexpr std::uint64_t w = sparse_index::window;
    std::uint64_t i = begin_;
    std::uint64_t done = begin_; // the end of the last alignment
    std::int64_t shift = 0;
    bool have_shift = false, have_hash = false;
    std::uint64_t h = 0;
    std::uint64_t covered = 0, differing = 0;
    while (end_ - i >= w) {
        if (!have_hash) {
            h = sparse_index::fingerprint(in_.modified + i);
            have_hash = true;
        }
        // The alignment last taken goes on first, wherever the bytes agree with it again.
        bool found = have_shift && agrees(i, shift);
        std::uint64_t c = 0;
        if (!found && index_.find(h, &c)) {
            std::int64_t other = static_cast<std::int64_t>(c) - static_cast<std::int64_t>(i);
            if (agrees(i, other)) {
                shift = other;
                found = have_shift = true;
            }
        }
        if (!found) {
            if (end_ - i == w) {
                break;
            }
            h = sparse_index::roll(h, in_.modified[i], in_.modified[i + w]);
            ++i;
            continue;
        }
        std::int64_t back = 0, forward = 0;
        std::uint64_t start = extend_back(in_, i, shift, done, &back);
        std::uint64_t stop = extend_forward(i + w, shift, &forward);
        out_->push_back({start,
                         static_cast<std::uint64_t>(static_cast<std::int64_t>(start) + shift),
                         stop - start});
        // Of its bytes, those that agree score 1 and those that differ -mismatch_cost.
        const std::int64_t score = back + static_cast<std::int64_t>(w) + forward;
        differing += (stop - start - static_cast<std::uint64_t>(score)) /
                     static_cast<std::uint64_t>(1 + mismatch_cost);
        covered += stop - start;
        done = i = stop;
        have_hash = false;
    }
    return end_ - begin_ - covered + differing;
}

// An index of a segment's neighbourhood (a few ranges of the original, near_most bytes at
// most): every position whose 8 bytes lie in the original, under a hash of them, each bucket
// in ascending order of position. An entry is the position's offset in the ranges laid end to
// end.
class near_index {
  public:
    static constexpr unsigned key_bytes = 8;
    // The memory it takes: an entry a byte and a bucket start for four.
    static constexpr std::uint64_t memory = near_most * 4 + (near_most / 4 + 1) * 4;

    // Takes its memory, once for all the builds of a thread; false when there is none.
    bool reserve(allocation_policy *policy);
    // Indexes `ranges` (ascending, disjoint, near_most bytes at most) of in's original.
    void build(const inputs &in, const std::vector<span> &ranges);

    // The entries [*first, *last) whose 8 bytes hash to the same bucket as those at p.
    void bucket(const unsigned char *p, const std::uint32_t **first,
                const std::uint32_t **last) const {
        std::uint64_t b = bucket_of(p);
        *first = entries_ + starts_[b];
        *last = entries_ + starts_[b + 1];
    }
    // The position in the original of an entry.
    std::uint64_t position(std::uint32_t entry) const {
        std::size_t k = static_cast<std::size_t>(
            std::upper_bound(offsets_.begin(), offsets_.end(), entry) - offsets_.begin() - 1);
        return ranges_[k].from + (entry - offsets_[k]);
    }
    // The entry of the first indexed byte at or after position p of the original.
    std::uint32_t entry_at(std::uint64_t p) const;

  private:
    std::uint64_t bucket_of(const unsigned char *p) const { return (load64(p) * mix) >> shift_; }

    std::vector<span> ranges_;
    std::vector<std::uint32_t> offsets_; // of each range, in the ranges laid end to end
    std::uint32_t total_ = 0;            // their bytes
    large_memory memory_;
    std::uint32_t *starts_ = nullptr;  // buckets + 1 bucket starts
    std::uint32_t *entries_ = nullptr; // one an indexed position
    unsigned shift_ = 60;              // the hash's top bits are its bucket
};

bool near_index::reserve(allocation_policy *policy) {
    if (!memory_.allocate(memory, false, policy)) {
        return false;
    }
    entries_ = static_cast<std::uint32_t *>(memory_.data());
    starts_ = entries_ + near_most;
    return true;
}

void near_index::build(const inputs &in, const std::vector<span> &ranges) {
    ranges_ = ranges;
    offsets_.clear();
    // The positions of a range that have 8 bytes of the original behind them.
    const std::uint64_t last_key =
        in.original_length >= key_bytes ? in.original_length - key_bytes + 1 : 0;
    std::uint64_t total = 0, count = 0;
    for (const span &s : ranges_) {
        offsets_.push_back(static_cast<std::uint32_t>(total));
        total += s.to - s.from;
        count += std::min(s.to, last_key) > s.from ? std::min(s.to, last_key) - s.from : 0;
    }
    total_ = static_cast<std::uint32_t>(total);
    // Four positions a bucket, or fewer.
    unsigned bits = 4;
    while ((std::uint64_t{1} << bits) < count / 4) {
        ++bits;
    }
    shift_ = 64 - bits;
    const std::uint64_t buckets = std::uint64_t{1} << bits;
    std::memset(starts_, 0, (buckets + 1) * sizeof *starts_);
    for (const span &s : ranges_) {
        for (std::uint64_t p = s.from; p < std::min(s.to, last_key); ++p) {
            ++starts_[bucket_of(in.original + p)];
        }
    }
    // starts_[b] becomes where bucket b ends, and moves back to where it starts as the
    // bucket is filled from its last position back.
    for (std::uint64_t b = 0; b < buckets; ++b) {
        starts_[b + 1] += starts_[b];
    }
    for (std::size_t k = ranges_.size(); k-- > 0;) {
        const span &s = ranges_[k];
        for (std::uint64_t p = std::min(s.to, last_key); p > s.from;) {
            --p;
            entries_[--starts_[bucket_of(in.original + p)]] =
                offsets_[k] + static_cast<std::uint32_t>(p - s.from);
        }
    }
}

std::uint32_t near_index::entry_at(std::uint64_t p) const {
    std::size_t k = static_cast<std::size_t>(
        std::upper_bound(ranges_.begin(), ranges_.end(), p,
                         [](std::uint64_t x, const span &s) { return x < s.from; }) -
        ranges_.begin());
    if (k == 0) {
        return 0;
    }
    const span &s = ranges_[k - 1];
    if (p < s.to) {
        return offsets_[k - 1] + static_cast<std::uint32_t>(p - s.from);
    }
    return k < ranges_.size() ? offsets_[k] : total_;
}

// The second search of a segment, as the dense search goes, with the candidates of the near
// index and of the anchors.
class near_search {
  public:
    near_search(const inputs &in, const near_index &index, const std::vector<alignment> &anchors,
                std::uint64_t begin, std::uint64_t end, std::vector<alignment> *out)
        : in_(in), index_(index), anchors_(anchors), begin_(begin), end_(end), out_(out) {}

    void run() {
        walk::segment(
            in_, begin_, end_,
            [this](std::uint64_t j, std::int64_t shift) { return lookup(j, shift); }, out_);
    }

  private:
    walk::seed lookup(std::uint64_t j, std::int64_t shift) const;

    const inputs &in_;
    const near_index &index_;
    const std::vector<alignment> &anchors_;
    std::uint64_t begin_, end_;
    std::vector<alignment> *out_;
};

// The best candidate for the modified file at j (walk::best_candidate) of the near index,
// and the anchor over j: its source need not be in the near index.
walk::seed near_search::lookup(std::uint64_t j, std::int64_t shift) const {
    walk::best_candidate best(in_, j, end_, shift);
    if (end_ - j < near_index::key_bytes) {
        return best.best();
    }
    const std::int64_t predicted = best.predicted();
    const std::uint32_t *first, *last;
    index_.bucket(in_.modified + j, &first, &last);
    if (last - first > 2 * walk::crowd_reach) {
        std::uint32_t probe =
            index_.entry_at(predicted <= 0 ? 0 : static_cast<std::uint64_t>(predicted));
        const std::uint32_t *mid = std::lower_bound(first, last, probe);
        first = mid - first > walk::crowd_reach ? mid - walk::crowd_reach : first;
        last = last - mid > walk::crowd_reach ? mid + walk::crowd_reach : last;
    }
    for (const std::uint32_t *e = first; e < last; ++e) {
        best.consider(index_.position(*e));
    }
    auto over = std::upper_bound(anchors_.begin(), anchors_.end(), j,
                                 [](std::uint64_t x, const alignment &a) { return x < a.to; });
    if (over != anchors_.begin() && (over - 1)->to + (over - 1)->length > j) {
        best.consider((over - 1)->from + (j - (over - 1)->to));
    }
    return best.best();
}

// The nearest anchors outside each segment: the last one before it and the first one after.
struct outside {
    const alignment *before = nullptr;
    const alignment *after = nullptr;
};

// The neighbourhood of the segment [begin, end), ascending and merged, into *out.
void neighbourhood(const inputs &in, const std::vector<alignment> &anchors, const outside &near,
                   std::uint64_t begin, std::uint64_t end, std::vector<span> *out) {
    const std::int64_t length = static_cast<std::int64_t>(in.original_length);
    const std::int64_t reach = static_cast<std::int64_t>(near_reach);
    auto add = [&](std::int64_t from, std::int64_t to) {
        from = std::max<std::int64_t>(from, 0);
        to = std::min(to, length);
        if (from < to) {
            out->push_back({static_cast<std::uint64_t>(from), static_cast<std::uint64_t>(to)});
        }
    };
    auto merge = [&] {
        std::sort(out->begin(), out->end(),
                  [](const span &x, const span &y) { return x.from < y.from; });
        std::size_t n = 0;
        for (const span &s : *out) {
            if (n > 0 && s.from <= (*out)[n - 1].to) {
                (*out)[n - 1].to = std::max((*out)[n - 1].to, s.to);
            } else {
                (*out)[n++] = s;
            }
        }
        out->resize(n);
    };
    auto along = [&](const alignment *a) {
        if (a) {
            std::int64_t shift =
                static_cast<std::int64_t>(a->from) - static_cast<std::int64_t>(a->to);
            add(static_cast<std::int64_t>(begin) + shift - reach,
                static_cast<std::int64_t>(end) + shift + reach);
        }
    };
    for (std::int64_t margin : {8 * reach, reach, std::int64_t{0}}) {
        out->clear();
        along(near.before);
        along(near.after);
        for (const alignment &a : anchors) {
            add(static_cast<std::int64_t>(a.from) - margin,
                static_cast<std::int64_t>(a.from + a.length) + margin);
        }
        merge();
        std::uint64_t bytes = 0;
        for (const span &s : *out) {
            bytes += s.to - s.from;
        }
        if (bytes <= near_most) {
            return;
        }
    }
}

// A thread's memory between the segments it searches.
struct near_scratch {
    near_index index;
    bool reserved = false;
    std::vector<span> around;
    std::vector<mapped_file::range> read;
};

// Gives back the pages of the original a segment read: its neighbourhood and the sources of
// its alignments, the ranges merged into as few calls as the system takes.
void drop_read(const mapped_file *map, const std::vector<span> &around,
               const std::vector<alignment> &aligned, std::vector<mapped_file::range> *read) {
    if (!map) {
        return;
    }
    read->clear();
    for (const span &s : around) {
        read->push_back({s.from, s.to});
    }
    for (const alignment &a : aligned) {
        read->push_back({a.from, a.from + a.length});
    }
    std::sort(
        read->begin(), read->end(),
        [](const mapped_file::range &x, const mapped_file::range &y) { return x.from < y.from; });
    std::size_t n = 0;
    for (const mapped_file::range &s : *read) {
        if (n > 0 && s.from <= (*read)[n - 1].to) {
            (*read)[n - 1].to = std::max((*read)[n - 1].to, s.to);
        } else {
            (*read)[n++] = s;
        }
    }
    map->drop_ranges(read->data(), n);
}

// Alignments that continue one another in both files (across a segment's end) become one.
void join_continued(std::vector<alignment> *found) {
    std::size_t n = 0;
    for (const alignment &a : *found) {
        if (n > 0) {
            alignment &last = (*found)[n - 1];
            if (last.to + last.length == a.to && last.from + last.length == a.from) {
                last.length += a.length;
                continue;
            }
        }
        (*found)[n++] = a;
    }
    found->resize(n);
}

} // namespace

bool find_sparse_alignments(run &r, const inputs &in, const sparse_index &index, unsigned threads,
                            std::uint64_t budget, const mapped_file *original_map,
                            const mapped_file *modified_map, std::vector<alignment> *found,
                            bool *out_of_memory) {
    const std::uint64_t segments = (in.modified_length + segment_bytes - 1) / segment_bytes;
    auto segment = [&](std::size_t k, std::uint64_t *begin, std::uint64_t *end) {
        *begin = k * segment_bytes;
        *end = std::min(in.modified_length, *begin + segment_bytes);
    };
    std::vector<std::vector<alignment>> parts(segments);
    std::vector<std::uint64_t> inexact(segments); // bytes the anchors do not copy exactly
    std::vector<near_scratch> scratch(threads ? threads : 1);
    std::atomic<std::uint64_t> done{0};
    r.progress.stage(10, 60, 2 * segments);
    // First the anchors of every segment, for the neighbourhoods of the second search.
    tasks_end searched = run_tasks(segments, threads, &r.cancel, [&](std::size_t k, unsigned t) {
        std::uint64_t begin, end;
        segment(k, &begin, &end);
        inexact[k] = sparse_search(in, index, begin, end, &parts[k]).run();
        if (modified_map) {
            modified_map->drop(begin, end);
        }
        drop_read(original_map, {}, parts[k], &scratch[t].read);
        ++done;
        return t != 0 || r.progress.at(done);
    });
    std::vector<outside> near(segments);
    for (std::size_t k = 1; k < segments; ++k) {
        near[k].before = parts[k - 1].empty() ? near[k - 1].before : &parts[k - 1].back();
    }
    for (std::size_t k = segments; k-- > 1;) {
        near[k - 1].after = parts[k].empty() ? near[k].after : &parts[k].front();
    }
    // The anchors a segment's second search replaces are kept beside until every search is
    // done: they are its neighbours' nearest anchors.
    std::vector<std::vector<alignment>> anchors(segments);
    // As many threads search again as the budget leaves room for beside the index, with some
    // of the 64 MiB of pages a create may hold above its budget.
    const unsigned second = static_cast<unsigned>(std::clamp<std::uint64_t>(
        (budget / 2 + (std::uint64_t{48} << 20)) / near_thread_memory, 1, scratch.size()));
    if (searched == tasks_end::done) {
        searched = run_tasks(segments, second, &r.cancel, [&](std::size_t k, unsigned t) {
            std::uint64_t begin, end;
            segment(k, &begin, &end);
            const bool again = (near[k].before || near[k].after || !parts[k].empty()) &&
                               inexact[k] >= worth_searching;
            near_scratch &own = scratch[t];
            own.around.clear();
            if (again) {
                if (!own.reserved) {
                    if (!own.index.reserve(r.allocations)) {
                        throw std::bad_alloc();
                    }
                    own.reserved = true;
                }
                anchors[k].swap(parts[k]);
                neighbourhood(in, anchors[k], near[k], begin, end, &own.around);
                own.index.build(in, own.around);
                near_search(in, own.index, anchors[k], begin, end, &parts[k]).run();
                if (modified_map) {
                    modified_map->drop(begin, end);
                }
                drop_read(original_map, own.around, parts[k], &own.read);
            }
            ++done;
            return t != 0 || r.progress.at(done);
        });
    }
    *out_of_memory = searched == tasks_end::out_of_memory;
    if (searched != tasks_end::done) {
        return false;
    }
    anchors.clear();
    join_segments(parts, found);
    join_continued(found);
    return true;
}

} // namespace varn::compact

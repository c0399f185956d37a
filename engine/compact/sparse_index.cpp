#include "compact/sparse_index.h"

#include "core/bytes.h"
#include "core/little_endian.h"
#include "core/tasks.h"

#include <algorithm>
#include <atomic>
#include <cstring>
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

// An alignment's weights, in bytes of the modified file: an agreeing byte counts 1, a
// differing one -mismatch_cost; it ends where its score has fallen `give_up` below its best,
// and is cut back to where the best was.
constexpr std::int64_t mismatch_cost = 1;
constexpr std::int64_t give_up = 32;
// The modified file is searched in segments of this many bytes, independently; the pages a
// segment read go back when it is done, so that each thread holds at most a few MiB of them.
constexpr std::uint64_t segment_bytes = std::uint64_t{2} << 20;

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

class sparse_search {
  public:
    sparse_search(const inputs &in, const sparse_index &index, std::uint64_t begin,
                  std::uint64_t end, std::vector<alignment> *out)
        : in_(in), index_(index), begin_(begin), end_(end), out_(out) {}

    void run();

  private:
    bool agrees(std::uint64_t j, std::int64_t shift) const;
    std::uint64_t extend_back(std::uint64_t i, std::int64_t shift, std::uint64_t limit) const;
    std::uint64_t extend_forward(std::uint64_t j, std::int64_t shift) const;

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

// How far back from i the alignment `shift` pays, going no further than `limit`.
std::uint64_t sparse_search::extend_back(std::uint64_t i, std::int64_t shift,
                                         std::uint64_t limit) const {
    std::int64_t score = 0, best = 0;
    std::uint64_t best_at = i;
    for (std::uint64_t k = i; k > limit && static_cast<std::int64_t>(k) + shift > 0;) {
        --k;
        score += in_.original[static_cast<std::int64_t>(k) + shift] == in_.modified[k]
                     ? 1
                     : -mismatch_cost;
        if (score > best) {
            best = score;
            best_at = k;
        } else if (score <= best - give_up) {
            break;
        }
    }
    return best_at;
}

// How far forward from j (behind an agreeing window) the alignment `shift` pays.
std::uint64_t sparse_search::extend_forward(std::uint64_t j, std::int64_t shift) const {
    const std::uint64_t stop = std::min<std::uint64_t>(
        end_, static_cast<std::uint64_t>(static_cast<std::int64_t>(in_.original_length) - shift));
    std::int64_t score = 0, best = 0;
    std::uint64_t best_at = j;
    while (j < stop) {
        const unsigned char *from = in_.original + static_cast<std::int64_t>(j) + shift;
        std::uint64_t same = common_prefix(from, in_.modified + j, stop - j);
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
    }
    return best_at;
}

void sparse_search::run() {
    constexpr std::uint64_t w = sparse_index::window;
    std::uint64_t i = begin_;
    std::uint64_t done = begin_; // the end of the last alignment
    std::int64_t shift = 0;
    bool have_shift = false, have_hash = false;
    std::uint64_t h = 0;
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
        std::uint64_t start = extend_back(i, shift, done);
        std::uint64_t stop = extend_forward(i + w, shift);
        out_->push_back({start,
                         static_cast<std::uint64_t>(static_cast<std::int64_t>(start) + shift),
                         stop - start});
        done = i = stop;
        have_hash = false;
    }
}

} // namespace

bool find_sparse_alignments(run &r, const inputs &in, const sparse_index &index, unsigned threads,
                            const mapped_file *original_map, const mapped_file *modified_map,
                            std::vector<alignment> *found, bool *out_of_memory) {
    std::uint64_t segments = (in.modified_length + segment_bytes - 1) / segment_bytes;
    std::vector<std::vector<alignment>> parts(segments);
    std::atomic<std::uint64_t> done{0};
    r.progress.stage(10, 60, segments);
    tasks_end searched = run_tasks(segments, threads, &r.cancel, [&](std::size_t k, unsigned t) {
        std::uint64_t begin = k * segment_bytes;
        std::uint64_t end = std::min(in.modified_length, begin + segment_bytes);
        sparse_search(in, index, begin, end, &parts[k]).run();
        // Both files are read again only when the blocks are coded.
        if (modified_map) {
            modified_map->drop(begin, end);
        }
        if (original_map) {
            for (const alignment &a : parts[k]) {
                original_map->drop(a.from, a.from + a.length);
            }
        }
        ++done;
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

#include "plain/diff.h"

#include "core/io.h"
#include "core/messages.h"
#include "core/report.h"
#include "core/state.h"
#include "plain/cache.h"
#include "plain/crc32.h"
#include "plain/diff_index.h"
#include "plain/diff_keys.h"
#include "plain/diff_marks.h"
#include "plain/diff_writer.h"
#include "plain/patch.h"
#include "plain/read_regions.h"
#include "plain/search_index.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <sched.h>
#include <system_error>
#include <thread>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace varn {

std::uint32_t indexsize = initial_indexsize;

namespace {
unsigned threads_wanted = 0; // 0: one per core the process may run on, up to sixteen
} // namespace

void set_search_threads(unsigned threads) {
    threads_wanted = threads;
}

unsigned search_threads() {
    if (threads_wanted > 0) {
        return threads_wanted < search_index::max_threads ? threads_wanted
                                                          : search_index::max_threads;
    }
    // The cores this process may run on, which a CPU set can make fewer than the machine's.
    unsigned cores = 0;
    cpu_set_t usable;
    if (sched_getaffinity(0, sizeof usable, &usable) == 0) {
        cores = static_cast<unsigned>(CPU_COUNT(&usable));
    }
    cores = cores > 0 ? cores : std::thread::hardware_concurrency();
    return cores == 0 ? 1 : cores < search_index::max_threads ? cores : search_index::max_threads;
}

namespace detail {
namespace {

constexpr std::uint32_t min_match = block_size;
constexpr std::uint32_t reusable_match = 32; // shorter matches remove their index entry

// How far the scan goes between giving back pages of large mapped files: the modified
// file's behind it each time (they are not read again but for the bytes of an addition). An
// original held whole stays whole: all of it given back every 16 MiB of the scan, most of it
// came back within milliseconds, and swc's create (52 MB binaries) peaked at 83 MiB either
// way, but took 5 % longer.
constexpr std::uint32_t release_every = 1u << 20;
// Files smaller than this together stay mapped whole; they need no looking after.
constexpr std::uint64_t release_above = std::uint64_t{96} << 20;
// A longer original is not held whole. The scan reads some part of nearly every 64 KiB of an
// original within a few MiB of the modified file (of a 125 MiB binary, 80 % of the regions
// within 36 ms and all within a quarter of a second), so held whole beside the index (8 bytes
// a block) it took more memory than the peers: 158 MiB to xdelta3's 151. Of a longer one, the
// regions not read since the release before the last are given back at each release, and it
// is mapped where no huge page can map it (else a region given back would take its whole
// huge page with it): 136 MiB, for 3-5 % more time. A 93 MiB original held whole peaked at
// 145-150 MiB (xdelta3: 150) once the page cache held it in 2 MiB pieces; given back, at
// 110-114 MiB, for about 5 % more time.
constexpr std::uint64_t hold_original_up_to = std::uint64_t{64} << 20;
// Originals up to this length are scanned in segments side by side. On larger ones, native
// binaries with their hundreds of thousands of short matches, too many of the segments'
// matches are not the search's (an earlier segment used their entries) and the search's
// checking and scanning of its own cost more than the segments save: measured on binaries
// of 27 MB, 0.45 s became 0.6 s, where originals of 9-12 MB gained up to a fifth.
constexpr std::uint32_t segments_up_to = 16u << 20;
// Threads that help give back the pages of the index and of the mapped files at the end, at
// most: with seven, typescript's create (23 MiB of slots, two 9 MB files) took 24.8 ms
// instead of 28.2, esbuild's 48.4 instead of 50.4 (60 runs of each, side by side); with three,
// a little more.
constexpr unsigned release_helpers = 7;

// The percentage of the scan at position s, rounded as the progress has always been: single
// precision, truncated.
std::int32_t percent_at(std::uint64_t s, std::uint32_t tolen) {
    return static_cast<std::int32_t>(static_cast<float>(s) / static_cast<float>(tolen) * 100.0f);
}

// The first position after s whose percentage differs from s's; UINT64_MAX when there is
// none before tolen. The percentage never falls as s grows.
std::uint64_t next_percent_change(std::uint64_t s, std::uint32_t tolen) {
    std::int32_t now = percent_at(s, tolen);
    if (percent_at(tolen - 1u, tolen) == now) {
        return UINT64_MAX;
    }
    std::uint64_t lo = s, hi = tolen - 1u; // percent(lo) == now, percent(hi) != now
    while (hi - lo > 1) {
        std::uint64_t mid = lo + (hi - lo) / 2;
        (percent_at(mid, tolen) == now ? lo : hi) = mid;
    }
    return hi;
}

// The number of leading bytes in which a and b agree, of the first n.
std::uint64_t common_prefix(const unsigned char *a, const unsigned char *b, std::uint64_t n) {
    std::uint64_t i = 0;
#if defined(__SSE2__)
    while (n - i >= 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a + i));
        __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + i));
        auto same = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y)));
        if (same != 0xFFFFu) {
            return i + static_cast<std::uint64_t>(__builtin_ctz(~same));
        }
        i += 16;
    }
#endif
    while (n - i >= 8) {
        std::uint64_t x = 0, y = 0;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        if (x != y) {
            return i + static_cast<std::uint64_t>(__builtin_ctzll(x ^ y) / 8);
        }
        i += 8;
    }
    while (i < n && a[i] == b[i]) {
        ++i;
    }
    return i;
}

// Both files mapped into memory: every read is a memory access and never fails. The scan
// only asks for windows that lie wholly inside the files.
struct mapped_inputs {
    const unsigned char *from;
    const unsigned char *to;
    const mapped_file *from_map;
    const mapped_file *to_map;
    read_regions *regions = nullptr; // an original not held whole: what the scan reads of it

    // Pages of large files count against the run's memory while they stay mapped in: the
    // modified file's behind `done` go (those of an addition still to write fault back in),
    // and of an original not held whole, the regions not read lately.
    void release(std::uint64_t done) {
        if (std::uint64_t{from_map->length()} + to_map->length() > release_above) {
            to_map->drop(0, done);
            if (regions) {
                regions->turn();
            }
        }
    }

    const unsigned char *span(std::uint64_t s, std::uint32_t tolen, std::uint32_t *avail) {
        *avail = static_cast<std::uint32_t>(tolen - s);
        return to + s;
    }
    bool window_to(std::uint64_t s, unsigned char *t) {
        std::memcpy(t, to + s, block_size);
        return true;
    }
    const unsigned char *window_from(std::uint32_t c) {
        if (regions) {
            regions->mark(c);
        }
        return from + c;
    }
    void prefetch_from(std::uint32_t c) { __builtin_prefetch(from + c); }
    bool same_byte(std::uint64_t c, std::uint64_t s, bool *same) {
        if (regions) {
            regions->mark(c);
        }
        *same = from[c] == to[s];
        return true;
    }
    bool agree(std::uint64_t c, std::uint64_t s, std::uint64_t limit, std::uint64_t *n) {
        *n = common_prefix(from + c, to + s, limit);
        if (regions) {
            regions->mark(c, *n); // and the byte that differs
        }
        return true;
    }
    bool copy_modified(std::uint32_t at, std::uint32_t length, patch_writer &out) {
        out.bytes(to + at, length);
        return true;
    }
};

// Files read through their caches: the modified file always, the original when its cache
// does not hold it whole. A cache read may refill the block an earlier one pointed into, so
// nothing is kept across reads of the same cache; a failed read has been reported.
struct cached_inputs {
    const unsigned char *from_whole; // the original in memory, or nullptr
    std::uint32_t fromlen;

    void release(std::uint64_t) {} // the caches hold what they hold

    // The scan reads a run's windows from the span after other reads of the cache: a match's
    // addition is copied through it, and may refill the very block the span lay in. So the
    // span is a copy of the bytes there, as many as the longest run takes.
    static constexpr std::uint32_t span_most = 1024;
    unsigned char spanned[span_most];
    const unsigned char *span(std::uint64_t s, std::uint32_t, std::uint32_t *avail) {
        const unsigned char *p =
            cache_span(&tocache, static_cast<std::uint32_t>(s), block_size, avail);
        if (!p) {
            return nullptr;
        }
        *avail = *avail < span_most ? *avail : span_most;
        std::memcpy(spanned, p, *avail);
        return spanned;
    }
    bool window_to(std::uint64_t s, unsigned char *t) {
        const unsigned char *p = readfromcache(&tocache, static_cast<std::uint32_t>(s), block_size);
        if (p) {
            std::memcpy(t, p, block_size);
        }
        return p != nullptr;
    }
    const unsigned char *window_from(std::uint32_t c) {
        return from_whole ? from_whole + c : readfromcache(&fromcache, c, block_size);
    }
    void prefetch_from(std::uint32_t c) {
        if (from_whole) {
            __builtin_prefetch(from_whole + c);
        }
    }
    bool same_byte(std::uint64_t c, std::uint64_t s, bool *same) {
        unsigned char a = 0;
        if (from_whole) {
            a = from_whole[c];
        } else if (const unsigned char *p =
                       readfromcache(&fromcache, static_cast<std::uint32_t>(c), 1)) {
            a = *p;
        } else {
            return false;
        }
        const unsigned char *b = readfromcache(&tocache, static_cast<std::uint32_t>(s), 1);
        if (!b) {
            return false;
        }
        *same = a == *b;
        return true;
    }
    bool agree(std::uint64_t c, std::uint64_t s, std::uint64_t limit, std::uint64_t *agreed) {
        std::uint64_t n = 0;
        while (n < limit) {
            std::uint32_t avail_from = 0, avail_to = 0;
            const unsigned char *a = nullptr;
            if (from_whole) {
                a = from_whole + c + n;
                avail_from = static_cast<std::uint32_t>(limit - n);
            } else if (!(a = cache_span(&fromcache, static_cast<std::uint32_t>(c + n), 1,
                                        &avail_from))) {
                return false;
            }
            const unsigned char *b =
                cache_span(&tocache, static_cast<std::uint32_t>(s + n), 1, &avail_to);
            if (!b) {
                return false;
            }
            std::uint64_t m = limit - n;
            m = avail_from < m ? avail_from : m;
            m = avail_to < m ? avail_to : m;
            std::uint64_t k = common_prefix(a, b, m);
            n += k;
            if (k < m) {
                break;
            }
        }
        *agreed = n;
        return true;
    }
    bool copy_modified(std::uint32_t at, std::uint32_t length, patch_writer &out) {
        while (length > 0) {
            std::uint32_t avail = 0;
            const unsigned char *p = cache_span(&tocache, at, 1, &avail);
            if (!p) {
                return false;
            }
            std::uint32_t n = avail < length ? avail : length;
            out.bytes(p, n);
            at += n;
            length -= n;
        }
        return true;
    }
};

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

// A count for each of a few 32-bit numbers (keys, slots), 0 for the others.
class small_tally {
  public:
    small_tally() = default;
    small_tally(const small_tally &) = delete;
    small_tally &operator=(const small_tally &) = delete;
    ~small_tally() { std::free(cells_); }

    bool contains(std::uint32_t key) const { return get(key) > 0; }
    std::int32_t get(std::uint32_t key) const {
        if (used_ == 0) {
            return 0;
        }
        for (std::uint32_t i = place(key);; i = (i + 1) & (capacity_ - 1)) {
            if (!cells_[i].used) {
                return 0;
            }
            if (cells_[i].key == key) {
                return cells_[i].count;
            }
        }
    }
    // False when there is no memory for it.
    bool add(std::uint32_t key, std::int32_t n) {
        if (2 * (used_ + 1) > capacity_ && !grow()) {
            return false;
        }
        put(key, n);
        return true;
    }
    void clear() {
        if (used_ > 0) {
            std::memset(cells_, 0, std::size_t{capacity_} * sizeof *cells_);
            used_ = 0;
        }
    }

  private:
    struct cell {
        std::uint32_t key;
        std::int32_t count;
        std::uint32_t used;
    };
    std::uint32_t place(std::uint32_t key) const { return (key * 0x9E3779B1u) >> shift_; }
    void put(std::uint32_t key, std::int32_t n) {
        std::uint32_t i = place(key);
        while (cells_[i].used && cells_[i].key != key) {
            i = (i + 1) & (capacity_ - 1);
        }
        if (!cells_[i].used) {
            cells_[i] = cell{key, 0, 1};
            ++used_;
        }
        cells_[i].count += n;
    }
    bool grow() {
        std::uint32_t capacity = capacity_ ? 2 * capacity_ : 1024;
        auto *cells = static_cast<cell *>(std::calloc(capacity, sizeof(cell)));
        if (!cells) {
            return false;
        }
        cell *old = cells_;
        std::uint32_t old_capacity = capacity_;
        cells_ = cells;
        capacity_ = capacity;
        shift_ = 32 - static_cast<std::uint32_t>(__builtin_ctz(capacity));
        used_ = 0;
        for (std::uint32_t i = 0; i < old_capacity; ++i) {
            if (old[i].used) {
                put(old[i].key, old[i].count);
            }
        }
        std::free(old);
        return true;
    }

    cell *cells_ = nullptr;
    std::uint32_t capacity_ = 0; // a power of two
    std::uint32_t shift_ = 32;
    std::uint32_t used_ = 0;
};

// What the search, taking the findings of the scans of segments in order, knows of removals:
// those it has made itself (the true ones), and those the scan of the current segment made
// up to where the search stands. A scan's finding at a position depends only on whether each
// entry whose window equals the position's is removed, so it holds where no entry of the
// position's key is removed in the one and not the other. Where the scan found nothing, it
// holds as well where the only such entries are removed for the search alone: with fewer
// live entries there is still none to match. For each key the ledger counts the true
// removals, and for the segment those that the scan made as well and those the scan alone
// made.
class removal_ledger {
  public:
    removal_ledger() = default;
    removal_ledger(const removal_ledger &) = delete;
    removal_ledger &operator=(const removal_ledger &) = delete;
    ~removal_ledger() { std::free(removed_); }
    bool allocate(std::uint32_t slots) {
        removed_ = static_cast<std::uint64_t *>(std::calloc(slots / 64 + 1, sizeof *removed_));
        return removed_ != nullptr;
    }

    bool removed(std::uint32_t slot) const { return (removed_[slot / 64] >> (slot % 64)) & 1u; }
    // The search removes the entry in `slot`, of `key`. False (reported) when there is no
    // memory to note it.
    bool remove(std::uint32_t slot, std::uint32_t key) {
        removed_[slot / 64] |= std::uint64_t{1} << (slot % 64);
        bool ok = true_.add(key, 1);
        if (ok && by_scan_.contains(slot)) {
            ok = both_.add(key, 1) && scan_only_.add(key, -1);
            --scan_only_count_;
        }
        return ok || out_of_memory();
    }
    // The scan of the segment removed it, before the position the search is at.
    bool scan_removed(std::uint32_t slot, std::uint32_t key) {
        bool ok = by_scan_.add(slot, 1);
        if (ok && removed(slot)) {
            ok = both_.add(key, 1);
        } else if (ok) {
            ok = scan_only_.add(key, 1);
            ++scan_only_count_;
        }
        return ok || out_of_memory();
    }
    void next_segment() {
        by_scan_.clear();
        both_.clear();
        scan_only_.clear();
        scan_only_count_ = 0;
    }

    // True when some entry of the key is removed for the scan alone: a finding of nothing
    // there may not hold.
    bool scan_alone(std::uint32_t key) const {
        return scan_only_count_ > 0 && scan_only_.get(key) > 0;
    }
    bool any_scan_alone() const { return scan_only_count_ > 0; }
    // True when some entry of the key is removed for the search and not for the scan, or the
    // other way round: a match found there may not hold.
    bool differs(std::uint32_t key) const {
        return true_.get(key) > both_.get(key) || scan_alone(key);
    }

  private:
    static bool out_of_memory() {
        varn_error(msg_out_of_memory, nullptr);
        return false;
    }

    std::uint64_t *removed_ = nullptr; // a bit per slot: removed by the search
    small_tally true_;                 // per key: the true removals
    small_tally both_;                 // the segment's removals that are true ones too
    small_tally scan_only_;            // the segment's removals that are not
    std::uint32_t scan_only_count_ = 0;
    small_tally by_scan_; // the segment's removals, by slot
};

// Which entries a scan takes as removed: the search on its own removes them in the index
// itself; scans side by side keep them in a set of their own, or (the search taking their
// findings) in its ledger.
class removal_view {
  public:
    explicit removal_view(const search_index &index) : index_(index) {}
    explicit removal_view(const search_index &index, small_tally *own) : index_(index), own_(own) {}
    explicit removal_view(const search_index &index, removal_ledger *ledger)
        : index_(index), ledger_(ledger) {}

    // Besides the entries removed in the index, which never are candidates.
    bool gone(std::uint32_t slot) const {
        return own_ ? own_->contains(slot) : ledger_ ? ledger_->removed(slot) : false;
    }
    // Removes the entry in `slot`, of `key`. False when there is no memory to note it.
    bool remove(std::uint32_t slot, std::uint32_t key) {
        if (own_) {
            return own_->add(slot, 1);
        }
        if (ledger_) {
            return ledger_->remove(slot, key);
        }
        index_.remove(slot);
        return true;
    }

  private:
    const search_index &index_;
    small_tally *own_ = nullptr;
    removal_ledger *ledger_ = nullptr;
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
    constexpr std::uint32_t slot_ahead = 8;
    // Only one hit ahead: asked for further ahead, the bytes are mostly for hits that the
    // next match covers, and those reads hold up the ones the scan waits for.
    constexpr std::uint32_t candidate_ahead = 1;
    constexpr std::uint32_t shortest_run = 32;
    constexpr std::uint32_t longest_run = 512;
    constexpr std::uint32_t marked_run = 2048; // positions whose marks are read at a time
    static_assert(longest_run + block_size - 1 <= cached_inputs::span_most);
    std::uint32_t keys[longest_run];
    std::uint32_t hit[marked_run]; // positions in the run whose key may be held
    std::uint32_t hitkeys[marked_run];
    std::uint32_t homes[marked_run];
    bool held[marked_run];                            // a live entry may hold the key
    const std::uint32_t barren_home = index_.slots(); // no slot's: the window matches nothing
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
        std::uint32_t hits = 0;
        std::uint32_t marked_n = n < marked_run ? n : marked_run;
        const bool marked = marks && marks->reach(base, base + marked_n);
        if (marked) {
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
                    hit[hits++] = static_cast<std::uint32_t>(w * 64 + __builtin_ctzll(m) - base);
                }
            }
        } else {
            n = n < run ? n : run;
            hits = passing_windows(index_, spent_, p, n, keys, hit, hitkeys, passing_,
                                   base - passing_first_);
        }
        // What the hits need from memory is asked for ahead of them, in two stages: the keys'
        // home slots well ahead, then (the slots being there) the first candidate's bytes of
        // the original; a hit inside a match costs no more than its slot's line.
        // A hit inside the match just written needs nothing: its key is not even worked out.
        auto find_slot = [&](std::uint32_t k) {
            if (base + hit[k] < s) {
                return;
            }
            if (marked) {
                hitkeys[k] = crc32_sliced(p + hit[k]);
            }
            if (barren_.holds(hitkeys[k], p + hit[k])) {
                homes[k] = barren_home; // a window met again within a few hits is tried again
                return;
            }
            homes[k] = index_.home(hitkeys[k]);
            index_.prefetch_slot(homes[k]);
        };
        auto find_candidate = [&](std::uint32_t k) {
            if (homes[k] == barren_home) {
                held[k] = false;
                return;
            }
            std::uint32_t e =
                index_.first_candidate(homes[k], index_.tag(hitkeys[k]),
                                       [this](std::uint32_t i) { return view_.gone(i); });
            held[k] = !search_index::free_slot(e);
            if (held[k]) {
                in.prefetch_from(index_.offset_of(e));
            } else {
                spent_.add(hitkeys[k]);
            }
        };
        for (std::uint32_t k = 0; k < hits && k < slot_ahead; ++k) {
            find_slot(k);
        }
        for (std::uint32_t k = 0; k < hits && k < candidate_ahead; ++k) {
            find_candidate(k);
        }
        bool matched = false;
        for (std::uint32_t k = 0; k < hits; ++k) {
            if (k + slot_ahead < hits) {
                find_slot(k + slot_ahead);
            }
            if (k + candidate_ahead < hits && base + hit[k + candidate_ahead] >= s) {
                find_candidate(k + candidate_ahead);
            }
            std::uint64_t h = base + hit[k];
            if (h < s || !held[k]) {
                continue; // inside the last match, or no entry of the key
            }
            if (!out.visit(s, h) || !candidates(in, h, homes[k], hitkeys[k])) {
                return false;
            }
            if (bestlen < min_match) {
                barren_.add(hitkeys[k], p + hit[k]); // no candidate had its 16 bytes
                continue;
            }
            if (!out.matched(in, h, hitkeys[k], *this)) {
                return false;
            }
            if (bestlen < reusable_match && !view_.remove(best, hitkeys[k])) {
                return false; // short matches are used once
            }
            s = h + bestlen;
            matched = true;
            if (s >= base + n) {
                break;
            }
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

// A match as a scan of a segment finds it.
struct found_match {
    std::uint32_t at;
    std::uint32_t offset;
    std::uint32_t length;
    std::uint32_t slot; // its entry's
    std::uint32_t key;  // its window's
};

// The matches of a segment, in order.
using match_list = grown_list<found_match>;

// Scans of the modified file's segments, side by side on threads of their own, each from
// the segment's start as if nothing came before it and with removals of its own: the
// search then takes their findings in order (search::take_segments), checking each against
// what it knows. Where the search comes to a segment no thread has begun, it scans it
// itself.
class segment_scans {
  public:
    static constexpr std::uint32_t segment = 1u << 18; // positions

    segment_scans() = default;
    segment_scans(const segment_scans &) = delete;
    segment_scans &operator=(const segment_scans &) = delete;
    ~segment_scans() { stop(); }

    // Starts `threads` threads on the `positions` positions of the mapped files. False (and
    // nothing running) when the system gives no threads or memory.
    bool start(const search_index &index, const unsigned char *from, const unsigned char *to,
               std::uint32_t fromlen, std::uint32_t tolen, std::uint32_t positions,
               unsigned threads);
    void stop();

    std::uint32_t count() const { return count_; }
    std::uint64_t begin(std::uint32_t j) const { return std::uint64_t{j} * segment; }
    std::uint64_t end(std::uint32_t j) const {
        return j + 1 < count_ ? std::uint64_t{j + 1} * segment : positions_;
    }
    // What the scan of a segment found: its matches, and a bit for each position it met whose
    // key the index's filter passes (a position whose key has no entry has none removed).
    struct findings {
        findings() = default;
        findings(const findings &) = delete;
        findings &operator=(const findings &) = delete;
        ~findings() { std::free(passing); }
        match_list matches;
        std::uint64_t *passing = nullptr;
    };
    // The findings of segment j, once they are there; nullptr when the search is to scan it
    // itself (no thread had begun it, or its thread failed).
    const findings *take(std::uint32_t j);
    void done_with(std::uint32_t j) {
        states_[j].found.matches.release();
        std::free(states_[j].found.passing);
        states_[j].found.passing = nullptr;
    }

  private:
    // How long the search looks for a segment's findings before it sleeps, in microseconds:
    // a segment's scan takes a few milliseconds, and a sleeping thread is slow to wake here.
    static constexpr unsigned spin = 2000;
    enum : int { open, taken, found, failed, own };
    struct state {
        std::atomic<int> stage{open};
        findings found;
    };
    // A sink that lists the matches.
    struct listing {
        match_list *list;
        const std::atomic<bool> *stop;
        template <class inputs> void advance(inputs &, std::uint64_t) {}
        bool visit(std::uint64_t, std::uint64_t) const {
            return !stop->load(std::memory_order_relaxed);
        }
        template <class inputs>
        bool matched(inputs &, std::uint64_t h, std::uint32_t key, const scanner &sc) {
            return list->add(found_match{static_cast<std::uint32_t>(h), sc.bestoffset, sc.bestlen,
                                         sc.best, key});
        }
    };
    void work();

    const search_index *index_ = nullptr;
    mapped_inputs in_{};
    std::uint32_t fromlen_ = 0;
    std::uint32_t tolen_ = 0;
    std::uint32_t positions_ = 0;
    std::uint32_t count_ = 0;
    state *states_ = nullptr;
    std::atomic<std::uint32_t> next_{0};
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::condition_variable done_;
    std::thread workers_[search_index::max_threads];
    unsigned threads_ = 0;
};

bool segment_scans::start(const search_index &index, const unsigned char *from,
                          const unsigned char *to, std::uint32_t fromlen, std::uint32_t tolen,
                          std::uint32_t positions, unsigned threads) {
    index_ = &index;
    in_ = mapped_inputs{from, to, nullptr, nullptr};
    fromlen_ = fromlen;
    tolen_ = tolen;
    positions_ = positions;
    count_ = (positions + segment - 1) / segment;
    states_ = new (std::nothrow) state[count_];
    if (!states_) {
        return false;
    }
    threads = threads < search_index::max_threads ? threads : search_index::max_threads;
    try {
        for (; threads_ < threads; ++threads_) {
            workers_[threads_] = std::thread(&segment_scans::work, this);
        }
    } catch (const std::system_error &) {
        stop();
        return false;
    }
    return true;
}

void segment_scans::stop() {
    stop_.store(true, std::memory_order_relaxed);
    for (unsigned t = 0; t < threads_; ++t) {
        workers_[t].join();
    }
    threads_ = 0;
    delete[] states_;
    states_ = nullptr;
}

void segment_scans::work() {
    small_tally removed;
    for (std::uint32_t j; (j = next_.fetch_add(1, std::memory_order_relaxed)) < count_;) {
        int expected = open;
        if (stop_.load(std::memory_order_relaxed) ||
            !states_[j].stage.compare_exchange_strong(expected, taken)) {
            continue;
        }
        removed.clear();
        findings &f = states_[j].found;
        f.passing = static_cast<std::uint64_t *>(
            std::calloc((end(j) - begin(j) + 63) / 64, sizeof(std::uint64_t)));
        scanner sc(*index_, fromlen_, tolen_, removal_view(*index_, &removed));
        sc.note_passing(f.passing, begin(j));
        listing out{&f.matches, &stop_};
        std::uint64_t reached = 0;
        bool ok = f.passing && sc.scan(in_, nullptr, begin(j), end(j), out, &reached);
        {
            std::lock_guard<std::mutex> lock(lock_);
            states_[j].stage.store(ok ? found : failed, std::memory_order_release);
        }
        done_.notify_all();
    }
}

const segment_scans::findings *segment_scans::take(std::uint32_t j) {
    int expected = open;
    if (states_[j].stage.compare_exchange_strong(expected, own)) {
        return nullptr;
    }
    auto ended = [&] { return states_[j].stage.load(std::memory_order_acquire) >= found; };
    if (!spin_until(ended, spin)) {
        std::unique_lock<std::mutex> lock(lock_);
        done_.wait(lock, ended);
    }
    return states_[j].stage.load(std::memory_order_relaxed) == found ? &states_[j].found : nullptr;
}

// One run of the search. Owns the index, the mappings and the output buffer; the caches and
// streams belong to the engine state.
class search {
  public:
    std::int32_t run();

  private:
    bool prepare();
    bool build_index();
    bool load_modified();
    template <class inputs> bool scan(inputs &in, marker *marks);
    bool scan_mapped(mapped_inputs &in);
    bool take_segments(mapped_inputs &in, segment_scans &scans, removal_ledger &ledger);
    template <class inputs> bool finish(inputs &in);
    // A page of a mapped input that could not be read was read as zeros: reported, and true.
    bool inputs_lost() {
        if (!from_map_.lost() && !to_map_.lost()) {
            return false;
        }
        varn_error(msg_could_not_read, from_map_.lost() ? fromname : toname);
        return true;
    }

    bool report_progress(std::uint64_t s);
    bool visit(std::uint64_t first, std::uint64_t last);
    bool visit_rest(std::uint64_t s);
    template <class inputs> void advance(inputs &in, std::uint64_t s);

    // The sink that writes what a scan finds into the patch.
    struct writing {
        search &to;
        template <class inputs> void advance(inputs &in, std::uint64_t s) { to.advance(in, s); }
        bool visit(std::uint64_t first, std::uint64_t last) { return to.visit(first, last); }
        template <class inputs>
        bool matched(inputs &in, std::uint64_t h, std::uint32_t, const scanner &sc) {
            return to.commands_.match(in, h, sc.bestoffset, sc.bestlen);
        }
    };

    search_index index_;
    mapped_file from_map_;
    mapped_file to_map_;
    command_writer commands_;
    std::uint32_t flen_ = 0;
    std::uint32_t step_ = 1;
    std::uint32_t fromlen_ = 0;
    std::uint32_t tolen_ = 0;
    std::uint32_t positions_ = 0;               // windows wholly inside the modified file
    const unsigned char *from_whole_ = nullptr; // the original held whole by its cache

    std::uint64_t release_at_ = release_every;

    std::int32_t last_percent_ = 0;
    std::uint64_t next_percent_at_ = 0;
};

bool search::prepare() {
    match_no = 0;
    std::memset(tbuf, 0, sizeof tbuf);
    // Inputs of 4 GiB or more are refused before any work: every offset is 32-bit.
    if (!stream_length(fromfp, fromname, &flen_) || !stream_length(tofp, toname, &tolen_)) {
        return false;
    }
    if (fseeko(fromfp, 0, SEEK_SET) != 0) {
        varn_error(msg_could_not_read, fromname);
        return false;
    }
    if (dirty_caches) {
        varn_message(msg_cleaning_caches, nullptr);
        cleanup_cache(&fromcache);
        cleanup_cache(&tocache);
    }
    indexsize += indexsize / 2;
    step_ = index_step(flen_, indexsize);
    return true;
}

// Two regular files are mapped and read from memory. Otherwise the original is loaded into
// its cache here, while the index is built: held whole, it is read once and indexed from
// memory.
bool search::build_index() {
    varn_progress_message(msg_building_indexes, nullptr);
    original_source source{nullptr, false, flen_, step_, nullptr};
    if (from_map_.map(fromfp, flen_, flen_ > hold_original_up_to) && to_map_.map(tofp, tolen_)) {
        fromlen_ = flen_;
        source.data = from_map_.data();
        if (std::uint64_t{flen_} + tolen_ > release_above) {
            source.mapping = &from_map_;
        }
    } else {
        from_map_.unmap();
        to_map_.unmap();
        if (file2cache(fromfp, &fromcache, &fromlen_, fromname) != 0) {
            return false;
        }
        from_whole_ = cache_whole_file(&fromcache);
        source = original_source{from_whole_, true, fromlen_, step_, nullptr};
    }
    // The smaller of the original and the budget.
    std::uint32_t budget = flen_ < indexsize ? flen_ : indexsize;
    if (!build_search_index(index_, source, budget, tolen_)) {
        cleanup_cache(&fromcache);
        from_whole_ = nullptr;
        return false;
    }
    return true;
}

bool search::load_modified() {
    varn_progress_message(msg_loading_files, nullptr);
    if (!to_map_.data() && file2cache(tofp, &tocache, &tolen_, toname) != 0) {
        cleanup_cache(&fromcache);
        from_whole_ = nullptr;
        return false;
    }
    if (!commands_.open(patchfp)) {
        return false;
    }
    dirty_caches = 1;
    varn_progress_message(msg_analysing, nullptr);
    last_percent_ = 0;
    next_percent_at_ = tolen_ ? next_percent_change(0, tolen_) : UINT64_MAX;
    return true;
}

bool search::report_progress(std::uint64_t s) {
    std::int32_t percent = percent_at(s, tolen_);
    if (percent != last_percent_) {
        last_percent_ = percent;
        varn_percent(percent);
        if (cancel_requested()) {
            return false;
        }
    }
    next_percent_at_ = next_percent_change(s, tolen_);
    return true;
}

// Every position from `first` to `last` is visited: each percentage whose first position
// lies there is reported at its first visited position.
bool search::visit(std::uint64_t first, std::uint64_t last) {
    while (next_percent_at_ <= last) {
        if (!report_progress(next_percent_at_ > first ? next_percent_at_ : first)) {
            return false;
        }
    }
    return true;
}

// The positions from s to the end, once the scan is done: the last 15 windows run past the
// end of the file, so they are visited and never match.
bool search::visit_rest(std::uint64_t s) {
    return s >= tolen_ || visit(s, tolen_ - 1u);
}

// Gives back pages of large mapped files now and then as the scan goes (see release_every).
template <class inputs> void search::advance(inputs &in, std::uint64_t s) {
    if (s >= release_at_) {
        in.release(commands_.written());
        release_at_ = s + release_every;
    }
}

template <class inputs> bool search::scan(inputs &in, marker *marks) {
    scanner own(index_, fromlen_, tolen_, removal_view(index_));
    writing out{*this};
    std::uint64_t s = 0;
    if (!own.scan(in, marks, 0, positions_, out, &s)) {
        return false;
    }
    return visit_rest(s);
}

// The scan of two mapped files, with the threads it can have: segments scanned side by side,
// where there are segments enough and the original is small enough (see segments_up_to);
// else threads beside this one marking the positions worth looking at, when the modified
// file is long enough to be worth them. The threads are gone when it returns.
bool search::scan_mapped(mapped_inputs &in) {
    const unsigned threads = search_threads();
    if (threads > 1 && positions_ >= 4 * segment_scans::segment && fromlen_ <= segments_up_to) {
        removal_ledger ledger;
        segment_scans scans;
        if (ledger.allocate(index_.slots()) &&
            scans.start(index_, in.from, in.to, fromlen_, tolen_, positions_, threads)) {
            return take_segments(in, scans, ledger);
        }
    }
    marker marks;
    unsigned markers = threads - 1 < max_markers ? threads - 1 : max_markers;
    bool marked =
        markers > 0 && tolen_ >= marker::stripe && marks.start(index_, in.to, tolen_, markers);
    return scan(in, marked ? &marks : nullptr);
}

// The first position from `from` up to `end` where the scan's finding of nothing may not
// hold; end when there is none. Only a position whose key the filter passes can have entries:
// bit p - first of `passing` is set for those.
std::uint64_t first_in_doubt(const removal_ledger &ledger, const unsigned char *to,
                             const std::uint64_t *passing, std::uint64_t first, std::uint64_t from,
                             std::uint64_t end) {
    if (!ledger.any_scan_alone()) {
        return end;
    }
    for (std::uint64_t w = (from - first) / 64; first + w * 64 < end; ++w) {
        std::uint64_t bits = passing[w];
        if (first + w * 64 < from) {
            bits &= ~std::uint64_t{0} << (from - first - w * 64);
        }
        if (first + w * 64 + 64 > end) {
            bits &= ~(~std::uint64_t{0} << (end - first - w * 64));
        }
        for (; bits; bits &= bits - 1) {
            std::uint64_t p = first + w * 64 + static_cast<std::uint64_t>(__builtin_ctzll(bits));
            if (ledger.scan_alone(crc32_sliced(to + p))) {
                return p;
            }
        }
    }
    return end;
}

// Takes the segments' findings in order. A segment's scan began at the segment's start with
// no removals but its own; the search, at position s, knows the true ones. Where s lies in
// a stretch the scan visited up to its next match, the scan's findings hold (see
// removal_ledger) except at the positions where the scan alone removed an entry of the
// key, and at the match if its key's removals differ: the search looks at those itself.
// Where s lies inside a match of the scan that the search did not take, the scan
// visited nothing, so the search scans on itself until it comes out of that match. Either
// way the patch is the one the search alone writes.
bool search::take_segments(mapped_inputs &in, segment_scans &scans, removal_ledger &ledger) {
    scanner own(index_, fromlen_, tolen_, removal_view(index_, &ledger));
    writing out{*this};
    std::uint64_t s = 0;
    for (std::uint32_t j = 0; j < scans.count(); ++j) {
        const std::uint64_t begin = scans.begin(j);
        const std::uint64_t end = scans.end(j);
        ledger.next_segment();
        const segment_scans::findings *found = scans.take(j);
        if (!found) {
            if (s < end && !own.scan(in, nullptr, s, end, out, &s)) {
                return false;
            }
            continue;
        }
        const match_list &m = found->matches;
        std::uint32_t k = 0; // the scan's next match
        while (s < end) {
            // The scan's matches behind s: their removals hold for the scan from there on.
            for (; k < m.size() && m[k].at < s; ++k) {
                if (m[k].length < reusable_match && !ledger.scan_removed(m[k].slot, m[k].key)) {
                    return false;
                }
            }
            const std::uint64_t gap = k == 0 ? begin : std::uint64_t{m[k - 1].at} + m[k - 1].length;
            if (s < gap) {
                if (!own.scan(in, nullptr, s, gap < end ? gap : end, out, &s)) {
                    return false;
                }
                continue;
            }
            // The scan visited every position from s up to its next match, and that match.
            const bool more = k < m.size();
            const std::uint64_t next = more ? m[k].at : end;
            const std::uint64_t p = first_in_doubt(ledger, in.to, found->passing, begin, s, next);
            if (p < next || (more && ledger.differs(m[k].key))) {
                if ((p > s && !visit(s, p - 1)) || !own.scan(in, nullptr, p, p + 1, out, &s)) {
                    return false;
                }
                continue;
            }
            if (!more) {
                if (!visit(s, end - 1)) {
                    return false;
                }
                s = end;
                break;
            }
            const found_match &match = m[k++];
            if (!visit(s, next) || !commands_.match(in, next, match.offset, match.length)) {
                return false;
            }
            if (match.length < reusable_match && !(ledger.remove(match.slot, match.key) &&
                                                   ledger.scan_removed(match.slot, match.key))) {
                return false;
            }
            s = next + match.length;
        }
        scans.done_with(j);
    }
    return visit_rest(s);
}

template <class inputs> bool search::finish(inputs &in) {
    if (inputs_lost()) {
        return false;
    }
    if (match_no == 0) {
        std::fclose(patchfp); // no trailer: nothing of this patch is usable
        patchfp = nullptr;
        varn_error(msg_nothing_in_common, nullptr);
        return false;
    }
    if (!commands_.tail(in, tolen_)) {
        return false;
    }
    commands_.flush();
    if (inputs_lost()) {
        return false;
    }
    // A read error may have ended a read early without failing it: the patch would then
    // not rebuild the modified file.
    if (std::ferror(fromfp) || std::ferror(tofp)) {
        varn_error(msg_could_not_read, std::ferror(fromfp) ? fromname : toname);
        return false;
    }
    if (!write_trailer(flen_)) {
        return false;
    }
    tgive_back({index_.table_area(),
                index_.filter_area(),
                {from_map_.data(), from_map_.length()},
                {to_map_.data(), to_map_.length()}},
               search_threads() - 1 < release_helpers ? search_threads() - 1 : release_helpers);
    index_.release();
    from_map_.unmap();
    to_map_.unmap();
    varn_percent(100);
    varn_message("\n", nullptr);
    return true;
}

std::int32_t search::run() {
    bool ok = prepare() && build_index() && load_modified();
    positions_ = tolen_ >= block_size ? tolen_ - (block_size - 1) : 0;
    if (ok && to_map_.data()) {
        mapped_inputs in{from_map_.data(), to_map_.data(), &from_map_, &to_map_};
        std::optional<read_regions> regions;
        if (fromlen_ > hold_original_up_to) {
            in.regions = &regions.emplace(from_map_, search_threads() > 1);
        }
        ok = scan_mapped(in);
        // The thread that gives back the original's regions is done with before the original
        // is unmapped: a give-back after that could meet another mapping at its addresses.
        in.regions = nullptr;
        regions.reset();
        ok = ok && finish(in);
    } else if (ok) {
        cached_inputs in{from_whole_, fromlen_, {}};
        ok = scan(in, nullptr) && finish(in);
    }
    index_.release(); // before the run returns, on every path
    return ok ? 0 : -1;
}

} // namespace
} // namespace detail

std::int32_t varndiff() {
    detail::search run;
    return run.run();
}

} // namespace varn

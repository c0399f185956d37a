#include "plain/search_index.h"

#include "core/messages.h"
#include "core/report.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <sys/random.h>
#include <system_error>
#include <thread>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace varn {

namespace {

constexpr std::uint32_t slot_ahead = 16; // slots asked for ahead of their write

// The first free slot from `at` up to `end`, or end; the slots from `low` up to end are the
// caller's to read. The slots of crowded keys lie in long runs that other keys' entries must
// pass on their way to a free slot, so four are looked at a time, four that never straddle
// two lines of memory (a line not yet asked for costs more than the look saves). The first
// four are those around `at`, those before it left out: looked at one by one, they cost a
// mispredicted branch or two per entry (the threads' entering of typescript's blocks took
// 12 % longer).
std::uint32_t first_free(const std::uint32_t *slots, std::uint32_t at, std::uint32_t end,
                         std::uint32_t low) {
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    std::uint32_t four_from = at & ~3u;
    if (at < end && four_from >= low && end - four_from >= 4) {
        __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i *>(slots + four_from));
        auto free = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi32(four, zero))) >>
                    ((at - four_from) * 4);
        if (free != 0) {
            return at + static_cast<std::uint32_t>(__builtin_ctz(free)) / 4;
        }
        at = four_from + 4;
    }
    for (; at < end && at % 4 != 0; ++at) {
        if (search_index::free_slot(slots[at])) {
            return at;
        }
    }
    for (; end - at >= 4; at += 4) {
        __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i *>(slots + at));
        auto free = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi32(four, zero)));
        if (free != 0) {
            return at + static_cast<std::uint32_t>(__builtin_ctz(free)) / 4;
        }
    }
#endif
    while (at < end && !search_index::free_slot(slots[at])) {
        ++at;
    }
    return at;
}

// An odd number the file cannot know: from the system's random source, or else from the
// clock and an address.
std::uint32_t random_odd() {
    std::uint32_t r = 0;
    if (getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        r = static_cast<std::uint32_t>(now.tv_nsec) * 0x9E3779B1u ^
            static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&now));
    }
    return r | 1;
}

std::uint32_t bit_width(std::uint64_t x) {
    std::uint32_t n = 0;
    while (x) {
        x >>= 1;
        ++n;
    }
    return n;
}

constexpr std::uint32_t parallel_above = 1u << 18; // fewer blocks are not worth the threads
constexpr std::uint32_t max_partitions = 1024;
constexpr unsigned ranges_per_thread = 4; // ranges of slots the entering threads share out

// Threads kept for all the phases of a build: starting eight threads takes about half a
// millisecond, as long as a phase's work on a small original, and a build has seven phases.
// The caller's thread is the team's first member; between parts the others wait on the
// round's counter.
class thread_team {
  public:
    thread_team() = default;
    thread_team(const thread_team &) = delete;
    thread_team &operator=(const thread_team &) = delete;
    ~thread_team() { stop(); }

    // False when the system gives fewer threads than asked; those started are stopped.
    bool start(unsigned members) {
        members = members < max_threads ? members : max_threads;
        try {
            for (; started_ + 1 < members; ++started_) {
                workers_[started_] = std::thread(&thread_team::work, this, started_ + 1);
            }
        } catch (const std::system_error &) {
            stop();
            return false;
        }
        return true;
    }
    // Runs part(0) .. part(members - 1) side by side, part(0) on the calling thread, and
    // returns when all of them have.
    void run(const std::function<void(unsigned)> &part) {
        part_ = &part;
        busy_.store(started_, std::memory_order_relaxed);
        round_.fetch_add(1, std::memory_order_release);
        round_.notify_all();
        part(0);
        spin_until([&] { return busy_.load(std::memory_order_acquire) == 0; }, spin);
        for (unsigned left; (left = busy_.load(std::memory_order_acquire)) != 0;) {
            busy_.wait(left, std::memory_order_acquire);
        }
    }

  private:
    static constexpr unsigned spin = 1000; // microseconds

    void work(unsigned member) {
        std::uint32_t seen = 0;
        for (;;) {
            await(seen);
            seen = round_.load(std::memory_order_acquire);
            if (stopping_) {
                return;
            }
            (*part_)(member);
            if (busy_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                busy_.notify_one();
            }
        }
    }
    // The next round, looked for a while before sleeping: the rounds follow one another
    // closely.
    void await(std::uint32_t seen) {
        if (!spin_until([&] { return round_.load(std::memory_order_acquire) != seen; }, spin)) {
            round_.wait(seen, std::memory_order_acquire);
        }
    }
    void stop() {
        stopping_ = true;
        round_.fetch_add(1, std::memory_order_release);
        round_.notify_all();
        for (unsigned t = 0; t < started_; ++t) {
            workers_[t].join();
        }
        started_ = 0;
    }

    const std::function<void(unsigned)> *part_ = nullptr; // set before the round goes up
    bool stopping_ = false;                               // likewise
    std::atomic<std::uint32_t> round_{0};                 // parts run so far, and the stop
    std::atomic<std::uint32_t> busy_{0};                  // members still in the round's part
    unsigned started_ = 0;
    std::thread workers_[max_threads];
};

// A block on its way through the threaded build: first with its bucket, on its way to the
// thread that counts that bucket; then, kept, with its key, on its way to its partition.
struct sorted_block {
    std::uint32_t key; // the bucket while the blocks go to their counting threads
    std::uint32_t ordinal;
};

// Scratch of the build: fresh zeroed pages, in huge pages as the index's are. Memory the build
// cannot do without is reported when it is not to be had; the threads' is not.
template <class T> struct scratch_array {
    // Reports through `report` when it is set.
    bool allocate(std::size_t count, bool huge_pages, allocation_policy *policy,
                  run *report = nullptr) {
        if (!memory.allocate((count ? count : 1) * sizeof(T), huge_pages, policy)) {
            if (report) {
                varn_error(*report, msg_out_of_memory, nullptr);
            }
            return false;
        }
        data = static_cast<T *>(memory.data());
        return true;
    }
    large_memory memory;
    T *data = nullptr;
};

// What the threads share for a while and give back at the end, on every path. Every
// position's key, and whether its bucket was full, are kept in the slots themselves until the
// slots are entered: fresh pages cost more here than the work done on them.
struct parallel_scratch {
    scratch_array<std::uint32_t> routes;  // per fill and counting thread
    scratch_array<unsigned char> hashers; // the thread that hashed each fill
    scratch_array<std::uint32_t> places;  // per thread and partition
    scratch_array<std::uint32_t> starts;  // where each partition starts
    scratch_array<sorted_block> sorted;   // blocks by counting thread, then kept ones by partition
    // per range of slots entered (enter_part): blocks left over
    grown_list<sorted_block> spills[max_threads * ranges_per_thread];
};

} // namespace

void search_index::release() {
    slots_memory_.release();
    slots_ = nullptr;
    size_ = 0;
    filter_memory_.release();
    filter_ = nullptr;
    filter_bytes_ = 0;
}

bool search_index::build(run &r, std::uint32_t elements, const index_positions &at, key_source fill,
                         void *context, unsigned threads, bool huge_pages) {
    release();
    policy_ = r.allocations;
    std::uint32_t h = table_size(elements);
    mod_ = divider(h);
    at_ = at;
    mix_ = fixed_mix_ ? fixed_mix_ : random_odd();
    // The search's step keeps the positions below 2^31 (one per byte only for originals
    // below 2^28 bytes), so the ordinal + 1 and the removed value fit 32 bits.
    auto n = static_cast<std::uint32_t>(at.count());
    ordinal_bits_ = bit_width(std::uint64_t{n} + 1);
    if (ordinal_bits_ > 32) {
        varn_error(r, msg_out_of_memory, nullptr);
        return false;
    }
    tag_bits_ = 32 - ordinal_bits_;
    tag_mask_ = static_cast<std::uint32_t>((std::uint64_t{1} << tag_bits_) - 1);

    // Twice the slots of the blocks: the probe sequences stay short.
    std::uint64_t slots = std::uint64_t{n} * 2 + 64;
    size_ = static_cast<std::uint32_t>(slots < 0xFFFFFFFFu ? slots : 0xFFFFFFFFu);
    if (!slots_memory_.allocate(std::size_t{size_} * sizeof(std::uint32_t), huge_pages, policy_)) {
        size_ = 0;
        varn_error(r, msg_out_of_memory, nullptr);
        return false;
    }
    slots_ = static_cast<std::uint32_t *>(slots_memory_.data());
    // The filter: at least six bits per key, up to 2^20 words.
    std::uint64_t words = (std::uint64_t{n} * 6 + 63) / 64;
    words = words < 1024 ? 1024 : words > (1u << 20) ? (1u << 20) : words;
    filter_words_ = static_cast<std::uint32_t>(words);
    filter_bytes_ = words * sizeof(std::uint64_t);
    if (!filter_memory_.allocate(filter_bytes_, huge_pages, policy_)) {
        filter_bytes_ = 0;
        varn_error(r, msg_out_of_memory, nullptr);
        return false;
    }
    filter_ = static_cast<std::uint64_t *>(filter_memory_.data());
    scratch_array<unsigned char> kept; // blocks each bucket has kept so far, up to 128
    if (!kept.allocate(h, huge_pages, policy_, &r)) {
        return false;
    }
    if (threads > 1 && n >= parallel_above) {
        int done = fill_partitioned(fill, context, threads, kept.data, huge_pages);
        if (done >= 0) {
            return done == 1;
        }
        // No threads, or no memory for the scratch: the build one block at a time starts
        // again from nothing.
        std::memset(slots_, 0, std::size_t{size_} * sizeof(std::uint32_t));
        std::memset(filter_, 0, filter_bytes_);
        std::memset(kept.data, 0, kept.memory.size());
    }
    return fill_serial(r, fill, context, kept.data);
}

bool search_index::insert(std::uint32_t ordinal, std::uint32_t key, unsigned char *kept,
                          probe_tails &tails) {
    unsigned char &bucket = kept[mod_.mod(key)];
    if (bucket == max_bucket_entries) {
        return false; // the bucket keeps the first 128 blocks that reach it
    }
    ++bucket;
    enter(ordinal, key, tails);
    return true;
}

void search_index::enter(std::uint32_t ordinal, std::uint32_t key, probe_tails &tails) {
    std::uint32_t place = spot(key);
    std::uint32_t i = first_free(slots_, tails.from(key, home_of(place), *this), size_, 0);
    if (i == size_) {
        i = first_free(slots_, 0, size_, 0); // on from the table's start: half the slots are free
    }
    slots_[i] = entry_of(ordinal, key);
    tails.note(key, i);
    filter_[word_of(place)] |= filter_mask(key);
}

bool search_index::fill_serial(run &r, key_source fill, void *context, unsigned char *kept) {
    std::uint32_t per_chunk = at_.per_chunk();
    auto n = static_cast<std::uint32_t>(at_.count());
    auto *keys = static_cast<std::uint32_t *>(
        tmalloc(r, std::size_t{per_chunk} * chunks_per_fill * sizeof(std::uint32_t)));
    if (!keys) {
        return false;
    }
    std::uint32_t chunks = (at_.length() + index_chunk - 1) / index_chunk;
    std::uint32_t ordinal = 0;
    bool ok = true;
    probe_tails tails;
    for (std::uint32_t first = 0; ok && first < chunks; first += chunks_per_fill) {
        std::uint32_t count = chunks - first < chunks_per_fill ? chunks - first : chunks_per_fill;
        ok = fill(context, first, count, keys);
        std::uint32_t got = n - ordinal < count * per_chunk ? n - ordinal : count * per_chunk;
        for (std::uint32_t j = 0; ok && j < got; ++j, ++ordinal) {
            if (j + slot_ahead < got) {
                std::uint32_t ahead = keys[j + slot_ahead];
                __builtin_prefetch(slots_ + home_of(spot(ahead)), 1);
                __builtin_prefetch(kept + mod_.mod(ahead), 1);
                __builtin_prefetch(&filter_[word_of(spot(ahead))], 1);
            }
            insert(ordinal, keys[j], kept, tails);
        }
    }
    std::free(keys);
    return ok;
}

// With threads, through partitions: the random writes into the slots are what costs, and
// more threads make them no cheaper (the memory answers only so many at a time), so the kept
// blocks are first sorted, in order, into partitions by their mix, each partition's slots
// few enough to stay in the processor's cache while they are entered.
//
// Every key is hashed into the first slots, the threads taking fills of chunks in turn and
// counting on the way how many of each fill's blocks fall in each thread's range of buckets;
// then each sends the blocks it hashed, with their buckets, to the thread of their range;
// then each counts, in order, which blocks of its own its buckets keep; then each counts, and
// then copies out, the kept blocks of a range of ordinals by partition, the partitions'
// places worked out in between so that a partition holds its blocks in order; then they
// enter the partitions range by range, each range of slots and of filter words taken by one
// thread. An entry whose probe sequence would leave its range's slots is noted instead and
// entered afterwards, in order, by one thread. Each key's entries then still lie along its
// probe sequence in the order they were added.
// Returns 1 when built, 0 after a failed fill (which for memory sources is a cancel), and
// -1 when there are no threads or no memory for the scratch to be had: the caller then
// builds one block at a time, which needs none of it, and nothing is said.
int search_index::fill_partitioned(key_source fill, void *context, unsigned threads,
                                   unsigned char *kept, bool huge_pages) {
    threads = threads < max_threads ? threads : max_threads;
    std::uint32_t per_chunk = at_.per_chunk();
    auto n = static_cast<std::uint32_t>(at_.count());
    std::uint32_t chunks = (at_.length() + index_chunk - 1) / index_chunk;
    std::uint32_t h = mod_.divisor();
    // Partitions of at most 256 KiB of slots, a power of two of them.
    std::uint32_t partitions = 1;
    while (partitions < max_partitions &&
           std::uint64_t{size_} * sizeof(std::uint32_t) / partitions > (256u << 10)) {
        partitions *= 2;
    }
    auto partition_of = [&](std::uint32_t key) {
        return static_cast<std::uint32_t>((std::uint64_t{spot(key)} * partitions) >> 32);
    };
    // The first slot of partition p (p == partitions: the end of the slots).
    auto first_slot = [&](std::uint32_t p) {
        return static_cast<std::uint32_t>(((std::uint64_t{p} << 32) / partitions * size_) >> 32);
    };

    // The keys, then a byte per block for its bucket being full, lie in the first slots, which
    // are cleared again as their ranges are entered.
    std::uint64_t key_slots = std::uint64_t{chunks} * per_chunk + 1;
    std::uint64_t borrowed =
        key_slots + (std::uint64_t{n} + sizeof(std::uint32_t)) / sizeof(std::uint32_t);
    std::uint32_t fills = (chunks + chunks_per_fill - 1) / chunks_per_fill;
    parallel_scratch tmp;
    if (borrowed > size_ ||
        !tmp.routes.allocate(std::size_t{fills} * threads, huge_pages, policy_) ||
        !tmp.hashers.allocate(fills, huge_pages, policy_) ||
        !tmp.places.allocate(std::size_t{threads} * partitions, huge_pages, policy_) ||
        !tmp.starts.allocate(std::size_t{partitions} + 1, huge_pages, policy_) ||
        !tmp.sorted.allocate(std::size_t{n} + 1, huge_pages, policy_)) {
        return -1;
    }
    std::uint32_t *keys = slots_;
    auto *dropped = reinterpret_cast<unsigned char *>(slots_ + key_slots);
    std::uint32_t *places = tmp.places.data; // per thread and partition: counts, then places
    std::uint32_t *starts = tmp.starts.data;
    sorted_block *sorted = tmp.sorted.data;
    // The pages every part writes are put in first, a huge page at a time, each thread taking
    // the next one still to do (see hash_part): some take far longer than others, and a
    // thread slowed by them leaves the rest to the others. The small arrays too: threads
    // faulting in pages of the same 2 MiB side by side wait on one lock (the bucket counts
    // took 5-7 ms to count in that way, 2-3 ms put in beforehand).
    unit_work fresh(std::size_t{2} << 20);
    fresh.add(slots_, std::size_t{size_} * sizeof(std::uint32_t));
    fresh.add(sorted, tmp.sorted.memory.size());
    fresh.add(filter_, filter_bytes_);
    fresh.add(kept, h);
    // Each thread counts the kept blocks of a range of buckets: bucket b is thread owner(b)'s.
    const std::uint64_t share = (std::uint64_t{threads} << 32) / h;
    auto owner = [share](std::uint32_t bucket) {
        return static_cast<unsigned>((bucket * share) >> 32);
    };
    // Per fill and counting thread: how many of the fill's blocks go to that thread, then
    // where the next of them goes.
    std::uint32_t *routes = tmp.routes.data;
    unsigned char *hashers = tmp.hashers.data;
    std::uint32_t owned[max_threads + 1] = {}; // where each counting thread's blocks start
    bool failed[max_threads] = {};             // entering the slots ran out of memory
    std::atomic<std::uint32_t> next_fill{0};
    std::atomic<bool> fill_failed{false};
    // The ordinals of fill f's blocks.
    auto first_of_fill = [&](std::uint32_t f) {
        std::uint64_t first = std::uint64_t{f} * chunks_per_fill * per_chunk;
        return static_cast<std::uint32_t>(first < n ? first : n);
    };

    auto hash_part = [&](unsigned t) {
        // The first writes would otherwise fault the pages in one after another, several
        // threads often waiting on the same huge page.
        fresh.work(fault_in_pages);
        // Whole fills of chunks, so that the fills are the ones the serial build asks for,
        // each thread taking the next one still to do: a thread here may start a few
        // milliseconds after the others.
        for (std::uint32_t f; !fill_failed.load(std::memory_order_relaxed) &&
                              (f = next_fill.fetch_add(1, std::memory_order_relaxed)) < fills;) {
            std::uint32_t first = f * chunks_per_fill;
            std::uint32_t count =
                chunks - first < chunks_per_fill ? chunks - first : chunks_per_fill;
            if (!fill(context, first, count, keys + std::size_t{first} * per_chunk)) {
                fill_failed.store(true, std::memory_order_relaxed);
                return;
            }
            std::uint32_t to[max_threads] = {};
            for (std::uint32_t i = first_of_fill(f), end = first_of_fill(f + 1); i < end; ++i) {
                ++to[owner(mod_.mod(keys[i]))];
            }
            std::memcpy(routes + std::size_t{f} * threads, to, threads * sizeof to[0]);
            hashers[f] = static_cast<unsigned char>(t);
        }
    };
    // The blocks go, in order, to the thread that counts their bucket, with the bucket: that
    // thread then reads only its own, one after another, and not every key that the other
    // threads have just written.
    auto route_part = [&](unsigned t) {
        const divider mod = mod_;
        const std::uint32_t *k = keys;
        sorted_block *out = sorted;
        for (std::uint32_t f = 0; f < fills; ++f) {
            if (hashers[f] != t) {
                continue; // its keys are in another thread's cache
            }
            std::uint32_t next[max_threads];
            std::memcpy(next, routes + std::size_t{f} * threads, threads * sizeof next[0]);
            for (std::uint32_t i = first_of_fill(f), end = first_of_fill(f + 1); i < end; ++i) {
                std::uint32_t b = mod.mod(k[i]);
                out[next[owner(b)]++] = sorted_block{b, i};
            }
        }
    };
    // Only the few blocks of full buckets are written down.
    auto keep_part = [&](unsigned t) {
        unsigned char *counts = kept;
        unsigned char *full = dropped;
        const sorted_block *mine = sorted;
        for (std::uint32_t j = owned[t], end = owned[t + 1]; j < end; ++j) {
            if (j + slot_ahead < end) {
                __builtin_prefetch(counts + mine[j + slot_ahead].key, 1);
            }
            unsigned char &bucket = counts[mine[j].key];
            if (bucket < max_bucket_entries) {
                ++bucket;
            } else {
                full[mine[j].ordinal] = 1;
            }
        }
    };
    // Thread t's ordinals.
    auto first_of = [&](unsigned t) {
        return static_cast<std::uint32_t>(std::uint64_t{n} * t / threads);
    };
    auto count_part = [&](unsigned t) {
        std::uint32_t *counts = places + std::size_t{t} * partitions;
        const std::uint32_t *k = keys;
        const unsigned char *full = dropped;
        for (std::uint32_t i = first_of(t), end = first_of(t + 1); i < end; ++i) {
            counts[partition_of(k[i])] += 1u - full[i];
        }
    };
    auto copy_part = [&](unsigned t) {
        std::uint32_t *next = places + std::size_t{t} * partitions;
        const std::uint32_t *k = keys;
        const unsigned char *full = dropped;
        sorted_block *out = sorted;
        for (std::uint32_t i = first_of(t), end = first_of(t + 1); i < end; ++i) {
            if (!full[i]) {
                out[next[partition_of(k[i])]++] = sorted_block{k[i], i};
            }
        }
    };
    // The slots are entered range by range, a few ranges of partitions per thread, each
    // thread taking the next range still to do: threads here often run at different speeds,
    // and a slow one then holds up the others less.
    const unsigned ranges =
        threads * ranges_per_thread < partitions ? threads * ranges_per_thread : partitions;
    std::atomic<unsigned> next_range{0};
    auto enter_range = [&](unsigned r) {
        // The partitions from `low` to `high` - 1 are this range's, and their slots up to
        // `end`; only the filter words at either edge of its words may be shared with a
        // neighbour.
        std::uint32_t low = partitions * r / ranges;
        std::uint32_t high = partitions * (r + 1) / ranges;
        std::uint32_t first = first_slot(low);
        std::uint32_t end = first_slot(high);
        std::uint32_t first_word =
            word_of(static_cast<std::uint32_t>((std::uint64_t{low} << 32) / partitions));
        std::uint32_t last_word =
            word_of(static_cast<std::uint32_t>(((std::uint64_t{high} << 32) / partitions) - 1));
        grown_list<sorted_block> &spills = tmp.spills[r];
        probe_tails tails; // only ever slots below `end`
        if (first < borrowed) {
            std::uint64_t clear = (end < borrowed ? end : borrowed) - first;
            std::memset(slots_ + first, 0, clear * sizeof(std::uint32_t));
        }
        // The partitions' blocks lie one after another, from the first place of `low`'s.
        std::uint32_t from = starts[low];
        std::uint32_t to = starts[high];
        for (std::uint32_t j = from; j < to; ++j) {
            if (j + slot_ahead < to) {
                std::uint32_t ahead = spot(sorted[j + slot_ahead].key);
                __builtin_prefetch(slots_ + home_of(ahead), 1);
                __builtin_prefetch(&filter_[word_of(ahead)], 1);
            }
            std::uint32_t i = sorted[j].ordinal;
            std::uint32_t key = sorted[j].key;
            std::uint32_t place = spot(key);
            std::uint32_t at = tails.from(key, home_of(place), *this);
            if (at < first) {
                // The key's last entry is in the table's last slot: its sequence goes on at
                // the table's start, outside this range's slots.
                at = end;
            }
            at = first_free(slots_, at, end, first);
            if (at == end) {
                if (!spills.add(sorted[j])) {
                    return false; // the caller then builds one block at a time instead
                }
                continue;
            }
            slots_[at] = entry_of(i, key);
            tails.note(key, at);
            std::uint32_t w = word_of(place);
            if (w == first_word || w == last_word) {
                std::atomic_ref<std::uint64_t>(filter_[w])
                    .fetch_or(filter_mask(key), std::memory_order_relaxed);
            } else {
                filter_[w] |= filter_mask(key);
            }
        }
        // Nothing reads these blocks again. Freed whole after the build, the scratch's small
        // pages took 5 ms of esbuild-wasm's create, between the build and the scan.
        give_back_pages(sorted + from, std::size_t{to - from} * sizeof(sorted_block));
        return true;
    };
    auto enter_part = [&](unsigned t) {
        for (unsigned r; (r = next_range.fetch_add(1, std::memory_order_relaxed)) < ranges;) {
            if (!enter_range(r)) {
                failed[t] = true;
                return;
            }
        }
    };
    thread_team team;
    if (!team.start(threads)) {
        return -1;
    }
    team.run(hash_part);
    if (fill_failed.load(std::memory_order_relaxed)) {
        return 0;
    }
    // Counting thread by counting thread, each fill's blocks after those of the fills before
    // it, so that every counting thread has its blocks in order.
    std::uint32_t routed = 0;
    for (unsigned o = 0; o < threads; ++o) {
        owned[o] = routed;
        for (std::uint32_t f = 0; f < fills; ++f) {
            std::uint32_t &count = routes[std::size_t{f} * threads + o];
            std::uint32_t here = count;
            count = routed;
            routed += here;
        }
    }
    owned[threads] = routed;
    team.run(route_part);
    team.run(keep_part);
    team.run(count_part);
    // Partition by partition, each thread's blocks after those of the threads before it: the
    // counts become the places where each thread's blocks of a partition start.
    std::uint32_t total = 0;
    for (std::uint32_t p = 0; p < partitions; ++p) {
        starts[p] = total;
        for (unsigned t = 0; t < threads; ++t) {
            std::uint32_t count = places[std::size_t{t} * partitions + p];
            places[std::size_t{t} * partitions + p] = total;
            total += count;
        }
    }
    starts[partitions] = total;
    team.run(copy_part);
    team.run(enter_part);
    for (unsigned t = 0; t < threads; ++t) {
        if (failed[t]) {
            return -1;
        }
    }
    // The noted entries, in order: each range's are in order, so a merge of them is.
    std::uint32_t next_of[max_threads * ranges_per_thread] = {};
    probe_tails tails;
    for (;;) {
        unsigned pick = ranges;
        for (unsigned r = 0; r < ranges; ++r) {
            if (next_of[r] < tmp.spills[r].size() &&
                (pick == ranges ||
                 tmp.spills[r][next_of[r]].ordinal < tmp.spills[pick][next_of[pick]].ordinal)) {
                pick = r;
            }
        }
        if (pick == ranges) {
            break;
        }
        const sorted_block &b = tmp.spills[pick][next_of[pick]++];
        enter(b.ordinal, b.key, tails);
    }
    return 1;
}

} // namespace varn

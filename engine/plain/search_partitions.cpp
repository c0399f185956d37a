// The index built by several threads at once, through partitions (fill_partitioned).
#include "plain/search_index.h"

#include "core/tasks.h"
#include "plain/search_index_build.h"

#include <atomic>
#include <cstring>

namespace varn {

namespace {

using index_build::first_free;
using index_build::scratch_array;
using index_build::slot_ahead;

constexpr std::uint32_t max_partitions = 1024;
constexpr unsigned ranges_per_thread = 4; // ranges of slots the entering threads share out

// A block on its way through the threaded build: first with its bucket, on its way to the
// thread that counts that bucket; then, kept, with its key, on its way to its partition.
struct sorted_block {
    std::uint32_t key; // the bucket while the blocks go to their counting threads
    std::uint32_t ordinal;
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

// The threaded build (fill_partitioned), stage by stage: its scratch, and a part of each
// stage for every member of the team, member t running part t.
class search_index::partitioned_fill {
  public:
    partitioned_fill(search_index &index, key_source fill, void *context, unsigned threads,
                     unsigned char *kept);
    // False when the scratch is not to be had.
    bool allocate(bool huge_pages);
    bool fill_failed() const { return fill_failed_.load(std::memory_order_relaxed); }

    void hash_part(unsigned t);
    void route_places();
    void route_part(unsigned t);
    void keep_part(unsigned t);
    void count_part(unsigned t);
    void partition_places();
    void copy_part(unsigned t);
    void enter_part(unsigned t);
    // False when a part ran out of memory for its noted entries.
    bool entered() const;
    void enter_spills();

  private:
    std::uint32_t partition_of(std::uint32_t key) const {
        return static_cast<std::uint32_t>((std::uint64_t{ix_.spot(key)} * partitions_) >> 32);
    }
    // The first slot of partition p (p == partitions_: the end of the slots).
    std::uint32_t first_slot(std::uint32_t p) const {
        return static_cast<std::uint32_t>(((std::uint64_t{p} << 32) / partitions_ * ix_.size_) >>
                                          32);
    }
    // Bucket b is counted by thread owner(b).
    unsigned owner(std::uint32_t bucket) const {
        return static_cast<unsigned>((bucket * share_) >> 32);
    }
    // The ordinals of fill f's blocks start here.
    std::uint32_t first_of_fill(std::uint32_t f) const {
        std::uint64_t first = std::uint64_t{f} * chunks_per_fill * per_chunk_;
        return static_cast<std::uint32_t>(first < n_ ? first : n_);
    }
    // Thread t's ordinals, in count_part and copy_part, start here.
    std::uint32_t first_of(unsigned t) const {
        return static_cast<std::uint32_t>(std::uint64_t{n_} * t / threads_);
    }
    bool enter_range(unsigned r);

    search_index &ix_;
    key_source fill_;
    void *context_;
    const unsigned threads_;
    unsigned char *const kept_;
    const std::uint32_t per_chunk_;
    const std::uint32_t n_;
    const std::uint32_t chunks_;
    const std::uint32_t fills_;
    std::uint32_t partitions_ = 1;
    std::uint64_t key_slots_ = 0; // the first slots, borrowed for the keys
    std::uint64_t borrowed_ = 0;  // and behind them a byte per block for its bucket being full
    std::uint64_t share_ = 0;     // for owner()
    parallel_scratch tmp_;
    std::uint32_t *keys_ = nullptr;
    unsigned char *dropped_ = nullptr;
    std::uint32_t *places_ = nullptr; // per thread and partition: counts, then places
    std::uint32_t *starts_ = nullptr;
    sorted_block *sorted_ = nullptr;
    // Per fill and counting thread: how many of the fill's blocks go to that thread, then
    // where the next of them goes.
    std::uint32_t *routes_ = nullptr;
    unsigned char *hashers_ = nullptr;
    std::uint32_t owned_[max_threads + 1] = {}; // where each counting thread's blocks start
    bool failed_[max_threads] = {};             // entering the slots ran out of memory
    memory_units fresh_{std::size_t{2} << 20};
    task_range fresh_units_;
    task_range next_fill_;
    std::atomic<bool> fill_failed_{false};
    unsigned ranges_ = 0;
    task_range next_range_;
};

search_index::partitioned_fill::partitioned_fill(search_index &index, key_source fill,
                                                 void *context, unsigned threads,
                                                 unsigned char *kept)
    : ix_(index), fill_(fill), context_(context), threads_(threads), kept_(kept),
      per_chunk_(index.at_.per_chunk()), n_(static_cast<std::uint32_t>(index.at_.count())),
      chunks_((index.at_.length() + index_chunk - 1) / index_chunk),
      fills_((chunks_ + chunks_per_fill - 1) / chunks_per_fill), next_fill_(fills_) {
    // Partitions of at most 256 KiB of slots, a power of two of them.
    while (partitions_ < max_partitions &&
           std::uint64_t{ix_.size_} * sizeof(std::uint32_t) / partitions_ > (256u << 10)) {
        partitions_ *= 2;
    }
    // The keys, then a byte per block for its bucket being full, lie in the first slots,
    // which are cleared again as their ranges are entered.
    key_slots_ = std::uint64_t{chunks_} * per_chunk_ + 1;
    borrowed_ = key_slots_ + (std::uint64_t{n_} + sizeof(std::uint32_t)) / sizeof(std::uint32_t);
    share_ = (std::uint64_t{threads} << 32) / ix_.mod_.divisor();
    // The slots are entered range by range, a few ranges of partitions per thread, each
    // thread taking the next range still to do: threads here often run at different speeds,
    // and a slow one then holds up the others less.
    ranges_ = threads * ranges_per_thread < partitions_ ? threads * ranges_per_thread : partitions_;
    next_range_.set_count(ranges_);
}

bool search_index::partitioned_fill::allocate(bool huge_pages) {
    if (borrowed_ > ix_.size_ ||
        !tmp_.routes.allocate(std::size_t{fills_} * threads_, huge_pages, ix_.policy_) ||
        !tmp_.hashers.allocate(fills_, huge_pages, ix_.policy_) ||
        !tmp_.places.allocate(std::size_t{threads_} * partitions_, huge_pages, ix_.policy_) ||
        !tmp_.starts.allocate(std::size_t{partitions_} + 1, huge_pages, ix_.policy_) ||
        !tmp_.sorted.allocate(std::size_t{n_} + 1, huge_pages, ix_.policy_)) {
        return false;
    }
    keys_ = ix_.slots_;
    dropped_ = reinterpret_cast<unsigned char *>(ix_.slots_ + key_slots_);
    places_ = tmp_.places.data;
    starts_ = tmp_.starts.data;
    sorted_ = tmp_.sorted.data;
    routes_ = tmp_.routes.data;
    hashers_ = tmp_.hashers.data;
    // The pages every part writes are put in first, a huge page at a time, each thread taking
    // the next one still to do (see hash_part): some take far longer than others, and a
    // thread slowed by them leaves the rest to the others. The small arrays too: threads
    // faulting in pages of the same 2 MiB side by side wait on one lock (the bucket counts
    // took 5-7 ms to count in that way, 2-3 ms put in beforehand).
    fresh_.add(ix_.slots_, std::size_t{ix_.size_} * sizeof(std::uint32_t));
    fresh_.add(sorted_, tmp_.sorted.memory.size());
    fresh_.add(ix_.filter_, ix_.filter_bytes_);
    fresh_.add(kept_, ix_.mod_.divisor());
    fresh_units_.set_count(fresh_.units());
    return true;
}

// Every key is hashed into the first slots, counting on the way how many of each fill's
// blocks fall in each thread's range of buckets.
void search_index::partitioned_fill::hash_part(unsigned t) {
    // The first writes would otherwise fault the pages in one after another, several
    // threads often waiting on the same huge page.
    for (std::size_t u; (u = fresh_units_.take()) < fresh_units_.count();) {
        fresh_.on_unit(u, fault_in_pages);
    }
    // Whole fills of chunks, so that the fills are the ones the serial build asks for,
    // each thread taking the next one still to do: a thread here may start a few
    // milliseconds after the others.
    for (std::uint32_t f; !fill_failed_.load(std::memory_order_relaxed) &&
                          (f = static_cast<std::uint32_t>(next_fill_.take())) < fills_;) {
        std::uint32_t first = f * chunks_per_fill;
        std::uint32_t count = chunks_ - first < chunks_per_fill ? chunks_ - first : chunks_per_fill;
        if (!fill_(context_, first, count, keys_ + std::size_t{first} * per_chunk_)) {
            fill_failed_.store(true, std::memory_order_relaxed);
            return;
        }
        std::uint32_t to[max_threads] = {};
        for (std::uint32_t i = first_of_fill(f), end = first_of_fill(f + 1); i < end; ++i) {
            ++to[owner(ix_.mod_.mod(keys_[i]))];
        }
        std::memcpy(routes_ + std::size_t{f} * threads_, to, threads_ * sizeof to[0]);
        hashers_[f] = static_cast<unsigned char>(t);
    }
}

// Counting thread by counting thread, each fill's blocks after those of the fills before it,
// so that every counting thread has its blocks in order: the counts of the routes become the
// places where each fill's blocks for that thread start.
void search_index::partitioned_fill::route_places() {
    std::uint32_t routed = 0;
    for (unsigned o = 0; o < threads_; ++o) {
        owned_[o] = routed;
        for (std::uint32_t f = 0; f < fills_; ++f) {
            std::uint32_t &count = routes_[std::size_t{f} * threads_ + o];
            std::uint32_t here = count;
            count = routed;
            routed += here;
        }
    }
    owned_[threads_] = routed;
}

// The blocks go, in order, to the thread that counts their bucket, with the bucket: that
// thread then reads only its own, one after another, and not every key that the other
// threads have just written.
void search_index::partitioned_fill::route_part(unsigned t) {
    const divider mod = ix_.mod_;
    const std::uint32_t *k = keys_;
    sorted_block *out = sorted_;
    for (std::uint32_t f = 0; f < fills_; ++f) {
        if (hashers_[f] != t) {
            continue; // its keys are in another thread's cache
        }
        std::uint32_t next[max_threads];
        std::memcpy(next, routes_ + std::size_t{f} * threads_, threads_ * sizeof next[0]);
        for (std::uint32_t i = first_of_fill(f), end = first_of_fill(f + 1); i < end; ++i) {
            std::uint32_t b = mod.mod(k[i]);
            out[next[owner(b)]++] = sorted_block{b, i};
        }
    }
}

// Each thread counts, in order, which blocks of its own its buckets keep; only the few
// blocks of full buckets are written down.
void search_index::partitioned_fill::keep_part(unsigned t) {
    unsigned char *counts = kept_;
    unsigned char *full = dropped_;
    const sorted_block *mine = sorted_;
    for (std::uint32_t j = owned_[t], end = owned_[t + 1]; j < end; ++j) {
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
}

// Each thread counts the kept blocks of a range of ordinals by partition.
void search_index::partitioned_fill::count_part(unsigned t) {
    std::uint32_t *counts = places_ + std::size_t{t} * partitions_;
    const std::uint32_t *k = keys_;
    const unsigned char *full = dropped_;
    for (std::uint32_t i = first_of(t), end = first_of(t + 1); i < end; ++i) {
        counts[partition_of(k[i])] += 1u - full[i];
    }
}

// Partition by partition, each thread's blocks after those of the threads before it: the
// counts become the places where each thread's blocks of a partition start, so that a
// partition holds its blocks in order.
void search_index::partitioned_fill::partition_places() {
    std::uint32_t total = 0;
    for (std::uint32_t p = 0; p < partitions_; ++p) {
        starts_[p] = total;
        for (unsigned t = 0; t < threads_; ++t) {
            std::uint32_t count = places_[std::size_t{t} * partitions_ + p];
            places_[std::size_t{t} * partitions_ + p] = total;
            total += count;
        }
    }
    starts_[partitions_] = total;
}

// Each thread copies out the kept blocks of its range of ordinals by partition.
void search_index::partitioned_fill::copy_part(unsigned t) {
    std::uint32_t *next = places_ + std::size_t{t} * partitions_;
    const std::uint32_t *k = keys_;
    const unsigned char *full = dropped_;
    sorted_block *out = sorted_;
    for (std::uint32_t i = first_of(t), end = first_of(t + 1); i < end; ++i) {
        if (!full[i]) {
            out[next[partition_of(k[i])]++] = sorted_block{k[i], i};
        }
    }
}

// Enters range r of the partitions into its own slots and filter words. An entry whose probe
// sequence would leave the range's slots is noted instead (enter_spills).
bool search_index::partitioned_fill::enter_range(unsigned r) {
    search_index &ix = ix_;
    // The partitions from `low` to `high` - 1 are this range's, and their slots up to `end`;
    // only the filter words at either edge of its words may be shared with a neighbour.
    std::uint32_t low = partitions_ * r / ranges_;
    std::uint32_t high = partitions_ * (r + 1) / ranges_;
    std::uint32_t first = first_slot(low);
    std::uint32_t end = first_slot(high);
    std::uint32_t first_word =
        ix.word_of(static_cast<std::uint32_t>((std::uint64_t{low} << 32) / partitions_));
    std::uint32_t last_word =
        ix.word_of(static_cast<std::uint32_t>(((std::uint64_t{high} << 32) / partitions_) - 1));
    grown_list<sorted_block> &spills = tmp_.spills[r];
    probe_tails tails; // only ever slots below `end`
    if (first < borrowed_) {
        std::uint64_t clear = (end < borrowed_ ? end : borrowed_) - first;
        std::memset(ix.slots_ + first, 0, clear * sizeof(std::uint32_t));
    }
    // The partitions' blocks lie one after another, from the first place of `low`'s.
    const sorted_block *sorted = sorted_;
    std::uint32_t from = starts_[low];
    std::uint32_t to = starts_[high];
    for (std::uint32_t j = from; j < to; ++j) {
        if (j + slot_ahead < to) {
            std::uint32_t ahead = ix.spot(sorted[j + slot_ahead].key);
            __builtin_prefetch(ix.slots_ + ix.home_of(ahead), 1);
            __builtin_prefetch(&ix.filter_[ix.word_of(ahead)], 1);
        }
        std::uint32_t i = sorted[j].ordinal;
        std::uint32_t key = sorted[j].key;
        std::uint32_t place = ix.spot(key);
        std::uint32_t at = tails.from(key, ix.home_of(place), ix);
        if (at < first) {
            // The key's last entry is in the table's last slot: its sequence goes on at the
            // table's start, outside this range's slots.
            at = end;
        }
        at = first_free(ix.slots_, at, end, first);
        if (at == end) {
            if (!spills.add(sorted[j])) {
                return false; // the caller then builds one block at a time instead
            }
            continue;
        }
        ix.slots_[at] = ix.entry_of(i, key);
        tails.note(key, at);
        std::uint32_t w = ix.word_of(place);
        if (w == first_word || w == last_word) {
            std::atomic_ref<std::uint64_t>(ix.filter_[w])
                .fetch_or(filter_mask(key), std::memory_order_relaxed);
        } else {
            ix.filter_[w] |= filter_mask(key);
        }
    }
    // Nothing reads these blocks again. Freed whole after the build, the scratch's small
    // pages took 5 ms of esbuild-wasm's create, between the build and the scan.
    give_back_pages(sorted_ + from, std::size_t{to - from} * sizeof(sorted_block));
    return true;
}

void search_index::partitioned_fill::enter_part(unsigned t) {
    for (std::size_t r; (r = next_range_.take()) < ranges_;) {
        if (!enter_range(static_cast<unsigned>(r))) {
            failed_[t] = true;
            return;
        }
    }
}

bool search_index::partitioned_fill::entered() const {
    for (unsigned t = 0; t < threads_; ++t) {
        if (failed_[t]) {
            return false;
        }
    }
    return true;
}

// The noted entries, in order, by one thread: each range's are in order, so a merge of them
// is.
void search_index::partitioned_fill::enter_spills() {
    std::uint32_t next_of[max_threads * ranges_per_thread] = {};
    probe_tails tails;
    for (;;) {
        unsigned pick = ranges_;
        for (unsigned r = 0; r < ranges_; ++r) {
            if (next_of[r] < tmp_.spills[r].size() &&
                (pick == ranges_ ||
                 tmp_.spills[r][next_of[r]].ordinal < tmp_.spills[pick][next_of[pick]].ordinal)) {
                pick = r;
            }
        }
        if (pick == ranges_) {
            break;
        }
        const sorted_block &b = tmp_.spills[pick][next_of[pick]++];
        ix_.enter(b.ordinal, b.key, tails);
    }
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
    partitioned_fill build(*this, fill, context, threads, kept);
    // Threads kept for all the stages of the build, each stage's parts one per thread.
    thread_team team(true);
    if (!build.allocate(huge_pages) || team.start(threads) < threads) {
        return -1;
    }
    team.run([&](unsigned t) { build.hash_part(t); });
    if (build.fill_failed()) {
        return 0;
    }
    build.route_places();
    team.run([&](unsigned t) { build.route_part(t); });
    team.run([&](unsigned t) { build.keep_part(t); });
    team.run([&](unsigned t) { build.count_part(t); });
    build.partition_places();
    team.run([&](unsigned t) { build.copy_part(t); });
    team.run([&](unsigned t) { build.enter_part(t); });
    if (!build.entered()) {
        return -1;
    }
    build.enter_spills();
    return 1;
}

} // namespace varn

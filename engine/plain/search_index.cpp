#include "plain/search_index.h"

#include "core/messages.h"
#include "core/report.h"
#include "plain/search_index_build.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/random.h>

namespace varn {

namespace {

using index_build::first_free;
using index_build::scratch_array;
using index_build::slot_ahead;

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

} // namespace varn

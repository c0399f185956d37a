// The index the difference search looks blocks up in. It answers what the block index table
// answers: for a key, the entries of its bucket (key mod the odd bucket count) that carry
// that key, in the order they were added, each bucket keeping only its first 128 blocks.
//
// A lookup only ever uses the entries with the key it looks for, so the index keeps them by
// key rather than by bucket: an open-addressing table, each key's entries along the probe
// sequence from the key's home slot. Linear probing puts an entry behind every earlier entry
// of the same key, so those stay in the order they were added; a removed entry stays in its
// slot, marked, so that the sequences through it stay whole. What the buckets still decide,
// which blocks are kept, is counted as the blocks are added, one counter per bucket. So the
// index is built in one pass in file order, one table write per block.
//
// A slot is 4 bytes: the ordinal of the indexed position plus 1 (positions are every
// step-th one of each 4096-byte chunk, so the ordinal gives the offset; 0 is a free slot)
// and, in the bits the ordinal leaves, the top bits of the key. Those bits stand in for the
// key: a slot whose bits differ cannot hold the key, and one whose bits agree is checked
// against the file anyway, where a block with another key never compares equal.
//
// A filter of the keys present answers most scan positions before the table: two bits per
// key in one 64-bit word, about nine bits per key, a few MiB that mostly stay in the
// processor's cache.
#pragma once

#include "core/large_memory.h"
#include "core/tasks.h"
#include "plain/table.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace varn {

// Exact quotient and remainder of 32-bit numbers by a fixed divisor, without a division.
class divider {
  public:
    divider() = default;
    explicit divider(std::uint32_t d) : d_(d), m_(~std::uint64_t{0} / d + 1) {}
    std::uint32_t divisor() const { return d_; }
    std::uint32_t mod(std::uint32_t x) const {
        std::uint64_t low = m_ * x;
        return static_cast<std::uint32_t>((static_cast<u128>(low) * d_) >> 64);
    }
    std::uint32_t div(std::uint32_t x) const {
        return d_ == 1 ? x : static_cast<std::uint32_t>((static_cast<u128>(m_) * x) >> 64);
    }

  private:
    __extension__ using u128 = unsigned __int128;
    std::uint32_t d_ = 1;
    std::uint64_t m_ = 0;
};

constexpr std::uint32_t index_chunk = 4096; // each chunk starts its own pattern of positions

// The indexed positions of an original of `length` bytes: every step-th position of each
// 4096-byte chunk, counted from the chunk's start, numbered in file order by their ordinal.
class index_positions {
  public:
    index_positions() = default;
    index_positions(std::uint32_t length, std::uint32_t step)
        : per_chunk_((index_chunk + step - 1) / step), step_(step), length_(length) {
        std::uint32_t rest = length % index_chunk;
        count_ =
            std::uint64_t{length / index_chunk} * per_chunk_.divisor() + (rest + step - 1) / step;
    }
    std::uint32_t step() const { return step_; }
    std::uint32_t length() const { return length_; }
    std::uint32_t per_chunk() const { return per_chunk_.divisor(); }
    std::uint64_t count() const { return count_; }
    std::uint32_t offset_of(std::uint32_t ordinal) const {
        std::uint32_t chunk = per_chunk_.div(ordinal);
        return chunk * index_chunk + (ordinal - chunk * per_chunk_.divisor()) * step_;
    }

  private:
    divider per_chunk_{index_chunk};
    std::uint32_t step_ = 1;
    std::uint32_t length_ = 0;
    std::uint64_t count_ = 0;
};

class search_index {
  public:
    search_index() = default;
    search_index(const search_index &) = delete;
    search_index &operator=(const search_index &) = delete;
    ~search_index() { release(); }

    // Writes the hash of each indexed window of the 4096-byte chunks first .. first +
    // chunks - 1 to keys, in ordinal order. Returns false after its own report, or on a
    // cancel request.
    using key_source = bool (*)(void *context, std::uint32_t first, std::uint32_t chunks,
                                std::uint32_t *keys);
    static constexpr std::uint32_t chunks_per_fill = 64; // asked for at a time, at most

    // Builds the index of table_size(elements) buckets over `at`. Returns false after
    // a report (exhausted memory) or when `fill` returned false. With threads > 1, fill
    // may be called from several threads at once, for different chunks; the index is the
    // same either way for every lookup. `huge_pages`: the index's memory is backed by huge
    // pages where the system allows (see core/large_memory.h), which pays where it is read at
    // random far more often than it is written.
    bool build(run &r, std::uint32_t elements, const index_positions &at, key_source fill,
               void *context, unsigned threads = 1, bool huge_pages = true);
    void release();
    // The index's memory, whose pages may be given back before it is released.
    memory_area table_area() const { return {slots_, std::size_t{size_} * sizeof(std::uint32_t)}; }
    memory_area filter_area() const { return {filter_, filter_bytes_}; }

    std::uint32_t buckets() const { return mod_.divisor(); }
    std::uint32_t slots() const { return size_; }

    // A mix of a key's bits: its home slot and its filter word are that mix scaled to the
    // slots and to the words, so a range of mixes has a range of slots and of words of its
    // own, which threads can fill side by side. The mix multiplies by an odd number chosen
    // at random for each build: no file can be made to crowd the keys' homes, which would
    // make the probe sequences long. Lookups do not depend on where the entries lie.
    std::uint32_t spot(std::uint32_t key) const { return key * mix_; }
    // For tests: the multiplier (odd) of every later build, instead of a random one.
    void fix_mix(std::uint32_t odd) { fixed_mix_ = odd | 1; }

    // False when no entry has this key. Cheap enough for every position.
    bool may_hold(std::uint32_t key) const {
        std::uint64_t mask = filter_mask(key);
        return (filter_[word_of(spot(key))] & mask) == mask;
    }
    void prefetch_filter(std::uint32_t key) const {
        __builtin_prefetch(&filter_[word_of(spot(key))]);
    }

    // The slots: a key's entries lie from its home on, up to the next free slot.
    std::uint32_t home(std::uint32_t key) const { return home_of(spot(key)); }
    std::uint32_t next(std::uint32_t slot) const { return slot + 1 == size_ ? 0 : slot + 1; }
    // What slot i holds. Threads that look up keys may read slots while the search removes
    // entries, so slots are read and written whole, as atomics.
    std::uint32_t entry(std::uint32_t i) const {
        return std::atomic_ref<std::uint32_t>(slots_[i]).load(std::memory_order_relaxed);
    }
    void prefetch_slot(std::uint32_t i) const { __builtin_prefetch(slots_ + i); }

    // What a slot says: whether it is free, whether it is an entry that may hold a key,
    // where that entry is.
    static bool free_slot(std::uint32_t entry) { return entry == 0; }
    std::uint32_t tag(std::uint32_t key) const {
        return static_cast<std::uint32_t>(std::uint64_t{key} >> ordinal_bits_);
    }
    // A live entry (not removed) whose bits agree with the tag.
    bool candidate(std::uint32_t entry, std::uint32_t tag) const {
        return (entry & tag_mask_) == tag && entry != removed_entry;
    }
    std::uint32_t offset_of(std::uint32_t entry) const {
        return at_.offset_of(static_cast<std::uint32_t>(std::uint64_t{entry} >> tag_bits_) - 1);
    }
    // The first candidate for a key of `tag` on the probe sequence from `home` (the key's
    // home slot), or a free slot's value (0) when the key has no live entry; with `gone`,
    // slots for which it is true are passed over as well.
    std::uint32_t first_candidate(std::uint32_t home, std::uint32_t tag) const {
        return first_candidate(home, tag, [](std::uint32_t) { return false; });
    }
    template <class skip>
    std::uint32_t first_candidate(std::uint32_t home, std::uint32_t tag, skip gone) const {
        for (std::uint32_t i = home, e; !free_slot(e = entry(i)); i = next(i)) {
            if (candidate(e, tag) && !gone(i)) {
                return e;
            }
        }
        return 0;
    }

    // Removes the entry in slot i: the slot stays taken, so that the probe sequences through
    // it stay.
    void remove(std::uint32_t i) const {
        std::atomic_ref<std::uint32_t>(slots_[i]).store(removed_entry, std::memory_order_relaxed);
    }

    static constexpr std::uint32_t removed_entry = 0xFFFFFFFFu; // no ordinal's value

  private:
    // Where the last entry of a few recent keys went. While the index is built no slot is
    // freed, so every slot from a key's home to its last entry is taken, and the key's next
    // entry goes to the first free slot behind that one: a key with many entries is not
    // walked again from its home for each of them.
    class probe_tails {
      public:
        probe_tails() {
            for (std::uint32_t i = 0; i < size; ++i) {
                keys_[i] = ~i; // a key whose low bits are i is never ~i
            }
        }
        // The slot to look from for a free one: behind the key's last entry, or its home.
        // Without a branch: whether the key is known follows no pattern.
        std::uint32_t from(std::uint32_t key, std::uint32_t home, const search_index &index) const {
            std::uint32_t i = key & (size - 1);
            std::uint32_t behind = slots_[i] + 1;
            behind = behind == index.size_ ? 0 : behind;
            return keys_[i] == key ? behind : home;
        }
        void note(std::uint32_t key, std::uint32_t slot) {
            keys_[key & (size - 1)] = key;
            slots_[key & (size - 1)] = slot;
        }

      private:
        static constexpr std::uint32_t size = 4096;
        std::uint32_t keys_[size];
        std::uint32_t slots_[size] = {};
    };

    std::uint32_t home_of(std::uint32_t spot) const {
        return static_cast<std::uint32_t>((std::uint64_t{spot} * size_) >> 32);
    }
    std::uint32_t word_of(std::uint32_t spot) const {
        return static_cast<std::uint32_t>((std::uint64_t{spot} * filter_words_) >> 32);
    }
    // Enters a block when its bucket still keeps blocks (kept counts them), at the first free
    // slot from its key's home; enter does so without asking the bucket.
    bool insert(std::uint32_t ordinal, std::uint32_t key, unsigned char *kept, probe_tails &tails);
    void enter(std::uint32_t ordinal, std::uint32_t key, probe_tails &tails);
    bool fill_serial(run &r, key_source fill, void *context, unsigned char *kept);
    class partitioned_fill; // its stages, one after another
    int fill_partitioned(key_source fill, void *context, unsigned threads, unsigned char *kept,
                         bool huge_pages);
    // The key's two bits, from its low 12 bits; its word comes from its spot.
    static std::uint64_t filter_mask(std::uint32_t key) {
        return (std::uint64_t{1} << (key & 63)) | (std::uint64_t{1} << ((key >> 6) & 63));
    }
    std::uint32_t entry_of(std::uint32_t ordinal, std::uint32_t key) const {
        return static_cast<std::uint32_t>((std::uint64_t{ordinal} + 1) << tag_bits_) | tag(key);
    }

    divider mod_{1}; // bucket = key mod the bucket count
    std::uint32_t mix_ = 1;
    std::uint32_t fixed_mix_ = 0;
    index_positions at_;
    std::uint32_t ordinal_bits_ = 32; // an entry: the ordinal + 1 in the high bits, the tag below
    std::uint32_t tag_bits_ = 0;
    std::uint32_t tag_mask_ = 0;
    std::uint32_t size_ = 0;              // slots
    allocation_policy *policy_ = nullptr; // the building run's
    large_memory slots_memory_, filter_memory_;
    std::uint32_t *slots_ = nullptr;  // in slots_memory_
    std::uint64_t *filter_ = nullptr; // the filter's words, in filter_memory_
    std::uint32_t filter_words_ = 0;
    std::size_t filter_bytes_ = 0;
};

} // namespace varn

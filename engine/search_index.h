// The index the difference search looks blocks up in: the block index table's contents
// (the same buckets, key mod the same odd bucket count, the first 128 blocks of each bucket
// in the order they were added), built in one go and laid out for lookups.
//
// Buckets come in groups that fill one 64-byte line each: where the group's entries start,
// how many entries each bucket holds, and a few bits per bucket of the keys present. A scan
// position whose key finds its bit clear is answered from that one line; only a set bit
// leads to the entries, which lie bucket after bucket in one array.
//
// Building sorts the blocks by bucket in two passes (count, then place) through partitions
// of buckets small enough for the processor's cache, so that no pass writes at random over
// the whole table.
#pragma once

#include "table.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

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

class search_index {
  public:
    search_index() = default;
    search_index(const search_index &) = delete;
    search_index &operator=(const search_index &) = delete;
    ~search_index() { release(); }

    // What build() asks for: every indexed block's offset and key, in the order the blocks
    // are added, given to the sink it is called with.
    class sink;
    using positions = bool (*)(void *context, sink &out);

    // Builds the index of table_new(elements)'s bucket count for at most about `expected`
    // blocks (more are taken, just more slowly). Returns false after reporting exhausted
    // memory, or when `each` returned false (its own report, or a cancel).
    bool build(std::uint32_t elements, std::uint64_t expected, positions each, void *context);
    void release();

    std::uint32_t buckets() const { return mod_.divisor(); }

    // Where key's bucket lies, and whether it may hold an entry with that key; false means it
    // holds none. Cheap enough to ask at every scan position.
    struct place {
        const unsigned char *group;
        std::uint32_t slot; // the bucket's place in its group
    };
    place locate(std::uint32_t key) const {
        std::uint32_t b = mod_.mod(key);
        std::uint32_t g = group_.div(b);
        return {lines_ + std::size_t{g} * line_size, b - g * group_.divisor()};
    }
    bool may_hold(place at, std::uint32_t key) const {
        std::uint32_t bit = at.slot * bits_per_bucket_ + (key >> key_shift_);
        return (at.group[filter_at_ + (bit >> 3)] >> (bit & 7)) & 1;
    }
    void prefetch(std::uint32_t key) const { __builtin_prefetch(locate(key).group); }

    // The bucket's entries in the order they were added; removing one sets its offset to 0.
    TBLentry *entries(place at, std::uint32_t *count) const {
        std::uint32_t start = 0;
        std::memcpy(&start, at.group, 4);
        const unsigned char *counts = at.group + 4;
        for (std::uint32_t i = 0; i < at.slot; ++i) {
            start += counts[i];
        }
        *count = counts[at.slot];
        return entries_ + start;
    }

    static constexpr std::size_t line_size = 64;

  private:
    friend class sink;
    divider mod_{1};   // bucket = key mod the bucket count
    divider group_{1}; // group = bucket / buckets per group
    std::uint32_t groups_ = 0;
    std::uint32_t bits_per_bucket_ = 8;
    std::uint32_t key_shift_ = 29;
    std::uint32_t filter_at_ = 0; // where the key bits start in a group's line
    unsigned char *lines_ = nullptr;
    TBLentry *entries_ = nullptr;
};

// Takes the blocks from the caller's enumeration and puts each into its partition: each
// partition has room for its share of the expected blocks and a margin; blocks beyond that
// (a bucket's worth of one repeated block) go to an overflow list, in order.
class search_index::sink {
  public:
    sink() = default;
    sink(const sink &) = delete;
    sink &operator=(const sink &) = delete;
    ~sink() { std::free(spills_); }

    void add(std::uint32_t offset, std::uint32_t key) {
        std::uint32_t part = partition_of(key);
        if (tail_[part] == end_[part]) {
            spill(part, TBLentry{offset + 1, key});
            return;
        }
        // Entries gather per partition in a line of their own and go out a whole line at a
        // time, past the cache: writes scattered over the array would each fetch the line
        // they land in first.
        TBLentry *line = staging_ + std::size_t{part} * line_entries;
        unsigned f = fill_[part];
        line[f] = TBLentry{offset + 1, key};
        if (++f == line_entries) {
            f = 0;
            write_line(entries_ + tail_[part], line);
            tail_[part] += line_entries;
        }
        fill_[part] = static_cast<unsigned char>(f);
    }

    static constexpr unsigned line_entries = line_size / sizeof(TBLentry);

  private:
    friend class search_index;
    struct spilled {
        TBLentry entry;
        std::uint32_t part;
    };
    static void write_line(TBLentry *to, const TBLentry *from);
    void spill(std::uint32_t part, TBLentry entry);
    std::uint32_t partition_of(std::uint32_t key) const {
        return owner_->group_.div(owner_->mod_.mod(key)) >> partition_shift_;
    }
    const search_index *owner_ = nullptr;
    std::uint32_t partition_shift_ = 0;
    std::uint32_t *tail_ = nullptr;      // where each partition's next line goes
    const std::uint32_t *end_ = nullptr; // the end of each partition's room
    TBLentry *entries_ = nullptr;
    TBLentry *staging_ = nullptr; // one line of entries per partition
    unsigned char *fill_ = nullptr;
    spilled *spills_ = nullptr;
    std::uint32_t spill_count_ = 0;
    std::uint32_t spill_room_ = 0;
    bool failed_ = false; // the overflow list could not grow
};

} // namespace varn

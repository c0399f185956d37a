// The index the difference search looks blocks up in: the block index table's contents
// (the same buckets, key mod the same odd bucket count, the first 128 blocks of each bucket
// in the order they were added), built in one go and laid out for lookups.
//
// A filter of the keys present answers most scan positions: two bits per key in one 64-bit
// word, about nine bits per expected key, so it stays a few MiB however many buckets the
// original gets and mostly stays in the processor's cache. Only a key that finds both its
// bits set goes on to its bucket. Buckets come in groups of 60 that fill one 64-byte line:
// where the group's entries start and how many entries each bucket holds; the entries lie
// bucket after bucket in one array.
//
// Building sorts the blocks by bucket in two passes (count, then place) through partitions
// of buckets small enough for the processor's cache, so that no pass writes at random over
// the whole table.
#pragma once

#include "table.h"

#include <cstddef>
#include <cstdint>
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

    // What build() asks for, twice: every indexed block's offset and key, in the order the
    // blocks are added, the same both times. `pass` is called with a sink that takes them.
    class sink;
    using positions = bool (*)(void *context, sink &out);

    // Builds the index of table_new(elements)'s bucket count for about `expected` blocks.
    // Returns false after a report (exhausted memory; "Could not read" with `name` when the
    // two passes disagree), or when `each` returned false (its own report, or a cancel).
    bool build(std::uint32_t elements, std::uint64_t expected, positions each, void *context,
               const char *name);
    void release();

    std::uint32_t buckets() const { return mod_.divisor(); }

    // False when no bucket holds an entry with this key. Cheap enough for every position.
    bool may_hold(std::uint32_t key) const {
        std::uint64_t mask = filter_mask(key);
        return (filter_[key >> filter_shift_] & mask) == mask;
    }
    void prefetch_filter(std::uint32_t key) const {
        __builtin_prefetch(&filter_[key >> filter_shift_]);
    }

    // Where key's bucket lies.
    struct place {
        const unsigned char *group;
        std::uint32_t slot; // the bucket's place in its group
    };
    place locate(std::uint32_t key) const {
        std::uint32_t b = mod_.mod(key);
        std::uint32_t g = group_.div(b);
        return {lines_ + std::size_t{g} * line_size, b - g * group_.divisor()};
    }
    void prefetch_bucket(place at) const { __builtin_prefetch(at.group); }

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
    static constexpr std::uint32_t group_buckets = 60; // a start and 60 counts fill a line

  private:
    friend class sink;
    // The key's two bits, from its low 12 bits; its word comes from its high bits.
    static std::uint64_t filter_mask(std::uint32_t key) {
        return (std::uint64_t{1} << (key & 63)) | (std::uint64_t{1} << ((key >> 6) & 63));
    }
    divider mod_{1};               // bucket = key mod the bucket count
    divider group_{group_buckets}; // group = bucket / buckets per group
    std::uint32_t groups_ = 0;
    std::uint64_t *filter_ = nullptr; // the filter's words
    std::uint32_t filter_shift_ = 32; // word = key >> filter_shift_
    unsigned char *lines_ = nullptr;
    TBLentry *entries_ = nullptr;
};

// Takes the blocks from the caller's enumeration: the first pass counts them by partition,
// the second places them.
class search_index::sink {
  public:
    void add(std::uint32_t offset, std::uint32_t key) {
        std::uint32_t part = partition_of(key);
        if (!placing_) {
            ++tail_[part];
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
            if (tail_[part] + line_entries <= limit_[part]) { // more blocks than counted: refused
                write_line(entries_ + tail_[part], line);
            }
            tail_[part] += line_entries;
        }
        fill_[part] = static_cast<unsigned char>(f);
    }

    static constexpr unsigned line_entries = line_size / sizeof(TBLentry);

  private:
    friend class search_index;
    static void write_line(TBLentry *to, const TBLentry *from);
    std::uint32_t partition_of(std::uint32_t key) const {
        return owner_->group_.div(owner_->mod_.mod(key)) >> partition_shift_;
    }
    const search_index *owner_ = nullptr;
    bool placing_ = false;
    std::uint32_t partition_shift_ = 0;
    std::uint32_t *tail_ = nullptr;
    const std::uint32_t *limit_ = nullptr;
    TBLentry *entries_ = nullptr;
    TBLentry *staging_ = nullptr; // one line of entries per partition
    unsigned char *fill_ = nullptr;
};

} // namespace varn

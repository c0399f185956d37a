// The compact patch's search: alignments of the modified file against the original along
// which most bytes agree.
//
// Every position of the original is indexed under a hash of the 8 bytes there (a dense
// index: the original is sorted into buckets, each bucket's positions in ascending order).
// The modified file is cut into segments that are searched independently, one thread a
// segment, and the alignments found are the same whatever the number of threads. Within a
// segment the search goes forward: at a position without an alignment it looks the 8 bytes
// up, takes the candidate that agrees on most of the bytes from there (the one nearest the
// last alignment among equals), extends it backward and forward across bytes that differ
// for as long as the alignment pays, and looks for a better alignment wherever the current
// one falters.
#pragma once

#include "compact/encode.h"
#include "core/io.h"
#include "core/large_memory.h"

#include <cstdint>
#include <vector>

namespace varn::compact {

class dense_index {
  public:
    dense_index() = default;
    dense_index(const dense_index &) = delete;
    dense_index &operator=(const dense_index &) = delete;

    // Indexes every position of the `length` bytes at d that has 8 bytes behind it, with
    // `threads` threads. False when there is no memory for it.
    bool build(const unsigned char *d, std::uint64_t length, unsigned threads);
    // The positions [begin, end) of a file.
    struct span {
        std::uint64_t begin = 0, end = 0;
    };
    // The same for only the positions of `spans` (sorted, none overlapping, each position with
    // 8 bytes behind it): the index a search of a few parts of the modified file needs.
    bool build(const unsigned char *d, std::uint64_t length, const std::vector<span> &spans,
               unsigned threads);

    // Gives the memory back; the index is empty afterwards.
    void release();

    static constexpr unsigned key_bytes = 8;

    // The entries [*first, *last) of the positions whose 8 bytes hash to the same bucket as
    // those at p (which must have 8 bytes), and the tag they carry when their hash is p's. An
    // entry is a position shifted left by tag_bits() with the hash's next bits below it.
    void bucket(const unsigned char *p, const std::uint32_t **first, const std::uint32_t **last,
                std::uint32_t *tag) const;
    unsigned tag_bits() const { return tag_bits_; }

    // A bucket of more than this many entries holds them in the order of the 8 bytes that
    // follow the key (their second key), and by position among equals, so that a lookup can
    // go straight to those that agree on 16 bytes.
    static constexpr std::ptrdiff_t crowded = 64;
    // The second key of position p of a file of `length` bytes: a hash of the bytes
    // [p + 8, p + 16), or a value above every hash when the file ends before them.
    static std::uint64_t second_key(const unsigned char *d, std::uint64_t p, std::uint64_t length);

  private:
    std::uint64_t hash(const unsigned char *p) const;

    // A hash's bucket comes from its top 32 bits, its tag from the next ones.
    std::uint64_t bucket_of(std::uint64_t h) const { return ((h >> 32) * buckets_) >> 32; }
    std::uint32_t tag_of(std::uint64_t h) const {
        return tag_bits_
                   ? static_cast<std::uint32_t>(h >> (32 - tag_bits_)) & ((1u << tag_bits_) - 1)
                   : 0;
    }

    std::uint64_t buckets_ = 0;
    unsigned tag_bits_ = 0;
    large_memory starts_memory_, entries_memory_;
    std::uint32_t *starts_ = nullptr;  // buckets_ + 1 bucket starts
    std::uint32_t *entries_ = nullptr; // one entry per indexed position
};

// Finds the alignments of `in`'s modified file, with `threads` threads, into *found (sorted,
// none overlapping), reporting the progress up to 60 percent. Gives back the pages of
// `modified_map` (the modified file, when it is mapped) as each segment is done. False when
// memory ran out (*out_of_memory) or a cancel was requested.
bool find_alignments(run &r, const inputs &in, const dense_index &index, unsigned threads,
                     const mapped_file *modified_map, std::vector<alignment> *found,
                     bool *out_of_memory);

// The same for only the parts `gaps` of the modified file (sorted, none overlapping), each
// searched on its own as a segment is, reporting the progress from `from` to `to` percent
// over the gaps' bytes; the modified file's pages are left as they are.
bool find_alignments_in(run &r, const inputs &in, const dense_index &index, unsigned threads,
                        const std::vector<dense_index::span> &gaps, std::vector<alignment> *found,
                        bool *out_of_memory, std::int32_t from, std::int32_t to);

} // namespace varn::compact

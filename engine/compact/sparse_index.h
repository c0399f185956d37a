// The compact patch's search for an original too large for the dense index, or under a memory
// budget it does not fit: fingerprints of windows of the original at every step-th position,
// looked up at every position of the modified file by a rolling hash. A fingerprint found is
// verified against the original's bytes and extended both ways, across bytes that differ for
// as long as the alignment pays, into an alignment (an anchor). A copy of at least
// step + window bytes is found so wherever it moved.
//
// Shorter copies mostly come from near a longer one: each segment of the modified file is
// then searched again, as the dense search does, through a dense index of only its
// neighbourhood in the original (where its anchors copy from, and where the nearest anchors
// before and after it put it), built for that segment alone.
//
// The modified file is searched in segments, one thread a segment, and the alignments found
// are the same whatever the number of threads.
#pragma once

#include "compact/encode.h"
#include "core/io.h"
#include "core/large_memory.h"

#include <cstdint>
#include <vector>

namespace varn::compact {

class sparse_index {
  public:
    sparse_index() = default;
    sparse_index(const sparse_index &) = delete;
    sparse_index &operator=(const sparse_index &) = delete;

    // The bytes fingerprinted at each sampled position.
    static constexpr unsigned window = 32;
    // The sampling step an original of `length` bytes gets within `budget` bytes of index: at
    // most one position in 256 is sampled, which finds every copy that counts, or fewer when
    // the budget asks.
    static std::uint64_t step_for(std::uint64_t length, std::uint64_t budget);
    // The memory the index of an original of `length` bytes sampled every `step` takes.
    static std::uint64_t memory_for(std::uint64_t length, std::uint64_t step);

    // Fingerprints the `length` bytes at d every `step` bytes, giving back the pages of `map`
    // (the original, when mapped) as it goes, and reporting the bytes done from `base` in the
    // run's progress stage. False when there is no memory for it, or a cancel was asked.
    bool build(run &r, const unsigned char *d, std::uint64_t length, std::uint64_t step,
               const mapped_file *map, std::uint64_t base);
    void release();

    // The position of the first sampled window whose fingerprint is h; false when none is.
    bool find(std::uint64_t h, std::uint64_t *position) const;

    // The fingerprint of the window at p, and the same after the window moved one byte on
    // (`out` leaving it, `in` entering it).
    static std::uint64_t fingerprint(const unsigned char *p);
    static std::uint64_t roll(std::uint64_t h, unsigned char out, unsigned char in);

  private:
    struct slot {
        std::uint64_t key;      // the fingerprint, with its lowest bit set (0: empty)
        std::uint64_t position; // of the window in the original
    };
    // The slot of `key`: where it is, or the empty one where it would go.
    std::uint64_t slot_of(std::uint64_t key) const;
    large_memory memory_;
    slot *slots_ = nullptr;
    std::uint64_t mask_ = 0; // slots - 1, a power of two less one
};

// Finds the alignments of `in`'s modified file against `index` (an index of its original),
// with up to `threads` threads, into *found (sorted, none overlapping), reporting the progress
// from 10 to 60 percent. The second search of each segment takes a few MiB a thread: under a
// small `budget` (the run's, in bytes) fewer threads take part in it. Gives back the pages of
// the maps (when the files are mapped) as each segment is done. False when memory ran out
// (*out_of_memory) or a cancel was requested.
bool find_sparse_alignments(run &r, const inputs &in, const sparse_index &index, unsigned threads,
                            std::uint64_t budget, const mapped_file *original_map,
                            const mapped_file *modified_map, std::vector<alignment> *found,
                            bool *out_of_memory);

} // namespace varn::compact

#include "search_index.h"

#include "messages.h"
#include "report.h"

#include <cstdlib>
#include <cstring>

namespace varn {

namespace {

constexpr std::uint32_t slot_ahead = 16; // slots asked for ahead of their write

std::uint32_t bit_width(std::uint64_t x) {
    std::uint32_t n = 0;
    while (x) {
        x >>= 1;
        ++n;
    }
    return n;
}

// What building needs for a while and gives back at the end, on every path.
struct scratch {
    ~scratch() {
        std::free(keys);
        tfree_zeroed(kept, kept_bytes);
    }
    std::uint32_t *keys = nullptr;
    unsigned char *kept = nullptr; // blocks each bucket has kept so far, up to 128
    std::size_t kept_bytes = 0;
};

} // namespace

void search_index::release() {
    tfree_zeroed(slots_, std::size_t{size_} * sizeof(std::uint32_t));
    slots_ = nullptr;
    size_ = 0;
    tfree_zeroed(filter_, filter_bytes_);
    filter_ = nullptr;
    filter_bytes_ = 0;
}

bool search_index::build(std::uint32_t elements, const index_positions &at, key_source fill,
                         void *context) {
    release();
    std::uint32_t h = table_size(elements);
    mod_ = divider(h);
    at_ = at;
    // The search's step keeps the positions below 2^31 (one per byte only for originals
    // below 2^28 bytes), so the ordinal + 1 and the removed value fit 32 bits.
    auto n = static_cast<std::uint32_t>(at.count());
    ordinal_bits_ = bit_width(std::uint64_t{n} + 1);
    if (ordinal_bits_ > 32) {
        varn_error(msg_out_of_memory, nullptr);
        return false;
    }
    tag_bits_ = 32 - ordinal_bits_;
    tag_mask_ = static_cast<std::uint32_t>((std::uint64_t{1} << tag_bits_) - 1);

    // Twice the slots of the blocks: the probe sequences stay short.
    std::uint64_t slots = std::uint64_t{n} * 2 + 64;
    size_ = static_cast<std::uint32_t>(slots < 0xFFFFFFFFu ? slots : 0xFFFFFFFFu);
    slots_ =
        static_cast<std::uint32_t *>(tcalloc_large(std::size_t{size_} * sizeof(std::uint32_t)));
    if (!slots_) {
        size_ = 0;
        return false;
    }
    // The filter: a power of two of words, at least six bits per key (up to 2^20 words,
    // which leaves the low 12 bits of a key to choose its two bits).
    std::uint32_t words_log2 = 10;
    while (words_log2 < 20 && (std::uint64_t{1} << words_log2) * 64 < std::uint64_t{n} * 6) {
        ++words_log2;
    }
    filter_shift_ = 32 - words_log2;
    filter_bytes_ = (std::size_t{1} << words_log2) * sizeof(std::uint64_t);
    filter_ = static_cast<std::uint64_t *>(tcalloc_large(filter_bytes_));
    if (!filter_) {
        filter_bytes_ = 0;
        return false;
    }

    scratch tmp;
    tmp.kept_bytes = h;
    tmp.kept = static_cast<unsigned char *>(tcalloc_large(tmp.kept_bytes));
    std::uint32_t per_chunk = at.per_chunk();
    tmp.keys = static_cast<std::uint32_t *>(
        tmalloc(std::size_t{per_chunk} * chunks_per_fill * sizeof(std::uint32_t)));
    if (!tmp.kept || !tmp.keys) {
        return false;
    }
    std::uint32_t chunks = (at.length() + index_chunk - 1) / index_chunk;
    std::uint32_t ordinal = 0;
    for (std::uint32_t first = 0; first < chunks; first += chunks_per_fill) {
        std::uint32_t count = chunks - first < chunks_per_fill ? chunks - first : chunks_per_fill;
        if (!fill(context, first, count, tmp.keys)) {
            return false;
        }
        std::uint32_t keys = n - ordinal < count * per_chunk ? n - ordinal : count * per_chunk;
        for (std::uint32_t j = 0; j < keys; ++j, ++ordinal) {
            if (j + slot_ahead < keys) {
                __builtin_prefetch(slots_ + home(tmp.keys[j + slot_ahead]), 1);
                __builtin_prefetch(tmp.kept + mod_.mod(tmp.keys[j + slot_ahead]), 1);
                __builtin_prefetch(&filter_[tmp.keys[j + slot_ahead] >> filter_shift_], 1);
            }
            std::uint32_t key = tmp.keys[j];
            unsigned char &bucket = tmp.kept[mod_.mod(key)];
            if (bucket == max_bucket_entries) {
                continue; // the bucket keeps the first 128 blocks that reach it
            }
            ++bucket;
            std::uint32_t i = home(key);
            while (!free_slot(slots_[i])) {
                i = next(i);
            }
            slots_[i] = entry_of(ordinal, key);
            filter_[key >> filter_shift_] |= filter_mask(key);
        }
    }
    return true;
}

} // namespace varn

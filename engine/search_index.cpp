#include "search_index.h"

#include "messages.h"
#include "report.h"

#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace varn {

namespace {

constexpr std::uint32_t entries_per_partition = 8192; // 64 KiB of entries: fits the cache

std::uint32_t log2_floor(std::uint64_t x) {
    std::uint32_t n = 0;
    while (x > 1) {
        x >>= 1;
        ++n;
    }
    return n;
}

struct scratch {
    ~scratch() {
        std::free(tails);
        std::free(starts);
        std::free(local_end);
        std::free(local_next);
        std::free(sorted);
        std::free(local_bucket);
        std::free(key_bits);
        std::free(counts);
        std::free(ends);
        std::free(staging);
        std::free(fill);
        std::free(overflow);
        std::free(gathered);
    }
    std::uint32_t *tails = nullptr;
    std::uint32_t *starts = nullptr;
    std::uint32_t *local_end = nullptr;
    std::uint32_t *local_next = nullptr;
    TBLentry *sorted = nullptr;
    std::uint32_t *local_bucket =
        nullptr;                       // each entry's bucket, counted from the partition's first
    std::uint32_t *key_bits = nullptr; // where each bucket's key bits start, from its first line
    std::uint32_t *counts = nullptr;   // entries of each partition
    std::uint32_t *ends = nullptr;     // where each partition's entries end
    TBLentry *staging = nullptr;
    unsigned char *fill = nullptr;
    TBLentry *overflow = nullptr; // the overflow entries, sorted by partition
    TBLentry *gathered = nullptr; // a partition's room and overflow together
};

template <class T> bool take(T *&p, std::size_t count) {
    p = static_cast<T *>(tmalloc(count * sizeof(T)));
    return p != nullptr;
}

} // namespace

void search_index::sink::write_line(TBLentry *to, const TBLentry *from) {
#if defined(__SSE2__)
    for (unsigned i = 0; i < line_size / 16; ++i) {
        _mm_stream_si128(reinterpret_cast<__m128i *>(to) + i,
                         _mm_load_si128(reinterpret_cast<const __m128i *>(from) + i));
    }
#else
    std::memcpy(to, from, line_size);
#endif
}

void search_index::release() {
    if (lines_) {
        std::free(reinterpret_cast<void **>(lines_)[-1]);
        lines_ = nullptr;
    }
    std::free(entries_);
    entries_ = nullptr;
}

void search_index::sink::spill(std::uint32_t part, TBLentry entry) {
    if (spill_count_ == spill_room_) {
        std::uint64_t room = spill_room_ ? std::uint64_t{spill_room_} * 2 : 4096;
        void *grown =
            failed_ || room > 0xFFFFFFFFu ? nullptr : trealloc(spills_, room * sizeof(spilled));
        if (!grown) {
            failed_ = true; // reported by trealloc; the build fails once the pass is over
            return;
        }
        spills_ = static_cast<spilled *>(grown);
        spill_room_ = static_cast<std::uint32_t>(room);
    }
    spills_[spill_count_++] = spilled{entry, part};
}

bool search_index::build(std::uint32_t elements, std::uint64_t expected, positions each,
                         void *context) {
    release();
    std::uint32_t h = table_size(elements);
    mod_ = divider(h);

    // Key bits per bucket: about eight per entry expected, so that most keys that are not
    // there find their bit clear; the group is as many buckets as fit a line with them.
    std::uint32_t per_bucket = 4;
    while (per_bucket < 64 && per_bucket < 8 * expected / h) {
        per_bucket *= 2;
    }
    bits_per_bucket_ = per_bucket;
    key_shift_ = 32 - log2_floor(per_bucket);
    std::uint32_t per_group = static_cast<std::uint32_t>((line_size - 4) * 8 / (8 + per_bucket));
    group_ = divider(per_group);
    filter_at_ = 4 + per_group;
    groups_ = (h + per_group - 1) / per_group;

    // One line per group, aligned to the line; the block before it keeps what to free.
    std::size_t bytes = std::size_t{groups_} * line_size;
    auto *raw = static_cast<unsigned char *>(tmalloc_large(bytes + 2 * line_size));
    if (!raw) {
        return false;
    }
    auto aligned = (reinterpret_cast<std::uintptr_t>(raw) + 2 * line_size - 1) & ~(line_size - 1);
    lines_ = reinterpret_cast<unsigned char *>(aligned);
    reinterpret_cast<void **>(lines_)[-1] = raw;
    std::memset(lines_, 0, bytes);

    std::uint64_t target_parts = expected / entries_per_partition + 1;
    std::uint32_t shift = log2_floor(groups_ / target_parts + 1);
    std::uint32_t parts = (groups_ >> shift) + 1;
    std::uint32_t part_buckets = per_group << shift;

    // Room for each partition: its share of the expected blocks (keys spread evenly over the
    // buckets), a margin of a few standard deviations, whole lines, each starting a line.
    scratch tmp;
    if (!take(tmp.tails, parts + 1) || !take(tmp.starts, parts + 1) ||
        !take(tmp.counts, parts + 1) || !take(tmp.ends, parts + 1) || !take(tmp.fill, parts + 1)) {
        return false;
    }
    double share = static_cast<double>(expected) * part_buckets / h;
    auto room = static_cast<std::uint64_t>(share + 4 * __builtin_sqrt(share) + 64);
    room = (room + sink::line_entries - 1) / sink::line_entries * sink::line_entries;
    if (room * parts >= 0xFFFFFFFFu) {
        varn_error(msg_out_of_memory, nullptr);
        return false;
    }
    for (std::uint32_t p = 0; p <= parts; ++p) {
        tmp.starts[p] = tmp.tails[p] = static_cast<std::uint32_t>(room * p);
        tmp.ends[p] = static_cast<std::uint32_t>(room * (p + 1));
    }
    entries_ = static_cast<TBLentry *>(tmalloc_large((room * parts + 1) * sizeof(TBLentry)));
    tmp.staging = static_cast<TBLentry *>(
        tmalloc_large(std::size_t{parts} * sink::line_entries * sizeof(TBLentry)));
    if (!entries_ || !tmp.staging) {
        return false;
    }
    std::memset(tmp.fill, 0, parts + 1);

    sink out;
    out.owner_ = this;
    out.partition_shift_ = shift;
    out.tail_ = tmp.tails;
    out.end_ = tmp.ends;
    out.entries_ = entries_;
    out.staging_ = tmp.staging;
    out.fill_ = tmp.fill;
    bool placed = each(context, out);
#if defined(__SSE2__)
    _mm_sfence(); // the lines written past the cache are in place before they are read
#endif
    if (!placed || out.failed_) {
        return false;
    }
    // The partly filled lines, then the overflow sorted by partition, keeping its order.
    std::uint32_t largest = 0;
    for (std::uint32_t p = 0; p < parts; ++p) {
        std::uint32_t f = tmp.fill[p];
        std::memcpy(entries_ + tmp.tails[p], tmp.staging + std::size_t{p} * sink::line_entries,
                    f * sizeof(TBLentry));
        tmp.counts[p] = tmp.tails[p] + f - tmp.starts[p];
        tmp.ends[p] = 0; // from here: the partition's overflow entries
    }
    for (std::uint32_t i = 0; i < out.spill_count_; ++i) {
        ++tmp.ends[out.spills_[i].part];
    }
    std::uint32_t spilled = 0;
    for (std::uint32_t p = 0; p < parts; ++p) {
        std::uint32_t n = tmp.ends[p];
        tmp.ends[p] = spilled; // first overflow entry of the partition
        spilled += n;
        std::uint32_t all = tmp.counts[p] + n;
        largest = all > largest ? all : largest;
    }
    tmp.ends[parts] = spilled;
    if (room * parts + spilled >= 0xFFFFFFFFu) {
        varn_error(msg_out_of_memory, nullptr);
        return false;
    }
    if (spilled) { // room for the overflow at the end of the array
        auto *grown = static_cast<TBLentry *>(
            trealloc(entries_, (room * parts + spilled + 1) * sizeof(TBLentry)));
        if (!grown) {
            return false;
        }
        entries_ = grown;
    }
    if (!take(tmp.overflow, std::size_t{spilled} + 1) ||
        !take(tmp.sorted, std::size_t{largest} + 1) ||
        !take(tmp.gathered, out.spill_count_ ? std::size_t{largest} + 1 : 1) ||
        !take(tmp.local_end, part_buckets) || !take(tmp.local_next, part_buckets) ||
        !take(tmp.local_bucket, std::size_t{largest} + 1) || !take(tmp.key_bits, part_buckets)) {
        return false;
    }
    {
        std::uint32_t *next = tmp.tails; // reused: where the next overflow entry of p goes
        for (std::uint32_t p = 0; p < parts; ++p) {
            next[p] = tmp.ends[p];
        }
        for (std::uint32_t i = 0; i < out.spill_count_; ++i) {
            tmp.overflow[next[out.spills_[i].part]++] = out.spills_[i].entry;
        }
    }

    // Within each partition, a stable counting sort by bucket that keeps a bucket's first
    // 128 entries. Partitions are packed against the end of the array, the last one first:
    // a partition's packed entries then never reach into the room of one not yet sorted,
    // as the array has room for the overflow at its end.
    std::uint64_t packed_end = room * parts + spilled;
    for (std::uint32_t p = parts; p-- > 0;) {
        std::uint32_t first_bucket = (p << shift) * per_group;
        if (first_bucket >= h) {
            continue;
        }
        std::uint32_t nb = h - first_bucket < part_buckets ? h - first_bucket : part_buckets;
        TBLentry *from = entries_ + tmp.starts[p];
        std::uint32_t n = tmp.counts[p];
        std::uint32_t extra = tmp.ends[p + 1] - tmp.ends[p];
        if (extra) { // the partition's entries in their order: its room, then its overflow
            std::memcpy(tmp.gathered, from, n * sizeof(TBLentry));
            std::memcpy(tmp.gathered + n, tmp.overflow + tmp.ends[p], extra * sizeof(TBLentry));
            from = tmp.gathered;
            n += extra;
        }
        std::memset(tmp.local_end, 0, nb * sizeof(std::uint32_t));
        for (std::uint32_t i = 0; i < n; ++i) {
            std::uint32_t lb = mod_.mod(from[i].key) - first_bucket;
            tmp.local_bucket[i] = lb;
            ++tmp.local_end[lb];
        }
        std::uint32_t total_kept = 0;
        for (std::uint32_t lb = 0; lb < nb; ++lb) {
            total_kept +=
                tmp.local_end[lb] < max_bucket_entries ? tmp.local_end[lb] : max_bucket_entries;
        }
        auto base = static_cast<std::uint32_t>(packed_end - total_kept);
        unsigned char *first_line = lines_ + std::size_t{p << shift} * line_size;
        std::uint32_t kept = 0;
        for (std::uint32_t lb = 0; lb < nb; ++lb) {
            std::uint32_t c =
                tmp.local_end[lb] < max_bucket_entries ? tmp.local_end[lb] : max_bucket_entries;
            std::uint32_t b = first_bucket + lb;
            std::uint32_t g = group_.div(b);
            unsigned char *line = lines_ + std::size_t{g} * line_size;
            std::uint32_t slot = b - g * per_group;
            if (slot == 0) {
                std::uint32_t start = base + kept;
                std::memcpy(line, &start, 4);
            }
            line[4 + slot] = static_cast<unsigned char>(c);
            tmp.key_bits[lb] = static_cast<std::uint32_t>(line - first_line + filter_at_) * 8 +
                               slot * bits_per_bucket_;
            tmp.local_next[lb] = kept;
            kept += c;
            tmp.local_end[lb] = kept;
        }
        for (std::uint32_t i = 0; i < n; ++i) {
            std::uint32_t lb = tmp.local_bucket[i];
            if (tmp.local_next[lb] == tmp.local_end[lb]) {
                continue; // the bucket keeps the first 128 blocks that reach it
            }
            tmp.sorted[tmp.local_next[lb]++] = from[i];
            std::uint32_t bit = tmp.key_bits[lb] + (from[i].key >> key_shift_);
            first_line[bit >> 3] |= static_cast<unsigned char>(1u << (bit & 7));
        }
        std::memcpy(entries_ + base, tmp.sorted, kept * sizeof(TBLentry));
        packed_end = base;
    }
    return true;
}

} // namespace varn

/*
 * Builds a bucketed index of block entries in two passes over the caller's positions. The first
 * pass counts the entries of each partition, a run of neighbouring buckets; the second places them
 * there, by way of one staging line per partition. Each partition is then sorted by bucket, cut to
 * the bucket limit and packed, while the filter learns the kept keys. A lookup line per group of
 * buckets records where the group's entries start and how many each bucket has. Both passes must
 * deliver the same entries, or the build fails.
 */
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

// The pointers start null, so build can return at any point and the destructor frees just what had
// been allocated by then.
struct scratch {
    ~scratch() {
        std::free(tails);
        std::free(starts);
        std::free(local_end);
        std::free(local_next);
        std::free(sorted);
        std::free(local_bucket);
        std::free(counts);
        std::free(ends);
        std::free(staging);
        std::free(fill);
    }
    std::uint32_t *tails = nullptr;
    std::uint32_t *starts = nullptr;
    std::uint32_t *local_end = nullptr;
    std::uint32_t *local_next = nullptr;
    TBLentry *sorted = nullptr;
    std::uint32_t *local_bucket =
        nullptr;                     // each entry's bucket, counted from the partition's first
    std::uint32_t *counts = nullptr; // entries of each partition
    std::uint32_t *ends = nullptr;   // where each partition's entries end
    TBLentry *staging = nullptr;
    unsigned char *fill = nullptr;
};

template <class T> bool take(T *&p, std::size_t count) {
    p = static_cast<T *>(tmalloc(count * sizeof(T)));
    return p != nullptr;
}

} // namespace

// Both pointers must be aligned to 16 bytes, and a whole line is written. The streaming stores are
// weakly ordered, hence the fence in build before the lines are read back.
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

// lines_ points inside its allocation, so what is freed is the pointer stored just before it. The
// members are set to null, which makes a second call harmless.
void search_index::release() {
    if (lines_) {
        std::free(reinterpret_cast<void **>(lines_)[-1]);
        lines_ = nullptr;
    }
    std::free(entries_);
    entries_ = nullptr;
    std::free(filter_);
    filter_ = nullptr;
}

// Returns false when memory runs out, a pass fails or the passes disagree. What was allocated for
// the index by then stays in its members until the next release, which a new build begins with.
bool search_index::build(std::uint32_t elements, std::uint64_t expected, positions each,
                         void *context, const char *name) {
    release();
    std::uint32_t h = table_size(elements);
    mod_ = divider(h);

    // The filter: a power of two of words, at least six bits per expected key (up to 2^20
    // words, which leaves the low 12 bits of a key to choose its two bits).
    std::uint32_t words_log2 = 10;
    // For 100000 expected keys, 600000 bits are wanted: 2^13 words hold 524288, so 2^14 are taken
    // and the shift becomes 18. The top 14 bits of a key then choose its word.
    while (words_log2 < 20 && (std::uint64_t{1} << words_log2) * 64 < expected * 6) {
        ++words_log2;
    }
    filter_shift_ = 32 - words_log2;
    std::size_t filter_bytes = (std::size_t{1} << words_log2) * sizeof(std::uint64_t);
    filter_ = static_cast<std::uint64_t *>(tmalloc_large(filter_bytes));
    if (!filter_) {
        return false;
    }
    std::memset(filter_, 0, filter_bytes);

    const std::uint32_t per_group = group_buckets;
    groups_ = (h + per_group - 1) / per_group;

    // One line per group, aligned to the line; the block before it keeps what to free.
    std::size_t bytes = std::size_t{groups_} * line_size;
    auto *raw = static_cast<unsigned char *>(tmalloc_large(bytes + 2 * line_size));
    if (!raw) {
        return false;
    }
    // Rounding up from two lines less a byte leaves at least one line before the result, room for
    // the pointer, and moves it by less than the two lines added.
    auto aligned = (reinterpret_cast<std::uintptr_t>(raw) + 2 * line_size - 1) & ~(line_size - 1);
    lines_ = reinterpret_cast<unsigned char *>(aligned);
    reinterpret_cast<void **>(lines_)[-1] = raw;
    std::memset(lines_, 0, bytes);

    // Partitions cover whole groups, so a group's line is filled from one partition alone. With
    // 1000000 expected entries and 20000 groups, 123 partitions are aimed at; the shift is 7,
    // giving 157 partitions of 128 groups, the last one partly used.
    std::uint64_t target_parts = expected / entries_per_partition + 1;
    std::uint32_t shift = log2_floor(groups_ / target_parts + 1);
    std::uint32_t parts = (groups_ >> shift) + 1;
    std::uint32_t part_buckets = per_group << shift;

    scratch tmp;
    if (!take(tmp.tails, parts + 1) || !take(tmp.starts, parts + 1) ||
        !take(tmp.counts, parts + 1) || !take(tmp.ends, parts + 1) || !take(tmp.fill, parts + 1)) {
        return false;
    }
    tmp.staging = static_cast<TBLentry *>(
        tmalloc_large(std::size_t{parts} * sink::line_entries * sizeof(TBLentry)));
    if (!tmp.staging) {
        return false;
    }
    std::memset(tmp.fill, 0, parts + 1);
    std::memset(tmp.tails, 0, (parts + 1) * sizeof(std::uint32_t));
    sink out;
    out.owner_ = this;
    out.partition_shift_ = shift;
    out.tail_ = tmp.tails;
    if (!each(context, out)) {
        return false;
    }
    // Each partition starts on a line of its own, so that whole lines can be written.
    std::uint64_t total = 0;
    std::uint32_t largest = 0;
    // The tails hold the first pass's counts and become the places where the second pass writes.
    // With eight entries to a line, counts of 5 and 9 give starts 0 and 8, ends 5 and 17, and a
    // total of 24.
    for (std::uint32_t p = 0; p < parts; ++p) {
        std::uint32_t n = tmp.tails[p];
        tmp.counts[p] = n;
        tmp.starts[p] = tmp.tails[p] = static_cast<std::uint32_t>(total);
        tmp.ends[p] = static_cast<std::uint32_t>(total + n);
        total += (n + sink::line_entries - 1) / sink::line_entries * sink::line_entries;
        largest = n > largest ? n : largest;
    }
    // The total is kept in 64 bits because the places above are cut to 32; a total too large for
    // them is turned away before any place is used.
    if (total >= 0xFFFFFFFFu - sink::line_entries) {
        varn_error(msg_out_of_memory, nullptr);
        return false;
    }
    entries_ = static_cast<TBLentry *>(tmalloc_large((total + 1) * sizeof(TBLentry)));
    if (!entries_ || !take(tmp.sorted, std::size_t{largest} + 1) ||
        !take(tmp.local_end, part_buckets) || !take(tmp.local_next, part_buckets) ||
        !take(tmp.local_bucket, std::size_t{largest} + 1)) {
        return false;
    }
    out.placing_ = true;
    out.entries_ = entries_;
    out.limit_ = tmp.ends;
    out.staging_ = tmp.staging;
    out.fill_ = tmp.fill;
    bool placed = each(context, out);
#if defined(__SSE2__)
    _mm_sfence(); // the lines written past the cache are in place before they are read
#endif
    if (!placed) {
        return false;
    }
    for (std::uint32_t p = 0; p < parts; ++p) {
        std::uint32_t f = tmp.fill[p];
        // Only whole lines were written out, so up to a line's worth still waits in staging. The
        // end is checked before copying, so that surplus entries from the second pass don't spill
        // into the next partition.
        if (tmp.tails[p] + f <= tmp.ends[p]) {
            std::memcpy(entries_ + tmp.tails[p], tmp.staging + std::size_t{p} * sink::line_entries,
                        f * sizeof(TBLentry));
        }
        if (tmp.tails[p] + f != tmp.ends[p]) {
            varn_error(msg_could_not_read, name); // the file changed between the two passes
            return false;
        }
    }

    // Within each partition, a stable counting sort by bucket that keeps a bucket's first
    // 128 entries, written back packed.
    std::uint32_t written = 0;
    // Packing in place is possible because the kept entries never outnumber those read: the write
    // position stays at or before the start of the partition being read, and the write ends before
    // the next one.
    for (std::uint32_t p = 0; p < parts; ++p) {
        std::uint32_t first_bucket = (p << shift) * per_group;
        // When the number of groups is a multiple of the partition size, the last partition lies
        // wholly past the buckets.
        if (first_bucket >= h) {
            break;
        }
        std::uint32_t nb = h - first_bucket < part_buckets ? h - first_bucket : part_buckets;
        TBLentry *from = entries_ + tmp.starts[p];
        std::uint32_t n = tmp.counts[p];
        std::memset(tmp.local_end, 0, nb * sizeof(std::uint32_t));
        for (std::uint32_t i = 0; i < n; ++i) {
            std::uint32_t lb = mod_.mod(from[i].key) - first_bucket;
            tmp.local_bucket[i] = lb;
            ++tmp.local_end[lb];
        }
        std::uint32_t kept = 0;
        // Counts turn into ranges within the sorted partition. Counts of 3, 200 and 2 are kept as
        // 3, 128 and 2, so the buckets start at 0, 3 and 131, and the last ends at 133.
        for (std::uint32_t lb = 0; lb < nb; ++lb) {
            std::uint32_t c =
                tmp.local_end[lb] < max_bucket_entries ? tmp.local_end[lb] : max_bucket_entries;
            std::uint32_t b = first_bucket + lb;
            std::uint32_t g = group_.div(b);
            unsigned char *line = lines_ + std::size_t{g} * line_size;
            std::uint32_t slot = b - g * per_group;
            // Only a group's first bucket stores a start. The start of a later bucket follows by
            // adding the count bytes before its own, so these must be the capped counts; at most
            // 128, they fit a byte.
            if (slot == 0) {
                std::uint32_t start = written + kept;
                std::memcpy(line, &start, 4);
            }
            line[4 + slot] = static_cast<unsigned char>(c);
            tmp.local_next[lb] = kept;
            kept += c;
            tmp.local_end[lb] = kept;
        }
        constexpr std::uint32_t ahead = 16;
        for (std::uint32_t i = 0; i < n; ++i) {
            if (i + ahead < n) {
                __builtin_prefetch(&filter_[from[i + ahead].key >> filter_shift_], 1);
            }
            std::uint32_t lb = tmp.local_bucket[i];
            // Entries are taken in the order they arrived, so those skipped are the latest.
            // Skipping comes before the filter is marked, and a dropped entry adds no bits to it.
            if (tmp.local_next[lb] == tmp.local_end[lb]) {
                continue; // the bucket keeps the first 128 blocks that reach it
            }
            tmp.sorted[tmp.local_next[lb]++] = from[i];
            filter_[from[i].key >> filter_shift_] |= filter_mask(from[i].key);
        }
        std::memcpy(entries_ + written, tmp.sorted, kept * sizeof(TBLentry));
        written += kept;
    }
    return true;
}

} // namespace varn

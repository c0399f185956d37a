#include "search_index.h"

#include "messages.h"
#include "report.h"

#include <cstdlib>
#include <cstring>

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
    }
    std::uint32_t *tails = nullptr;
    std::uint32_t *starts = nullptr;
    std::uint32_t *local_end = nullptr;
    std::uint32_t *local_next = nullptr;
    TBLentry *sorted = nullptr;
};

template <class T> bool take(T *&p, std::size_t count) {
    p = static_cast<T *>(tmalloc(count * sizeof(T)));
    return p != nullptr;
}

} // namespace

void search_index::release() {
    if (lines_) {
        std::free(reinterpret_cast<void **>(lines_)[-1]);
        lines_ = nullptr;
    }
    std::free(entries_);
    entries_ = nullptr;
}

bool search_index::build(std::uint32_t elements, std::uint64_t expected, positions each,
                         void *context, const char *name) {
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
    auto *raw = static_cast<unsigned char *>(tmalloc(bytes + 2 * line_size));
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

    scratch tmp;
    if (!take(tmp.tails, parts + 1) || !take(tmp.starts, parts + 1)) {
        return false;
    }
    std::memset(tmp.tails, 0, (parts + 1) * sizeof(std::uint32_t));
    sink out;
    out.owner_ = this;
    out.partition_shift_ = shift;
    out.tail_ = tmp.tails;
    if (!each(context, out)) {
        return false;
    }
    std::uint32_t total = 0;
    std::uint32_t largest = 0;
    for (std::uint32_t p = 0; p < parts; ++p) {
        std::uint32_t n = tmp.tails[p];
        tmp.starts[p] = tmp.tails[p] = total;
        total += n;
        largest = n > largest ? n : largest;
    }
    tmp.starts[parts] = total;
    if (!take(entries_, std::size_t{total} + 1) || !take(tmp.sorted, std::size_t{largest} + 1) ||
        !take(tmp.local_end, part_buckets) || !take(tmp.local_next, part_buckets)) {
        return false;
    }
    out.placing_ = true;
    out.entries_ = entries_;
    out.limit_ = tmp.starts + 1;
    if (!each(context, out)) {
        return false;
    }
    for (std::uint32_t p = 0; p < parts; ++p) {
        if (tmp.tails[p] != tmp.starts[p + 1]) {
            varn_error(msg_could_not_read, name); // the file changed between the two passes
            return false;
        }
    }

    // Within each partition, a stable counting sort by bucket that keeps a bucket's first
    // 128 entries, written back packed.
    std::uint32_t written = 0;
    for (std::uint32_t p = 0; p < parts; ++p) {
        std::uint32_t first_bucket = (p << shift) * per_group;
        if (first_bucket >= h) {
            break;
        }
        std::uint32_t nb = h - first_bucket < part_buckets ? h - first_bucket : part_buckets;
        TBLentry *from = entries_ + tmp.starts[p];
        std::uint32_t n = tmp.starts[p + 1] - tmp.starts[p];
        std::memset(tmp.local_end, 0, nb * sizeof(std::uint32_t));
        for (std::uint32_t i = 0; i < n; ++i) {
            ++tmp.local_end[mod_.mod(from[i].key) - first_bucket];
        }
        std::uint32_t kept = 0;
        for (std::uint32_t lb = 0; lb < nb; ++lb) {
            std::uint32_t c =
                tmp.local_end[lb] < max_bucket_entries ? tmp.local_end[lb] : max_bucket_entries;
            std::uint32_t b = first_bucket + lb;
            std::uint32_t g = group_.div(b);
            unsigned char *line = lines_ + std::size_t{g} * line_size;
            std::uint32_t slot = b - g * per_group;
            if (slot == 0) {
                std::uint32_t start = written + kept;
                std::memcpy(line, &start, 4);
            }
            line[4 + slot] = static_cast<unsigned char>(c);
            tmp.local_next[lb] = kept;
            kept += c;
            tmp.local_end[lb] = kept;
        }
        for (std::uint32_t i = 0; i < n; ++i) {
            std::uint32_t b = mod_.mod(from[i].key);
            std::uint32_t lb = b - first_bucket;
            if (tmp.local_next[lb] == tmp.local_end[lb]) {
                continue; // the bucket keeps the first 128 blocks that reach it
            }
            tmp.sorted[tmp.local_next[lb]++] = from[i];
            std::uint32_t g = group_.div(b);
            unsigned char *line = lines_ + std::size_t{g} * line_size;
            std::uint32_t bit =
                (b - g * per_group) * bits_per_bucket_ + (from[i].key >> key_shift_);
            line[filter_at_ + (bit >> 3)] |= static_cast<unsigned char>(1u << (bit & 7));
        }
        std::memcpy(entries_ + written, tmp.sorted, kept * sizeof(TBLentry));
        written += kept;
    }
    return true;
}

} // namespace varn

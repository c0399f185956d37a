/*
 * Indexes file offsets by block hash in buckets that start with one inline entry and move to
 * arrays as they fill. The arrays sit in one pool and are named by index, not by pointer, because
 * growing the pool may move it. An array that a bucket outgrows goes on a free list for its
 * capacity, and later requests of that size are met from there before the pool is extended. An
 * index has to come from table_new, which sets the bucket count and the reciprocal that each
 * lookup relies on.
 */
#include "block_table.h"

#include "core/messages.h"
#include "core/report.h"
#include "plain/crc32.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace test {

using varn::crc32;
using varn::msg_out_of_memory;
using varn::tmalloc;
using varn::trealloc;
using varn::varn_error;

namespace {

// The count has to be a power of two from 2 to 128, so that the result stays within the seven free
// lists; an inline bucket (1) has no class.
int capacity_class(std::uint32_t allc) {
    return __builtin_ctz(allc) - 1; // 2 -> 0, 4 -> 1, ... 128 -> 6
}

// An array of `count` entries in the pool: a given-up one of that size, or new room at the
// pool's end. Returns pool_none after reporting exhausted memory.
std::uint32_t pool_take(TBLidx *idx, std::uint32_t count) {
    std::uint32_t &head = idx->free_arrays[capacity_class(count)];
    if (head != pool_none) {
        std::uint32_t at = head;
        head = idx->pool[at].key;
        return at;
    }
    if (idx->pool_cap - idx->pool_used < count) {
        // Doubling in 64 bits cannot wrap. A capacity of 2^31 doubles to 2^32, which the test
        // below refuses, so no array can start at the index that means pool_none.
        std::uint64_t cap = idx->pool_cap ? idx->pool_cap * 2ull : 1024;
        while (cap - idx->pool_used < count) {
            cap *= 2;
        }
        if (cap >= pool_none) {
            varn_error(*idx->owner, msg_out_of_memory, nullptr);
            return pool_none;
        }
        auto *grown =
            static_cast<TBLentry *>(trealloc(*idx->owner, idx->pool, cap * sizeof(TBLentry)));
        if (!grown) {
            return pool_none;
        }
        // Pool and capacity change only once the larger block is there, so a failed request leaves
        // both fields as they were.
        idx->pool = grown;
        idx->pool_cap = static_cast<std::uint32_t>(cap);
    }
    // The entries handed out are not cleared: table_add_key fills both of a pair, and copies or
    // zeroes each one of a larger array.
    std::uint32_t at = idx->pool_used;
    idx->pool_used += count;
    return at;
}

// The link overwrites the first entry's key, so the array's contents must have been copied out
// before this call.
void pool_give_up(TBLidx *idx, std::uint32_t at, std::uint32_t count) {
    std::uint32_t &head = idx->free_arrays[capacity_class(count)];
    idx->pool[at].key = head;
    head = at;
}

} // namespace

TBLidx *table_new(varn::run &r, std::uint32_t elements) {
    void *room = tmalloc(r, sizeof(TBLidx));
    if (!room) {
        return nullptr;
    }
    auto *idx = new (room) TBLidx;
    idx->owner = &r;
    idx->hashmask = table_size(elements);
    // With one bucket the sum wraps to 0, and table_bucket_of then gives bucket 0 for each key, as
    // it should.
    idx->reciprocal = ~std::uint64_t{0} / idx->hashmask + 1;
    idx->slot = static_cast<TBLnode *>(tmalloc(r, std::size_t{idx->hashmask} * sizeof(TBLnode)));
    if (!idx->slot) {
        std::free(idx);
        return nullptr;
    }
    std::memset(idx->slot, 0, std::size_t{idx->hashmask} * sizeof(TBLnode));
    return idx;
}

std::int32_t table_add(TBLidx *idx, const unsigned char *txt, std::uint32_t offset) {
    if (!txt) {
        return 0;
    }
    return table_add_key(idx, crc32(txt), offset);
}

std::int32_t table_add_key(TBLidx *idx, std::uint32_t key, std::uint32_t offset) {
    TBLnode *node = table_bucket(idx, key);
    const TBLentry entry{offset + 1, key};
    if (node->allc == 0) {
        node->single = entry;
        node->allc = 1;
        return 0;
    }
    if (node->allc == 1) {
        std::uint32_t at = pool_take(idx, 2);
        if (at == pool_none) {
            return -1;
        }
        idx->pool[at] = node->single;
        idx->pool[at + 1] = entry;
        // The inline entry is already in the pool by now; from here on the same field holds the
        // array's start.
        node->single = TBLentry{at, 0};
        node->allc = 2;
        return 0;
    }
    std::uint32_t allc = node->allc;
    std::uint32_t at = node->single.offset;
    // Entries fill an array from the front, so a used last entry means a full bucket. Stopping
    // here also keeps the doubling below from asking for 256 entries.
    if (allc == max_bucket_entries && idx->pool[at + allc - 1].offset != 0) {
        return 0; // the bucket keeps the first 128 blocks that reach it
    }
    // An array is doubled only when full: with allc 8, entries 0 to 3 were copied from the full
    // array of 4, so the scan starts at 4.
    std::uint32_t i = allc / 2; // the lower half is known to be in use
    while (i < allc && idx->pool[at + i].offset != 0) {
        ++i;
    }
    if (i == allc) {
        std::uint32_t grown = pool_take(idx, 2 * allc);
        if (grown == pool_none) {
            return -1;
        }
        // pool_take may have moved the pool, so both addresses are worked out afresh from
        // idx->pool. When 4 grows to 8, i stays 4, the first zeroed entry of the new half.
        std::memcpy(idx->pool + grown, idx->pool + at, allc * sizeof(TBLentry));
        std::memset(idx->pool + grown + allc, 0, allc * sizeof(TBLentry));
        pool_give_up(idx, at, allc);
        at = grown;
        node->single.offset = at;
        node->allc = 2 * allc;
    }
    idx->pool[at + i] = entry;
    return 0;
}

TBLnode *table_search(TBLidx *idx, const unsigned char *txt, std::uint32_t *key) {
    if (!txt) {
        return nullptr;
    }
    std::uint32_t k = crc32(txt);
    TBLnode *node = table_bucket(idx, k);
    if (node->allc == 0) {
        return nullptr;
    }
    *key = k;
    return node;
}

void table_free(TBLidx *idx) {
    if (!idx) {
        return;
    }
    std::free(idx->slot);
    std::free(idx->pool);
    idx->~TBLidx();
    std::free(idx);
}

} // namespace test

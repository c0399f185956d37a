// The block index table: where in the original file 16-byte blocks start, by their hash. The
// engine's search has an index of its own (plain/search_index.h) and takes only this table's
// bucket count (table_size) from the engine; the table itself lives here, for the tests that
// pin its operations and the index tests that compare against it.
//
// The table holds offsets and hashes, not bytes, so every hit must be checked against the
// file. A block whose hash is k lives in bucket k mod hashmask. hashmask is a count, not a
// bit mask: it is odd and free of the factors 3, 5, 7, 11 and 13, so that keys differing only
// in regular patterns (as structured files give) still spread over the buckets.
//
// An entry is (stored offset, key): the block's offset plus 1, so that stored offset 0 can
// mark a free or removed entry while offset 0 stays representable, and its full hash, which a
// lookup compares before it trusts the entry. A bucket keeps its entries in the order they
// were added; its capacity (allc) grows 0, 1, 2, 4, ... 128 and never shrinks, and a bucket
// keeps the first 128 blocks that reach it.
#pragma once

#include "plain/table.h"

#include <cstdint>

namespace test {

using varn::table_size;

struct TBLentry {
    std::uint32_t offset; // block offset + 1; 0: free or removed
    std::uint32_t key;    // the block's crc32
};

// 12 bytes, as the table's sizing assumes: the common single-entry bucket holds its entry
// inline; from the second entry on the entries live in an array of allc entries in the
// table's pool, and `single.offset` says where that array starts.
struct TBLnode {
    TBLentry single;
    std::uint32_t allc; // 0 empty, 1 inline, else 2..128: the length of the array
};
static_assert(sizeof(TBLnode) == 12);

using varn::max_bucket_entries;
constexpr std::uint32_t pool_none = 0xFFFFFFFFu;

struct TBLidx {
    TBLnode *slot = nullptr;     // hashmask buckets
    std::uint32_t hashmask = 0;  // the number of buckets (a modulus, see above)
    std::uint64_t reciprocal{};  // for key mod hashmask without a division
    TBLentry *pool = nullptr;    // the buckets' arrays
    std::uint32_t pool_used = 0; // entries of the pool handed out
    std::uint32_t pool_cap = 0;
    // Arrays given up by growing buckets, by capacity 2, 4, ... 128, chained through their
    // first entry's key; pool_none ends a chain.
    std::uint32_t free_arrays[7] = {pool_none, pool_none, pool_none, pool_none,
                                    pool_none, pool_none, pool_none};
    varn::run *owner = nullptr; // the run whose memory runs out, for the report
};

// A new, empty table of about `elements` buckets: the nearest suitable count at or below it
// when that is at least 90 % of it, else the next suitable count above. 1 and 2 give 1;
// 0 gives 1 as well. Returns nullptr after reporting "Out of memory.\n".
TBLidx *table_new(varn::run &r, std::uint32_t elements);

// Records the 16-byte block at txt (nothing for nullptr) as found at `offset`. Returns 0, or
// -1 after reporting "Out of memory.\n"; the table then still holds what it held before.
// A block that reaches a full bucket of 128 is dropped without a report.
std::int32_t table_add(TBLidx *idx, const unsigned char *txt, std::uint32_t offset);
// The same for a block whose hash is already known.
std::int32_t table_add_key(TBLidx *idx, std::uint32_t key, std::uint32_t offset);

// The bucket the 16 bytes at txt would live in, with *key set to their hash; nullptr (and
// *key untouched) when that bucket is empty or txt is nullptr. The caller walks the bucket's
// entries (table_entries) and takes those whose stored offset is not 0 and whose key is *key.
TBLnode *table_search(TBLidx *idx, const unsigned char *txt, std::uint32_t *key);

// Releases the table and everything it owns; nullptr is ignored.
void table_free(TBLidx *idx);

// key mod hashmask, by a precomputed reciprocal: exact for every 32-bit key.
inline std::uint32_t table_bucket_of(const TBLidx *idx, std::uint32_t key) {
    __extension__ using u128 = unsigned __int128;
    std::uint64_t low = idx->reciprocal * key;
    return static_cast<std::uint32_t>((static_cast<u128>(low) * idx->hashmask) >> 64);
}

inline TBLnode *table_bucket(const TBLidx *idx, std::uint32_t key) {
    return &idx->slot[table_bucket_of(idx, key)];
}

// The allc entries of a non-empty bucket, in the order they were added. Valid until the
// next table_add.
inline TBLentry *table_entries(const TBLidx *idx, TBLnode *node) {
    return node->allc == 1 ? &node->single : idx->pool + node->single.offset;
}

} // namespace test

// The block index: where in the original file 16-byte blocks start, by their hash.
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

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>

#include "core/run.h"

namespace varn {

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

constexpr std::uint32_t max_bucket_entries = 128;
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
    run *owner = nullptr; // the run whose memory runs out, for the report
};

// The bucket count for about `elements` buckets: the nearest suitable count at or below it
// when that is at least 90 % of it, else the next suitable count above; 0 gives 1.
std::uint32_t table_size(std::uint32_t elements);

// A new, empty table of about `elements` buckets: the nearest suitable count at or below it
// when that is at least 90 % of it, else the next suitable count above. 1 and 2 give 1;
// 0 gives 1 as well. Returns nullptr after reporting "Out of memory.\n".
TBLidx *table_new(run &r, std::uint32_t elements);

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

// Allocation for the whole difference engine. Both report "Out of memory.\n" once on failure
// through the run, and return nullptr; trealloc(nullptr, size) allocates, and a failed trealloc
// leaves the old storage as it was.
void *tmalloc(run &r, std::size_t size);
void *trealloc(run &r, void *oldptr, std::size_t size);
// An allocation that may fail without a report, for asking whether memory is plentiful.
void *tmalloc_quiet(std::size_t size);
// As tmalloc, aligned to a 64-byte line, for arrays read at random: large ones are backed by
// huge pages where the system allows, which spares the processor most of its address
// translations. Released with free like the others.
void *tmalloc_large(run &r, std::size_t size);
// Zero-filled without writing it: fresh pages from the system, which come zeroed and cost
// nothing until touched. Released with tfree_zeroed, with its size. With `huge_pages`, large
// ones are backed by huge pages where the system allows (fewer address translations for
// reads at random); without, by small pages only. A huge page is dear the first time, where
// a virtual machine's host has taken back the memory the guest had freed: here 64 MiB of
// fresh huge pages took 85-175 ms to put in, against 24-35 ms in small pages (and 2-4 ms in
// huge pages freed only just before).
void *tcalloc_large(run &r, std::size_t size, bool huge_pages);
// As tcalloc_large, without a report: for memory a run can do without.
void *tcalloc_large_quiet(std::size_t size, bool huge_pages);
void tfree_zeroed(void *p, std::size_t size);
// Has the system put in the pages of part of such a block now, on the calling thread, rather
// than when they are first written. The contents stay as they are; only advice, so nothing is
// said when the system cannot.
void tfault_in(void *p, std::size_t size);
// Gives back the whole pages inside part of such a block, which then read as zeros again: a
// block's pages given back by several threads side by side cost its release little.
void tgive_back(void *p, std::size_t size);

// A part of memory: of a block from the functions above, or of a mapped file.
struct memory_area {
    const void *p;
    std::size_t bytes;
};
// Gives back the whole pages inside up to memory_units::most areas (a mapped file's then read
// as the file again), with up to `helpers` threads beside the calling one: freeing pages
// costs the system about as much as putting them in (the 23 MiB of an index took one thread
// 2-3 ms here, a tenth of a small pair's create). The threads take the pages a piece at a
// time, the calling thread too; it returns once every piece is given back and the helpers
// have ended. The areas stay mapped until their owners free them, cheaply.
void tgive_back(std::initializer_list<memory_area> areas, unsigned helpers);

// A list that doubles its room as it grows, for memory a run can do without: its memory
// comes from malloc without a report, so that a lack of it is an answer (add is false).
template <class T> class grown_list {
  public:
    grown_list() = default;
    grown_list(const grown_list &) = delete;
    grown_list &operator=(const grown_list &) = delete;
    ~grown_list() { std::free(items_); }

    bool add(const T &item) {
        if (count_ == room_) {
            std::uint32_t more = room_ ? 2 * room_ : 1024;
            void *grown = std::realloc(items_, std::size_t{more} * sizeof(T));
            if (!grown) {
                return false;
            }
            items_ = static_cast<T *>(grown);
            room_ = more;
        }
        items_[count_++] = item;
        return true;
    }
    std::uint32_t size() const { return count_; }
    const T &operator[](std::uint32_t i) const { return items_[i]; }
    void release() {
        std::free(items_);
        items_ = nullptr;
        count_ = room_ = 0;
    }

  private:
    T *items_ = nullptr;
    std::uint32_t count_ = 0;
    std::uint32_t room_ = 0;
};

// Test hook: the n-th allocation from now on (1: the next one) of the three above fails as
// if memory were exhausted; 0 turns the hook off. allocation_failure_pending tells whether
// that allocation is still to come.
void fail_allocation_at(std::uint32_t n);
bool allocation_failure_pending();

} // namespace varn

// File memory caches: parts of a file kept in memory while a patch is created.
//
// A cache is a set of blocks, each a copy of a contiguous range of the file, kept in a
// most-recently-used list. A read that a block holds is served from memory; a read that none
// holds refills the least recently used block from the stream, starting at the requested
// offset (not at a multiple of the block size), so blocks may overlap and the list order
// decides which serves. Bytes behind the end of the file read as 0: a refill clears its
// buffer first, and a block that reaches the end of the file keeps zeros behind its data, so
// it also serves the short windows that run past the end.
//
// The original file gets its own layout: held whole in one block when memory is plentiful
// (an allocation of its length + 30 MiB succeeds), else 768 blocks of 16 KiB. The modified
// file, scanned from front to back, gets 64 blocks of 32 KiB: 2 MiB whatever its size. A file
// larger than its cache is loaded only as far as the cache reaches; the rest is read on
// demand, every read seeking first, so the streams can be shared with other readers.
#pragma once

#include <cstdint>
#include <cstdio>

#include "core/run.h"

namespace varn {

struct memcachenode {
    unsigned char *buf;  // bufsize bytes: buf[k] is the file's byte at start + k
    memcachenode *next;  // the next, less recently used, block; nullptr at the list's end
    std::uint32_t start; // file offset of buf[0]
    std::uint32_t end;   // one past the last valid byte
};
using MEM_CACHENODE = memcachenode;

struct MEM_CACHE {
    MEM_CACHENODE **cache = nullptr; // the blocks in the order first loaded (file order)
    MEM_CACHENODE *top = nullptr;    // front of the most-recently-used list
    FILE *fp = nullptr;              // the file's stream, not owned
    std::uint32_t bufsize = 0;       // capacity of every block's buffer
    std::int32_t size = 0;           // number of blocks
    std::int32_t hits = 0;           // statistics only
    std::int32_t misses = 0;
    unsigned char *big = nullptr; // for reads longer than a block
    std::uint32_t biglen = 0;
    std::uint32_t length = 0; // the file's length when it was loaded
    run *owner = nullptr;     // the run that reports its failures
};

constexpr std::uint32_t whole_file_headroom = 31457312; // 30 MiB + 32, asked for on top
constexpr std::uint32_t whole_file_spare = 32;          // zero bytes behind a whole file
constexpr std::int32_t from_blocks = 768;
constexpr std::uint32_t from_block_size = 16384;
constexpr std::int32_t to_blocks = 64;
constexpr std::uint32_t to_block_size = 32768;

// Fills `cache` from fp for run r, which then reports its failures (the layout of the original
// with `original`, else of the modified file), sets *end to the file's length and returns 0. The
// original is read straight into its blocks. On failure returns -1 after a report naming `name` (a
// stream that cannot be measured, a read error) or "Out of memory.\n"; the cache then holds
// nothing. A stream that cannot be positioned at its end is closed and fp set to nullptr.
std::int32_t file2cache(run &r, FILE *&fp, MEM_CACHE *cache, bool original, std::uint32_t *end,
                        const char *name);

// A pointer to len bytes standing for the file's bytes from `offset` on (zeros behind the
// end of the file when len fits a block), or nullptr after reporting "SEEK FAILURE [1]\n",
// "READ FAILURE [1]\n" (blocks) or "SEEK FAILURE [2]\n", "READ FAILURE [2]\n" (reads longer
// than a block, through the big buffer). The pointer is valid only until the next read of
// the same cache, which may refill the very block it points into: a caller that needs the
// bytes after another read of that cache fetches them again. After a failure the cache must
// not serve reads again before it is released.
const unsigned char *readfromcache(MEM_CACHE *cache, std::uint32_t offset, std::uint32_t len);

// As readfromcache for len <= bufsize, and *avail receives how many bytes from `offset` on the
// serving block holds (fewer than len only where the file ends; zeros follow there), so that
// a caller can work through a whole block at once.
const unsigned char *cache_span(MEM_CACHE *cache, std::uint32_t offset, std::uint32_t len,
                                std::uint32_t *avail);

// The whole file in one buffer with at least 16 zero bytes behind it, when the cache holds it
// so; else nullptr.
const unsigned char *cache_whole_file(const MEM_CACHE *cache);

// Releases everything a cache holds and leaves it empty; nullptr is ignored.
void cleanup_cache(MEM_CACHE *cache);

} // namespace varn

/*
 * Loads blocks from a stream in file order, then answers reads from a block that covers the
 * request, refilling the one at the tail of the list when none does. Loading must come first,
 * because it sets the stream, length and owner that later reads rely on. Reads that fit a block
 * search the list and bring the block they use to its front; longer ones bypass the list and fill
 * a separate buffer.
 */
#include "plain/cache.h"

#include "core/io.h"
#include "core/messages.h"
#include "core/report.h"
#include "plain/table.h"

#include <cstdlib>
#include <cstring>

namespace varn {

namespace {

// The sums are 64-bit, so a range near 4 GiB cannot wrap and appear to fit. With length 100 and
// one block from 0 to 100 of capacity 132, offset 90 and len 16 end at 106: past the data, but
// served from the zeros. Offset 100 itself is not served.
bool serves(const MEM_CACHE *cache, const MEM_CACHENODE *node, std::uint64_t offset,
            std::uint64_t len) {
    if (node->start > offset || offset >= node->end) {
        return false;
    }
    if (offset + len <= node->end) {
        return true;
    }
    // Past the end of the file the buffer holds zeros up to its capacity.
    return node->end == cache->length &&
           offset + len <= std::uint64_t{node->start} + cache->bufsize;
}

// With no prev the node already leads the list, and relinking it would point it at itself.
void move_to_front(MEM_CACHE *cache, MEM_CACHENODE *node, MEM_CACHENODE *prev) {
    if (prev) {
        prev->next = node->next;
        node->next = cache->top;
        cache->top = node;
    }
}

std::size_t read_at_most(MEM_CACHE *cache, unsigned char *buf, std::uint32_t offset,
                         std::uint32_t len) {
    // The length recorded at loading caps the read, so bytes appended to the file since then stay
    // out: length 100, offset 90 and len 32 read 10 bytes. An offset at or past the end reads
    // none, which callers treat as a failure.
    std::uint32_t left = offset < cache->length ? cache->length - offset : 0;
    return std::fread(buf, 1, len < left ? len : left, cache->fp);
}

// Finds the block that serves [offset, offset + len), or refills the least recently used one
// from offset. Moves the block to the front. nullptr after a reported failure.
MEM_CACHENODE *serving_block(MEM_CACHE *cache, std::uint32_t offset, std::uint32_t len) {
    MEM_CACHENODE *prev = nullptr;
    MEM_CACHENODE *node = cache->top;
    while (node) {
        if (serves(cache, node, offset, len)) {
            ++cache->hits;
            move_to_front(cache, node, prev);
            return node;
        }
        if (!node->next) {
            break; // node is the least recently used block, prev the one before it
        }
        prev = node;
        node = node->next;
    }
    ++cache->misses;
    if (!node) {
        varn_error(*cache->owner, msg_read_failure_1,
                   nullptr); // an empty file has no block to refill
        return nullptr;
    }
    if (fseeko(cache->fp, static_cast<off_t>(offset), SEEK_SET) != 0) {
        varn_error(*cache->owner, msg_seek_failure_1, nullptr);
        return nullptr;
    }
    std::memset(node->buf, 0, cache->bufsize);
    std::size_t got = read_at_most(cache, node->buf, offset, cache->bufsize);
    if (got == 0 || std::ferror(cache->fp)) {
        varn_error(*cache->owner, msg_read_failure_1, nullptr);
        return nullptr;
    }
    node->start = offset;
    node->end = offset + static_cast<std::uint32_t>(got);
    // With blocks A, B, C and C refilled, B becomes the tail and the order is C, A, B. A lone
    // block has no prev and is already the front.
    if (prev) {
        prev->next = nullptr;
        node->next = cache->top;
        cache->top = node;
    }
    return node;
}

const unsigned char *read_big(MEM_CACHE *cache, std::uint32_t offset, std::uint32_t len) {
    // The buffer only grows and is kept for later long reads, but its contents are not reused:
    // each call reads the stream again.
    if (!cache->big || cache->biglen < len) {
        std::free(cache->big);
        cache->biglen = 0;
        cache->big = static_cast<unsigned char *>(tmalloc(*cache->owner, len));
        if (!cache->big) {
            return nullptr;
        }
        cache->biglen = len;
    }
    if (fseeko(cache->fp, static_cast<off_t>(offset), SEEK_SET) != 0) {
        varn_error(*cache->owner, msg_seek_failure_2, nullptr);
        return nullptr;
    }
    std::memset(cache->big, 0, len); // never hand out bytes that were not read
    std::size_t got = read_at_most(cache, cache->big, offset, len);
    if (got == 0 || std::ferror(cache->fp)) {
        varn_error(*cache->owner, msg_read_failure_2, nullptr);
        return nullptr;
    }
    return cache->big;
}

MEM_CACHENODE *new_block(run &r, std::uint32_t bufsize) {
    auto *node = static_cast<MEM_CACHENODE *>(tmalloc(r, sizeof(MEM_CACHENODE)));
    if (!node) {
        return nullptr;
    }
    node->buf = static_cast<unsigned char *>(tmalloc_large(r, bufsize));
    if (!node->buf) {
        std::free(node);
        return nullptr;
    }
    node->next = nullptr;
    node->start = node->end = 0;
    return node;
}

} // namespace

std::int32_t file2cache(run &r, FILE *&fp, MEM_CACHE *cache, bool original, std::uint32_t *end,
                        const char *name) {
    std::uint32_t length = 0;
    if (fseeko(fp, 0, SEEK_END) != 0) {
        std::fclose(fp);
        fp = nullptr;
        varn_error(r, msg_could_not_read, name);
        return -1;
    }
    if (!stream_length(r, fp, name, &length)) {
        return -1;
    }
    if (fseeko(fp, 0, SEEK_SET) != 0) {
        varn_error(r, msg_could_not_read, name);
        return -1;
    }

    std::int32_t blocks = to_blocks;
    std::uint32_t bufsize = to_block_size;
    if (original) {
        blocks = from_blocks;
        bufsize = from_block_size;
        // Whole-file mode only when memory is plentiful: the test allocation keeps 30 MiB of
        // headroom beyond the file, and is given back at once.
        if (length <= UINT32_MAX - whole_file_spare) {
            if (void *probe = tmalloc_quiet(r, std::size_t{length} + whole_file_headroom)) {
                std::free(probe);
                blocks = 1;
                bufsize = length + whole_file_spare;
            }
        }
    }

    // This also resets size to 0, from which the loading loop counts up. The record must be
    // initialised before the call, as its old pointers are freed here.
    cleanup_cache(cache);
    cache->owner = &r;
    cache->cache = static_cast<MEM_CACHENODE **>(tmalloc(r, sizeof(MEM_CACHENODE *) * blocks));
    if (!cache->cache) {
        return -1;
    }
    cache->fp = fp;
    cache->bufsize = bufsize;
    cache->length = length;
    std::uint32_t pos = 0;
    // No seek is needed between blocks: the stream starts at 0 and each read goes on where the
    // last stopped. A modified file of 40,000 bytes gives blocks 0 to 32,768 and 32,768 to 40,000;
    // an empty file gives none, so top stays null.
    while (cache->size < blocks && pos < length) {
        MEM_CACHENODE *node = new_block(r, bufsize);
        if (!node) {
            cleanup_cache(cache);
            return -1;
        }
        std::size_t got = read_at_most(cache, node->buf, pos, bufsize);
        if (got == 0 || std::ferror(fp)) {
            // This block is not in the array yet, so cleanup_cache would miss it.
            std::free(node->buf);
            std::free(node);
            cleanup_cache(cache);
            varn_error(r, msg_could_not_read, name);
            return -1;
        }
        std::memset(node->buf + got, 0, bufsize - got);
        node->start = pos;
        node->end = pos + static_cast<std::uint32_t>(got);
        pos = node->end;
        if (cache->size > 0) {
            cache->cache[cache->size - 1]->next = node;
        }
        cache->cache[cache->size++] = node;
    }
    cache->top = cache->size > 0 ? cache->cache[0] : nullptr;
    *end = length;
    return 0;
}

const unsigned char *readfromcache(MEM_CACHE *cache, std::uint32_t offset, std::uint32_t len) {
    if (len > cache->bufsize) {
        return read_big(cache, offset, len);
    }
    MEM_CACHENODE *node = serving_block(cache, offset, len);
    return node ? node->buf + (offset - node->start) : nullptr;
}

const unsigned char *cache_span(MEM_CACHE *cache, std::uint32_t offset, std::uint32_t len,
                                std::uint32_t *avail) {
    MEM_CACHENODE *node = serving_block(cache, offset, len);
    if (!node) {
        return nullptr;
    }
    *avail = node->end - offset;
    return node->buf + (offset - node->start);
}

const unsigned char *cache_whole_file(const MEM_CACHE *cache) {
    if (cache->size < 1) {
        return nullptr;
    }
    const MEM_CACHENODE *node = cache->top;
    // A file can fit its block and still fail here: 32,760 bytes in a 32,768-byte block leave 8
    // zeros, fewer than 16.
    if (node->start != 0 || node->end != cache->length ||
        cache->bufsize < std::uint64_t{cache->length} + 16) {
        return nullptr;
    }
    return node->buf;
}

// Blocks are freed through the array, whose order reads never change. The stream stays open for
// its owner, and a second call finds null pointers and size 0.
void cleanup_cache(MEM_CACHE *cache) {
    if (!cache) {
        return;
    }
    // The analyser loses track of the record being cleared below and sees a second free.
    std::free(cache->big); // NOLINT(clang-analyzer-unix.Malloc)
    for (std::int32_t i = 0; i < cache->size; ++i) {
        std::free(cache->cache[i]->buf);
        std::free(cache->cache[i]);
    }
    std::free(cache->cache);
    *cache = MEM_CACHE{};
}

} // namespace varn

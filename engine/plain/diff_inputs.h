// Creating a patch: the scan's reads of the two files.
//
// Takes the original and the modified file as the run holds them: both mapped (mapped_inputs),
// or read through their caches (cached_inputs), the original then perhaps held whole. Both
// answer the same questions (a window, a byte, how far two places agree, the bytes of an
// addition) for positions the scan has checked to lie inside the files; the scan is a
// template over them, so that each is inlined where it reads per position. Cached reads fail
// only after a report. Used on the scan's thread; segment threads share one mapped_inputs,
// which they only read.
#pragma once

#include "core/bytes.h"
#include "core/io.h"
#include "plain/cache.h"
#include "plain/crc32.h"
#include "plain/diff_writer.h"
#include "plain/read_regions.h"

#include <cstdint>
#include <cstring>

namespace varn::detail {

// Files smaller than this together stay mapped whole; they need no looking after.
constexpr std::uint64_t release_above = std::uint64_t{96} << 20;

// Both files mapped into memory: every read is a memory access and never fails. The scan
// only asks for windows that lie wholly inside the files.
struct mapped_inputs {
    const unsigned char *from;
    const unsigned char *to;
    const mapped_file *from_map;
    const mapped_file *to_map;
    read_regions *regions = nullptr; // an original not held whole: what the scan reads of it

    // Pages of large files count against the run's memory while they stay mapped in: the
    // modified file's behind `done` go (those of an addition still to write fault back in),
    // and of an original not held whole, the regions not read lately.
    void release(std::uint64_t done) {
        if (std::uint64_t{from_map->length()} + to_map->length() > release_above) {
            to_map->drop(0, done);
            if (regions) {
                regions->turn();
            }
        }
    }

    const unsigned char *span(std::uint64_t s, std::uint32_t tolen, std::uint32_t *avail) {
        *avail = static_cast<std::uint32_t>(tolen - s);
        return to + s;
    }
    bool window_to(std::uint64_t s, unsigned char *t) {
        std::memcpy(t, to + s, block_size);
        return true;
    }
    const unsigned char *window_from(std::uint32_t c) {
        if (regions) {
            regions->mark(c);
        }
        return from + c;
    }
    void prefetch_from(std::uint32_t c) { __builtin_prefetch(from + c); }
    bool same_byte(std::uint64_t c, std::uint64_t s, bool *same) {
        if (regions) {
            regions->mark(c);
        }
        *same = from[c] == to[s];
        return true;
    }
    bool agree(std::uint64_t c, std::uint64_t s, std::uint64_t limit, std::uint64_t *n) {
        *n = common_prefix(from + c, to + s, limit);
        if (regions) {
            regions->mark(c, *n); // and the byte that differs
        }
        return true;
    }
    bool copy_modified(std::uint32_t at, std::uint32_t length, output_buffer &out) {
        out.put(to + at, length);
        return true;
    }
};

// Files read through their caches: the modified file always, the original when its cache
// does not hold it whole. A cache read may refill the block an earlier one pointed into, so
// nothing is kept across reads of the same cache; a failed read has been reported.
struct cached_inputs {
    MEM_CACHE *fromcache;
    MEM_CACHE *tocache;
    const unsigned char *from_whole; // the original in memory, or nullptr
    std::uint32_t fromlen;

    void release(std::uint64_t) {} // the caches hold what they hold

    // The scan reads a run's windows from the span after other reads of the cache: a match's
    // addition is copied through it, and may refill the very block the span lay in. So the
    // span is a copy of the bytes there, as many as the longest run takes.
    static constexpr std::uint32_t span_most = 1024;
    unsigned char spanned[span_most];
    const unsigned char *span(std::uint64_t s, std::uint32_t, std::uint32_t *avail) {
        const unsigned char *p =
            cache_span(tocache, static_cast<std::uint32_t>(s), block_size, avail);
        if (!p) {
            return nullptr;
        }
        *avail = *avail < span_most ? *avail : span_most;
        std::memcpy(spanned, p, *avail);
        return spanned;
    }
    bool window_to(std::uint64_t s, unsigned char *t) {
        const unsigned char *p = readfromcache(tocache, static_cast<std::uint32_t>(s), block_size);
        if (p) {
            std::memcpy(t, p, block_size);
        }
        return p != nullptr;
    }
    const unsigned char *window_from(std::uint32_t c) {
        return from_whole ? from_whole + c : readfromcache(fromcache, c, block_size);
    }
    void prefetch_from(std::uint32_t c) {
        if (from_whole) {
            __builtin_prefetch(from_whole + c);
        }
    }
    bool same_byte(std::uint64_t c, std::uint64_t s, bool *same) {
        unsigned char a = 0;
        if (from_whole) {
            a = from_whole[c];
        } else if (const unsigned char *p =
                       readfromcache(fromcache, static_cast<std::uint32_t>(c), 1)) {
            a = *p;
        } else {
            return false;
        }
        const unsigned char *b = readfromcache(tocache, static_cast<std::uint32_t>(s), 1);
        if (!b) {
            return false;
        }
        *same = a == *b;
        return true;
    }
    bool agree(std::uint64_t c, std::uint64_t s, std::uint64_t limit, std::uint64_t *agreed) {
        std::uint64_t n = 0;
        while (n < limit) {
            std::uint32_t avail_from = 0, avail_to = 0;
            const unsigned char *a = nullptr;
            if (from_whole) {
                a = from_whole + c + n;
                avail_from = static_cast<std::uint32_t>(limit - n);
            } else if (!(a = cache_span(fromcache, static_cast<std::uint32_t>(c + n), 1,
                                        &avail_from))) {
                return false;
            }
            const unsigned char *b =
                cache_span(tocache, static_cast<std::uint32_t>(s + n), 1, &avail_to);
            if (!b) {
                return false;
            }
            std::uint64_t m = limit - n;
            m = avail_from < m ? avail_from : m;
            m = avail_to < m ? avail_to : m;
            std::uint64_t k = common_prefix(a, b, m);
            n += k;
            if (k < m) {
                break;
            }
        }
        *agreed = n;
        return true;
    }
    bool copy_modified(std::uint32_t at, std::uint32_t length, output_buffer &out) {
        while (length > 0) {
            std::uint32_t avail = 0;
            const unsigned char *p = cache_span(tocache, at, 1, &avail);
            if (!p) {
                return false;
            }
            std::uint32_t n = avail < length ? avail : length;
            out.put(p, n);
            at += n;
            length -= n;
        }
        return true;
    }
};

} // namespace varn::detail

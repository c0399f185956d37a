#include "plain/diff_index.h"

#include "core/messages.h"
#include "core/report.h"
#include "core/run.h"
#include "core/threads.h"
#include "plain/crc32.h"
#include "plain/diff.h"
#include "plain/table.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace varn {

std::uint32_t index_step(std::uint32_t flen, std::uint32_t budget) {
    // Single precision where the products and the quotient are rounded; patches depend on
    // the exact step, so these roundings are part of the format's history.
    float x = static_cast<float>(static_cast<float>(flen) * 0.0625f) * 17.0f;
    float limit = static_cast<float>(budget);
    if (x * 16.0f < limit) {
        return 1;
    }
    float scaled = (x / limit) * 16.0f;
    return static_cast<std::uint32_t>(static_cast<double>(scaled) + 1.0);
}

namespace detail {
namespace {

// The index goes into huge pages where the modified file has more positions than this per
// indexed block (see build_search_index).
constexpr std::uint32_t huge_pages_above = 20;

// Hashes the windows of the indexed positions of `count` bytes of the original from a chunk's
// start: every step-th position of each 4096-byte chunk, position 0 of every chunk included.
// d reaches 15 bytes beyond count, with zeros behind the end of the file. Writes one key per
// position to out and returns where the next goes.
//
// The windows of the last 15 positions of a full chunk reach into the next chunk: they are
// filled with the file's following bytes (zeros only behind the end of the file), so every
// indexed window is the true 16 bytes of the original there and can be found.
std::uint32_t *hash_windows(const unsigned char *d, std::uint32_t count, std::uint32_t step,
                            std::uint32_t *out) {
    if (step == 1) {
        if (count > 0) {
            std::uint32_t key = crc32_sliced(d);
            *out++ = key;
            for (std::uint32_t k = 1; k < count; ++k) {
                key = crc32_roll(key, d[k - 1], d[k + block_size - 1]);
                *out++ = key;
            }
        }
        return out;
    }
    for (std::uint32_t chunk = 0; chunk < count; chunk += index_chunk) {
        std::uint32_t n = count - chunk < index_chunk ? count - chunk : index_chunk;
        for (std::uint32_t k = 0; k < n; k += step) {
            *out++ = crc32_sliced(d + chunk + k);
        }
    }
    return out;
}

constexpr std::uint32_t chunks_per_read = search_index::chunks_per_fill;

// The original as the index's fill reads it: its source, and room for the chunks of one
// fill and 15 bytes where the source cannot give the windows from memory.
struct chunk_reader {
    run &r;
    original_source src;
    unsigned char *buf;
};

// The keys of chunks first .. first + chunks - 1.
bool hash_chunks(void *context, std::uint32_t first, std::uint32_t chunks, std::uint32_t *keys) {
    auto &reader = *static_cast<chunk_reader *>(context);
    const original_source &src = reader.src;
    std::uint32_t base = first * index_chunk;
    std::uint32_t count = src.flen - base;
    count = count < chunks * index_chunk ? count : chunks * index_chunk;
    // The windows reach 15 bytes past the chunks: from memory where the file or the zeros
    // behind it hold them, else from a copy with zeros behind the file.
    std::uint32_t reach =
        src.flen - base < count + block_size - 1 ? src.flen - base : count + block_size - 1;
    const unsigned char *d = src.data ? src.data + base : nullptr;
    if (!d || (!src.padded && reach < count + block_size - 1)) {
        std::memset(reader.buf, 0, chunks_per_read * index_chunk + block_size);
        if (d) {
            std::memcpy(reader.buf, d, reach);
        } else if (fseeko(reader.r.fromfp, static_cast<off_t>(base), SEEK_SET) != 0 ||
                   std::fread(reader.buf, 1, reach, reader.r.fromfp) != reach) {
            varn_error(reader.r, msg_could_not_read, reader.r.fromname);
            return false;
        }
        d = reader.buf;
    }
    hash_windows(d, count, src.step, keys);
    if (src.mapping) {
        src.mapping->drop(base, base + count); // the next chunks' windows reach none of it
    }
    return (first & 255) != 0 || !reader.r.cancelled();
}

} // namespace

bool build_search_index(run &r, search_index &index, const original_source &source,
                        std::uint32_t budget, std::uint32_t tolen) {
    chunk_reader reader{
        r, source,
        static_cast<unsigned char *>(tmalloc(r, chunks_per_read * index_chunk + block_size))};
    index_positions at(source.flen, source.step);
    // The original in memory can be hashed by several threads at once; its stream cannot.
    unsigned threads = source.data ? search_threads(r) : 1;
    // Huge pages spare the scan's lookups address translations, but fresh ones cost a great
    // deal where a virtual machine's host has taken back the memory freed before (see
    // core/large_memory.h); they pay only where the scan is long beside the index. Measured in the
    // bench's order, with 3 to 3.6 million blocks indexed: small pages took 15-20 % off
    // typescript's create and up to 16 % off esbuild's (3 positions of the modified file per
    // block; typescript 26 % with one thread), and changed nothing on the 4 to 15 of
    // esbuild-wasm, turbo, biome and swc (swc 8 % shorter with one thread), but bun and
    // next-swc (28 and 36) took 10-30 % longer.
    const bool huge_pages = tolen > std::uint64_t{huge_pages_above} * at.count();
    // One bucket per 12 bytes of the budget, 12 bytes being what a bucket of the index table
    // takes.
    bool ok =
        reader.buf && index.build(r, budget / 12, at, hash_chunks, &reader, threads, huge_pages);
    std::free(reader.buf);
    return ok;
}

} // namespace detail
} // namespace varn

// Reading a compact patch held in memory: its header, the layout of its blocks, and the
// decoding of one block. Every function here takes bytes whose patch checksum has been
// checked, yet trusts nothing in them: a wrong field is a message, never a read outside the
// patch, the original or the output.
#pragma once

#include "compact/compact.h"
#include "compact/exe_transform.h"
#include "compact/format.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace varn::compact {

struct stream_info {
    unsigned char coding = stored;
    std::uint32_t raw = 0;
    std::uint32_t stored_length = 0;
};

// Where a block lies in its patch and what it rebuilds.
struct block_info {
    std::uint64_t data_at = 0;   // its first stream's stored bytes, behind its table
    std::uint64_t end = 0;       // just behind its last stream
    std::uint64_t output_at = 0; // the first byte of the modified file it rebuilds
    std::uint32_t output_length = 0;
    stream_info streams[stream_count];
};

// Reads and checks the header of the `length` bytes at p (a whole patch) into *s, and sets
// *first_block to where the first block starts. Returns nullptr, or the message (one "%s",
// for the patch's name) for what is wrong.
const char *read_header(const unsigned char *p, std::uint64_t length, compact_summary *s,
                        std::uint64_t *first_block);

// Reads and checks the table of block `index`, which starts at `at`, into *b. Returns
// nullptr or the message.
const char *read_block(const unsigned char *p, std::uint64_t length, std::uint64_t at,
                       std::uint32_t index, const compact_summary &s, block_info *b);

// Reads the parameters of the transform that s names (read_header has checked where they
// lie) into *map; an empty map when s names none. Returns nullptr, msg_compact_invalid for
// parameters that do not decode or are no address map, or msg_out_of_memory.
const char *read_transform(const unsigned char *p, const compact_summary &s, address_map *map);

// Operations by kind and the bytes the first three make.
struct op_tally {
    std::uint64_t count[4] = {};
    std::uint64_t bytes[3] = {};
};

// Where decoded bytes go: a buffer [begin, end) filled from `at`, handed on by flush()
// whenever it is full and at the end. The buffer is small and used over and over, so that
// decoding takes the same memory whatever the block's size.
class block_output {
  public:
    virtual ~block_output() = default;
    // Hands on the bytes [begin, at) and sets at = begin. False when they could not be handed
    // on: the decoding stops.
    virtual bool flush() = 0;

    // n bytes from p.
    bool put(const unsigned char *p, std::uint64_t n) {
        while (n > 0) {
            if (at == end && !flush()) {
                return false;
            }
            std::uint64_t room = static_cast<std::uint64_t>(end - at);
            std::uint64_t k = n < room ? n : room;
            std::memcpy(at, p, k);
            at += k;
            p += k;
            n -= k;
        }
        return true;
    }
    // n bytes of from[i] + d[i].
    bool put_sum(const unsigned char *from, const unsigned char *d, std::uint64_t n) {
        while (n > 0) {
            if (at == end && !flush()) {
                return false;
            }
            std::uint64_t room = static_cast<std::uint64_t>(end - at);
            std::uint64_t k = n < room ? n : room;
            for (std::uint64_t i = 0; i < k; ++i) {
                at[i] = static_cast<unsigned char>(from[i] + d[i]);
            }
            at += k;
            from += k;
            d += k;
            n -= k;
        }
        return true;
    }

    unsigned char *begin = nullptr;
    unsigned char *at = nullptr;
    unsigned char *end = nullptr;
};

// Decodes blocks one at a time, keeping its buffers and its zstd context from one to the
// next. One decoder is used by one thread at a time.
class block_decoder {
  public:
    block_decoder() = default;
    block_decoder(const block_decoder &) = delete;
    block_decoder &operator=(const block_decoder &) = delete;
    ~block_decoder();

    // Rebuilds block b of `patch` into out (b.output_length bytes) from the original's
    // `original_length` bytes at `original`. With out == nullptr only checks the operations
    // and counts them into *tally (which may be nullptr otherwise); original may then be
    // nullptr too. Returns nullptr, or the message: msg_compact_invalid for operations or
    // streams that break the format, msg_out_of_memory, or msg_could_not_write when out's
    // flush failed.
    const char *decode(const unsigned char *patch, const block_info &b,
                       const unsigned char *original, std::uint64_t original_length,
                       block_output *out, op_tally *tally);

  private:
    const char *unpack(const unsigned char *patch, const block_info &b);

    void *context_ = nullptr; // the zstd decompression context
    unsigned char *raw_ = nullptr;
    std::size_t capacity_ = 0;
    const unsigned char *stream_[stream_count] = {};
};

} // namespace varn::compact

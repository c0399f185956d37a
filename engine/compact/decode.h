// Reading a compact patch: its header, the layout of its blocks, and the decoding of one
// block, whose streams are taken from the patch in memory or read from its file. Every
// function here takes bytes whose patch checksum has been checked, yet trusts nothing in
// them: a wrong field is a message, never a read outside the patch, the original or the
// output.
#pragma once

#include "compact/compact.h"
#include "compact/exe_transform.h"
#include "compact/exe_wasm.h"
#include "compact/format.h"
#include "core/io.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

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

// Reads and checks the header of a patch of `length` bytes into *s (all but patch_sum, which
// the footer holds), and sets *first_block to where the first block starts. p holds the
// patch's first bytes: at least fixed_header + 4 of them, and all that its header length
// field claims when that is within length less the footer. Returns nullptr, or the message
// (one "%s", for the patch's name) for what is wrong.
const char *read_header(const unsigned char *p, std::uint64_t length, compact_summary *s,
                        std::uint64_t *first_block);

// Reads and checks the table of block `index`, which starts at `at` in a patch of `length`
// bytes, into *b. `table` holds the block_table bytes at `at` wherever they lie within the
// patch (it is not read otherwise). Returns nullptr or the message.
const char *read_block(const unsigned char *table, std::uint64_t length, std::uint64_t at,
                       std::uint32_t index, const compact_summary &s, block_info *b);

// The parameters of the transform a patch names: the address map of the transform of x86-64
// executables, or the maps of that of WebAssembly modules.
struct transform_parameters {
    address_map addresses;
    wasm_maps wasm;
};

// Reads the parameters of the transform that s names (read_header has checked where they
// lie) into *parameters; empty maps when s names none. Returns nullptr, msg_compact_invalid
// for parameters that do not decode or are not the kind's maps, or msg_out_of_memory.
const char *read_transform(const unsigned char *p, const compact_summary &s,
                           transform_parameters *parameters);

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

// Where a block's copies read the original from: its bytes as they are, or a copy of them
// made as they are read (a transform of the original). Called on several threads at once.
class block_source {
  public:
    virtual ~block_source() = default;
    // Writes the original's n bytes from pos (within its length) to out.
    virtual void copy(std::uint64_t pos, std::uint64_t n, unsigned char *out) = 0;
    // Writes each of them plus the byte of d at the same place to out.
    virtual void add(std::uint64_t pos, std::uint64_t n, const unsigned char *d,
                     unsigned char *out) = 0;
};

// Writes n bytes of from[i] + d[i] to out.
inline void add_bytes(const unsigned char *from, const unsigned char *d, std::uint64_t n,
                      unsigned char *out) {
    for (std::uint64_t i = 0; i < n; ++i) {
        out[i] = static_cast<unsigned char>(from[i] + d[i]);
    }
}

// Where the decoding of a block stands before one of its operations.
struct block_cursor {
    const unsigned char *op = nullptr, *len = nullptr, *off = nullptr, *diff = nullptr,
                        *lit = nullptr; // each stream's next byte
    std::uint64_t pos = 0;              // in the original
    std::uint64_t made = 0;             // the block's bytes made before it
    bool after_seek = false;
};

// Decodes blocks, keeping its buffers and its zstd context from one to the next. One decoder
// is used by one thread at a time, but for render(), which several threads may call at once
// on the block last marked.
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
    // streams that break the format, msg_out_of_memory, msg_could_not_read for a stream that
    // could not be read from the patch's file, or msg_could_not_write when out's flush failed.
    const char *decode(const input_bytes &patch, const block_info &b, const unsigned char *original,
                       std::uint64_t original_length, block_output *out, op_tally *tally);

    // Makes the bytes [from, to) of the block last unpacked and marked (below) into out, decoding
    // from `mark`, one of its marks at or before from, and reading the original through source (of
    // `original_length` bytes). Safe on several threads at once.
    void render(const block_info &b, const block_cursor &mark, std::uint64_t from, std::uint64_t to,
                std::uint64_t original_length, block_source &source, unsigned char *out) const;
    // A block made ready for render(), in steps that threads may share: begin() makes room
    // for its streams; then unpack_part(part) for each part below unpack_parts, any of them at
    // once; mark() checks the operations as decode() does and sets marks[i] to where the
    // decoding stands before the operation that makes the block's byte i * piece, once part 0
    // (the ops, lengths and offsets) is unpacked, beside the other parts. Each returns nullptr
    // or decode()'s message. The streams stay here until the next begin() or decode().
    static constexpr unsigned unpack_parts = 3;
    const char *begin(const block_info &b);
    // Gives back the room of the streams (and of their stored bytes read), which the next
    // begin() makes again: for a decoder that has made its last block.
    void release();
    // A stream the patch does not hold in memory is read from its file, a compressed one a
    // little at a time as it is decompressed; a read that fails gives msg_could_not_read.
    const char *unpack_part(const input_bytes &patch, const block_info &b, unsigned part);
    // marked(n), when given, is called whenever the first n marks are set, the operations
    // checked up to the last of them: a piece whose next mark is set can be made before the
    // whole block is checked.
    // With most_parts above 1 the check is made in parts of at least part_ops operations
    // each, one after another: the verdict and the marks are the same for any number of parts.
    const char *mark(const block_info &b, std::uint64_t original_length, std::uint64_t piece,
                     std::vector<block_cursor> *marks,
                     const std::function<void(std::size_t)> &marked = {}, unsigned most_parts = 1,
                     std::uint64_t part_ops = min_part_ops);

    // mark() in parts, for threads that share the check of a large block out. plan_check()
    // splits the operations into *parts parts (at most most_parts, each of at least part_ops
    // operations; a smaller block is one part) and finds where each part's numbers start
    // in the lengths and offsets streams; then check_part(k) for each part below *parts, any
    // of them at once, checks every operation of part k from where the parts before it, if
    // they are sound, leave the block; part 0 sets its marks as it goes (marked as for
    // mark()). Once every part has passed, finish_check() joins them, which fails where the
    // parts do not follow on from each other, and sets the other marks. Each returns nullptr
    // or mark()'s message; a block whose parts all pass and join is one mark() passes.
    static constexpr std::uint64_t min_part_ops = std::uint64_t{1} << 16;
    const char *plan_check(const block_info &b, std::uint64_t original_length, std::uint64_t piece,
                           std::vector<block_cursor> *marks, unsigned most_parts,
                           std::uint64_t part_ops, unsigned *parts);
    const char *check_part(const block_info &b, unsigned part,
                           const std::function<void(std::size_t)> &marked = {});
    const char *finish_check(const block_info &b);

  private:
    // Where the check of a part stands, relative to where the part starts: the bytes made and
    // the differences and new bytes used since, and the move in the original. The ops,
    // lengths and offsets are where they stand in their streams.
    struct relative_cursor {
        const unsigned char *op = nullptr, *len = nullptr, *off = nullptr;
        std::uint64_t made = 0, diff = 0, lit = 0;
        std::int64_t pos = 0;
        bool after_seek = false;
    };
    // One part of a check in parts.
    struct check_part_state {
        relative_cursor start; // its first operation and numbers; made, diff, lit, pos 0
        const unsigned char *op_end = nullptr;
        relative_cursor end;                // as its check left it
        std::int64_t lowest = 0;            // the lowest place in the original it seeks to
        std::int64_t highest = 0;           // the highest it seeks to or reads up to
        std::vector<relative_cursor> stops; // before every stop_every-th operation
        std::size_t stop_count = 0;
        block_cursor base; // the block's cursor where it starts, once joined
    };
    // Part 0 keeps a whole cursor; the others a stop every this many operations, from which
    // the marks within them are found once their start is known.
    static constexpr std::uint64_t stop_every = 256;

    const char *check_relative(const block_info &b, check_part_state &p);
    const char *unpack(const input_bytes &patch, const block_info &b);
    // unpack_part's decompression of stream k of block b from the patch's file.
    const char *unpack_read(const input_bytes &patch, const block_info &b, unsigned k,
                            unsigned part);
    block_cursor first(const block_info &b, std::uint64_t original_length) const;
    // Every stream used up and every byte made, as c stands at the end of block b.
    bool ends_well(const block_info &b, const block_cursor &c) const;

    void *context_[unpack_parts] = {};           // a zstd decompression context for each part
    unsigned char *read_[unpack_parts] = {};     // each part's room for stored bytes read
    std::uint64_t stream_at_[stream_count] = {}; // each stream's stored bytes in the patch
    unsigned char *raw_ = nullptr;
    std::size_t capacity_ = 0;
    const unsigned char *stream_[stream_count] = {};

    // The check in parts under way.
    std::vector<check_part_state> parts_;
    unsigned part_count_ = 0;
    std::vector<block_cursor> *marks_ = nullptr;
    std::uint64_t piece_ = 0;
    std::uint64_t original_length_ = 0;
    std::size_t first_marks_ = 0; // the marks part 0 has set
    block_cursor first_end_;      // where part 0 leaves the block
};

} // namespace varn::compact

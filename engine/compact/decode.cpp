#include "compact/decode.h"

#include "core/messages.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>
#define ZSTD_STATIC_LINKING_ONLY // decompressing into the stream in place, with no window
#include <zstd.h>

namespace varn::compact {

const char *read_header(const unsigned char *p, std::uint64_t length, compact_summary *s,
                        std::uint64_t *first_block) {
    if (length < fixed_header + 4 + footer_bytes) {
        return msg_compact_invalid;
    }
    std::uint32_t header_length = load32(p + at_header_length);
    if (header_length < fixed_header + 4 || header_length > length - footer_bytes) {
        return msg_compact_invalid;
    }
    s->version = load16(p + at_version);
    s->original_length = load64(p + at_original_length);
    s->modified_length = load64(p + at_modified_length);
    std::memcpy(s->original_sum, p + at_original_sum, sum_bytes);
    std::memcpy(s->modified_sum, p + at_modified_sum, sum_bytes);
    s->block_size = load32(p + at_block_size);
    s->block_count = load32(p + at_block_count);
    if (s->block_size < min_block_size || s->block_size > max_block_size ||
        s->block_count != (s->modified_length + s->block_size - 1) / s->block_size) {
        return msg_compact_invalid;
    }
    std::uint64_t at = fixed_header;
    for (std::string *name : {&s->original_name, &s->modified_name}) {
        if (header_length - at < 2) {
            return msg_compact_invalid;
        }
        std::uint16_t n = load16(p + at);
        at += 2;
        if (n > max_name || header_length - at < n) {
            return msg_compact_invalid;
        }
        name->assign(reinterpret_cast<const char *>(p + at), n);
        at += n;
    }
    // A name is a file name: it ends at its first zero byte, and none may be hidden behind it.
    for (const std::string *name : {&s->original_name, &s->modified_name}) {
        if (name->find('\0') != std::string::npos) {
            return msg_compact_invalid;
        }
    }
    if (s->version >= 2) {
        // The transform: a kind known in the header's version (one this reader does not know
        // is of a later version), and its parameters coded as a stream is.
        if (header_length - at < transform_entry) {
            return msg_compact_invalid;
        }
        const unsigned char *e = p + at;
        s->transform = e[0];
        s->transform_coding = e[1];
        s->transform_raw = load32(e + 2);
        s->transform_stored = load32(e + 6);
        at += transform_entry;
        s->transform_at = at;
        if (s->transform >= transform_kinds) {
            return msg_compact_newer;
        }
        if (s->transform == transform_none || transform_version(s->transform) > s->version ||
            (s->transform_coding != stored && s->transform_coding != zstd) ||
            (s->transform_coding == stored && s->transform_raw != s->transform_stored) ||
            (s->transform_coding == zstd && (s->transform_raw == 0 || s->transform_stored == 0)) ||
            s->transform_raw > max_transform_raw || header_length - at < s->transform_stored) {
            return msg_compact_invalid;
        }
        at += s->transform_stored;
    }
    if (at != header_length) {
        return msg_compact_invalid;
    }
    s->patch_length = length;
    *first_block = header_length;
    return nullptr;
}

const char *read_block(const unsigned char *table, std::uint64_t length, std::uint64_t at,
                       std::uint32_t index, const compact_summary &s, block_info *b) {
    std::uint64_t limit = length - footer_bytes;
    if (at > limit || limit - at < block_table) {
        return msg_compact_invalid;
    }
    b->output_at = std::uint64_t{index} * s.block_size;
    std::uint64_t left = s.modified_length - b->output_at;
    b->output_length = static_cast<std::uint32_t>(left < s.block_size ? left : s.block_size);
    std::uint64_t raw = 0, data = 0;
    for (unsigned k = 0; k < stream_count; ++k) {
        const unsigned char *e = table + k * stream_entry;
        stream_info &st = b->streams[k];
        st.coding = e[0];
        st.raw = load32(e + 1);
        st.stored_length = load32(e + 5);
        if ((st.coding != stored && st.coding != zstd) ||
            (st.coding == stored && st.raw != st.stored_length) ||
            (st.coding == zstd && (st.raw == 0 || st.stored_length == 0))) {
            return msg_compact_invalid;
        }
        raw += st.raw;
        data += st.stored_length;
    }
    if (raw > max_raw_block(s.block_size)) {
        return msg_compact_invalid;
    }
    b->data_at = at + block_table;
    if (limit - b->data_at < data) {
        return msg_compact_invalid;
    }
    b->end = b->data_at + data;
    return nullptr;
}

const char *read_transform(const unsigned char *p, const compact_summary &s,
                           transform_parameters *parameters) {
    *parameters = transform_parameters{};
    if (s.transform == transform_none) {
        return nullptr;
    }
    const unsigned char *from = p + s.transform_at;
    std::vector<unsigned char> raw;
    if (s.transform_coding == zstd) {
        try {
            raw.resize(s.transform_raw);
        } catch (const std::bad_alloc &) {
            return msg_out_of_memory;
        }
        unsigned long long size = ZSTD_getFrameContentSize(from, s.transform_stored);
        if (size != s.transform_raw ||
            ZSTD_findFrameCompressedSize(from, s.transform_stored) != s.transform_stored) {
            return msg_compact_invalid;
        }
        std::size_t made = ZSTD_decompress(raw.data(), raw.size(), from, s.transform_stored);
        if (ZSTD_isError(made) || made != s.transform_raw) {
            return msg_compact_invalid;
        }
        from = raw.data();
    }
    try {
        if (s.transform == transform_wasm
                ? !decode_wasm_maps(from, s.transform_raw, &parameters->wasm)
                : !decode_address_map(from, s.transform_raw, &parameters->addresses)) {
            return msg_compact_invalid;
        }
    } catch (const std::bad_alloc &) {
        return msg_out_of_memory;
    }
    return nullptr;
}

block_decoder::~block_decoder() {
    for (void *c : context_) {
        ZSTD_freeDCtx(static_cast<ZSTD_DCtx *>(c));
    }
    for (unsigned char *room : read_) {
        std::free(room);
    }
    std::free(raw_);
}

void block_decoder::release() {
    for (unsigned char *&room : read_) {
        std::free(room);
        room = nullptr;
    }
    std::free(raw_);
    raw_ = nullptr;
    capacity_ = 0;
}

const char *block_decoder::begin(const block_info &b) {
    std::size_t total = 0;
    for (const stream_info &st : b.streams) {
        total += st.raw;
    }
    if (total > capacity_) {
        std::free(raw_);
        capacity_ = 0;
        if (!(raw_ = static_cast<unsigned char *>(std::malloc(total)))) {
            return msg_out_of_memory;
        }
        capacity_ = total;
    }
    std::uint64_t from = b.data_at;
    unsigned char *to = raw_;
    for (unsigned k = 0; k < stream_count; ++k) {
        stream_at_[k] = from;
        stream_[k] = to;
        from += b.streams[k].stored_length;
        to += b.streams[k].raw;
    }
    return nullptr;
}

const char *block_decoder::unpack_part(const input_bytes &patch, const block_info &b,
                                       unsigned part) {
    // The ops, lengths and offsets (which the operations' check reads) come first, then the
    // differences and the new bytes, the longest streams, each alone.
    const unsigned first = part == 0 ? ops : part == 1 ? diffs : literals;
    const unsigned last = part == 0 ? offsets : first;
    for (unsigned k = first; k <= last; ++k) {
        const stream_info &st = b.streams[k];
        auto *to = const_cast<unsigned char *>(stream_[k]);
        if (st.coding == stored) {
            if (st.raw > 0 && !patch.read(stream_at_[k], st.raw, to)) {
                return msg_could_not_read;
            }
            continue;
        }
        if (!context_[part] && !(context_[part] = ZSTD_createDCtx())) {
            return msg_out_of_memory;
        }
        if (!patch.whole()) {
            if (const char *problem = unpack_read(patch, b, k, part)) {
                return problem;
            }
            continue;
        }
        const unsigned char *src = patch.data() + stream_at_[k];
        // One frame that fills the stream exactly, no more and no less.
        if (ZSTD_findFrameCompressedSize(src, st.stored_length) != st.stored_length ||
            ZSTD_getFrameContentSize(src, st.stored_length) != st.raw) {
            return msg_compact_invalid;
        }
        std::size_t got = ZSTD_decompressDCtx(static_cast<ZSTD_DCtx *>(context_[part]), to, st.raw,
                                              src, st.stored_length);
        if (ZSTD_isError(got) || got != st.raw) {
            return msg_compact_invalid;
        }
    }
    return nullptr;
}

// Puts the block's five raw streams one after another in raw_, decompressing those that are
// compressed. Returns nullptr, msg_out_of_memory, or msg_compact_invalid for a stream that
// does not decompress to exactly its raw length.
const char *block_decoder::unpack_read(const input_bytes &patch, const block_info &b, unsigned k,
                                       unsigned part) {
    // The stored bytes are read this much at a time; the stream itself is the decompressor's
    // window, so that it takes no more room than this beside it.
    constexpr std::size_t room = std::size_t{256} << 10;
    if (!read_[part] && !(read_[part] = static_cast<unsigned char *>(std::malloc(room)))) {
        return msg_out_of_memory;
    }
    const stream_info &st = b.streams[k];
    auto *dctx = static_cast<ZSTD_DCtx *>(context_[part]);
    if (ZSTD_isError(ZSTD_DCtx_reset(dctx, ZSTD_reset_session_and_parameters)) ||
        ZSTD_isError(ZSTD_DCtx_setParameter(dctx, ZSTD_d_stableOutBuffer, 1)) ||
        ZSTD_isError(ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, ZSTD_WINDOWLOG_MAX))) {
        return msg_out_of_memory;
    }
    ZSTD_outBuffer out{const_cast<unsigned char *>(stream_[k]), st.raw, 0};
    std::size_t left = 1; // what the decompressor still expects of the frame; 0 once it ended
    for (std::uint64_t done = 0; done < st.stored_length;) {
        std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(room, st.stored_length - done));
        if (!patch.read(stream_at_[k] + done, n, read_[part])) {
            return msg_could_not_read;
        }
        // One frame that fills the stream exactly, no more and no less: its header names the
        // stream's length, and it ends with the last stored byte.
        if (done == 0 && ZSTD_getFrameContentSize(read_[part], n) != st.raw) {
            return msg_compact_invalid;
        }
        ZSTD_inBuffer in{read_[part], n, 0};
        while (in.pos < in.size) {
            if (left == 0) {
                return msg_compact_invalid;
            }
            const std::size_t in_was = in.pos, out_was = out.pos;
            left = ZSTD_decompressStream(dctx, &out, &in);
            if (ZSTD_isError(left) || (left != 0 && in.pos == in_was && out.pos == out_was)) {
                return msg_compact_invalid;
            }
        }
        done += n;
    }
    return left == 0 && out.pos == st.raw ? nullptr : msg_compact_invalid;
}

const char *block_decoder::unpack(const input_bytes &patch, const block_info &b) {
    if (const char *problem = begin(b)) {
        return problem;
    }
    for (unsigned part = 0; part < unpack_parts; ++part) {
        if (const char *problem = unpack_part(patch, b, part)) {
            return problem;
        }
    }
    return nullptr;
}

namespace {

// Reads a LEB128 number from [*p, end). False when it runs past end, takes more than ten
// bytes or does not fit 64 bits.
bool read_number(const unsigned char *&p, const unsigned char *end, std::uint64_t *value) {
    std::uint64_t v = 0;
    for (unsigned shift = 0; p < end && shift < 64; shift += 7) {
        unsigned char c = *p++;
        if (shift == 63 && (c & 0x7E)) {
            return false;
        }
        v |= std::uint64_t{c & 0x7Fu} << shift;
        if (!(c & 0x80)) {
            *value = v;
            return true;
        }
    }
    return false;
}

// Runs the operations of block b from c until the block's bytes up to `stop` are made or the
// operations end at op_end, checking each; emit(kind, before, n, c) is called for each
// operation that makes bytes, with the cursor before it and as it stands after it has been
// read (its lengths and distance taken, the stream of its bytes not yet moved). Returns
// nullptr, msg_compact_invalid, or msg_could_not_write when emit returned false.
template <class Emit>
const char *walk(block_cursor &c, const block_info &b, const unsigned char *const stream[],
                 std::uint64_t original_length, std::uint64_t stop, const unsigned char *op_end,
                 op_tally *counted, Emit emit) {
    const unsigned char *len_end = stream[lengths] + b.streams[lengths].raw;
    const unsigned char *off_end = stream[offsets] + b.streams[offsets].raw;
    const unsigned char *diff_end = stream[diffs] + b.streams[diffs].raw;
    const unsigned char *lit_end = stream[literals] + b.streams[literals].raw;
    while (c.op < op_end && c.made < stop) {
        const block_cursor before = c;
        unsigned byte = *c.op++;
        unsigned kind = byte >> 6;
        unsigned v = byte & 63;
        if (counted) {
            ++counted->count[kind];
        }
        if (kind == op_seek) {
            std::uint64_t z = 0;
            if (v != 0 || c.after_seek || !read_number(c.off, off_end, &z)) {
                return msg_compact_invalid;
            }
            std::int64_t delta = unzigzag(z);
            if (delta < 0 ? static_cast<std::uint64_t>(-(delta + 1)) >= c.pos
                          : static_cast<std::uint64_t>(delta) > original_length - c.pos) {
                return msg_compact_invalid;
            }
            c.pos += static_cast<std::uint64_t>(delta);
            c.after_seek = true;
            continue;
        }
        c.after_seek = false;
        const std::uint64_t left = b.output_length - c.made;
        std::uint64_t n = v + 1;
        if (v == short_lengths) {
            std::uint64_t more = 0;
            if (!read_number(c.len, len_end, &more) || more > left) {
                return msg_compact_invalid;
            }
            n = 64 + more;
        }
        if (n > left) {
            return msg_compact_invalid;
        }
        if (counted) {
            counted->bytes[kind] += n;
        }
        if (kind == op_add) {
            if (static_cast<std::uint64_t>(lit_end - c.lit) < n) {
                return msg_compact_invalid;
            }
            if (!emit(kind, before, n, c)) {
                return msg_could_not_write;
            }
            c.lit += n;
        } else {
            if (n > original_length - c.pos ||
                (kind == op_diff && static_cast<std::uint64_t>(diff_end - c.diff) < n)) {
                return msg_compact_invalid;
            }
            if (!emit(kind, before, n, c)) {
                return msg_could_not_write;
            }
            if (kind == op_diff) {
                c.diff += n;
            }
            c.pos += n;
        }
        c.made += n;
    }
    return nullptr;
}

// How many of the n bytes at p `holds` is true of. The sums are kept a byte wide over runs
// of at most 255 bytes, so that the loop runs on a vector's every byte.
template <class Holds>
std::uint64_t count_bytes(const unsigned char *p, std::size_t n, Holds holds) {
    std::uint64_t total = 0;
    while (n > 0) {
        std::size_t k = n < 255 ? n : 255;
        unsigned char c = 0;
        for (std::size_t i = 0; i < k; ++i) {
            c = static_cast<unsigned char>(c + (holds(p[i]) ? 1 : 0));
        }
        total += c;
        p += k;
        n -= k;
    }
    return total;
}

// Where the n-th LEB128 number of a stream that ends at stream_end ends, when `seen` of its
// numbers end before `at` and n is at least seen: every number ends with its first byte below
// 0x80. stream_end when fewer than n numbers end before it.
const unsigned char *after_numbers(const unsigned char *at, const unsigned char *stream_end,
                                   std::uint64_t seen, std::uint64_t n) {
    constexpr std::size_t run = 64;
    while (seen < n && static_cast<std::size_t>(stream_end - at) >= run) {
        std::uint64_t ends = count_bytes(at, run, [](unsigned char c) { return c < 0x80; });
        if (seen + ends >= n) {
            break;
        }
        seen += ends;
        at += run;
    }
    while (seen < n && at < stream_end) {
        seen += *at++ < 0x80;
    }
    return seen == n ? at : stream_end;
}

// Marks every piece that the operation making n bytes from `before` reaches into, the marks
// up to *set being set already.
inline void mark_through(std::vector<block_cursor> &marks, std::size_t *set, std::uint64_t piece,
                         const block_cursor &before, std::uint64_t n) {
    while (*set < marks.size() && *set * piece < before.made + n) {
        marks[(*set)++] = before;
    }
}

} // namespace

block_cursor block_decoder::first(const block_info &b, std::uint64_t original_length) const {
    block_cursor c;
    c.op = stream_[ops];
    c.len = stream_[lengths];
    c.off = stream_[offsets];
    c.diff = stream_[diffs];
    c.lit = stream_[literals];
    // Each block starts its alignment at its own place in the modified file, or at the
    // original's end when that is nearer.
    c.pos = b.output_at < original_length ? b.output_at : original_length;
    return c;
}

bool block_decoder::ends_well(const block_info &b, const block_cursor &c) const {
    // Every byte of the block made, every stream used up, no seek left hanging.
    return c.made == b.output_length && !c.after_seek &&
           c.op == stream_[ops] + b.streams[ops].raw &&
           c.len == stream_[lengths] + b.streams[lengths].raw &&
           c.off == stream_[offsets] + b.streams[offsets].raw &&
           c.diff == stream_[diffs] + b.streams[diffs].raw &&
           c.lit == stream_[literals] + b.streams[literals].raw;
}

const char *block_decoder::decode(const input_bytes &patch, const block_info &b,
                                  const unsigned char *original, std::uint64_t original_length,
                                  block_output *out, op_tally *tally) {
    if (const char *problem = unpack(patch, b)) {
        return problem;
    }
    block_cursor c = first(b, original_length);
    op_tally counted;
    const char *problem =
        walk(c, b, stream_, original_length, b.output_length, stream_[ops] + b.streams[ops].raw,
             &counted,
             [&](unsigned kind, const block_cursor &, std::uint64_t n, const block_cursor &at) {
                 return !out || (kind == op_add    ? out->put(at.lit, n)
                                 : kind == op_copy ? out->put(original + at.pos, n)
                                                   : out->put_sum(original + at.pos, at.diff, n));
             });
    if (problem) {
        return problem;
    }
    if (!ends_well(b, c)) {
        return msg_compact_invalid;
    }
    if (tally) {
        for (unsigned k = 0; k < 4; ++k) {
            tally->count[k] += counted.count[k];
        }
        for (unsigned k = 0; k < 3; ++k) {
            tally->bytes[k] += counted.bytes[k];
        }
    }
    return nullptr;
}

const char *block_decoder::mark(const block_info &b, std::uint64_t original_length,
                                std::uint64_t piece, std::vector<block_cursor> *marks,
                                const std::function<void(std::size_t)> &marked, unsigned most_parts,
                                std::uint64_t part_ops) {
    unsigned parts = 0;
    if (const char *problem =
            plan_check(b, original_length, piece, marks, most_parts, part_ops, &parts)) {
        return problem;
    }
    for (unsigned k = 0; k < parts; ++k) {
        if (const char *problem = check_part(b, k, k == 0 ? marked : nullptr)) {
            return problem;
        }
    }
    const char *problem = finish_check(b);
    if (!problem && marked && marks->size() > first_marks_) {
        marked(marks->size());
    }
    return problem;
}

const char *block_decoder::plan_check(const block_info &b, std::uint64_t original_length,
                                      std::uint64_t piece, std::vector<block_cursor> *marks,
                                      unsigned most_parts, std::uint64_t part_ops,
                                      unsigned *parts) {
    *parts = 0;
    marks->clear();
    const std::uint64_t count = b.streams[ops].raw;
    // A part's moves in the original are kept as signed numbers up to twice its length.
    constexpr std::uint64_t longest_split = std::uint64_t{1} << 61;
    std::uint64_t n = 1;
    if (most_parts > 1 && part_ops > 0 && original_length < longest_split) {
        n = std::min<std::uint64_t>(most_parts, count / part_ops);
        n = std::max<std::uint64_t>(n, 1);
    }
    try {
        marks->resize(static_cast<std::size_t>((b.output_length + piece - 1) / piece));
        if (parts_.size() < n) {
            parts_.resize(static_cast<std::size_t>(n));
        }
        for (std::uint64_t k = 1; k < n; ++k) {
            parts_[k].stops.resize(
                static_cast<std::size_t>((count * (k + 1) / n - count * k / n) / stop_every + 1));
        }
    } catch (const std::bad_alloc &) {
        return msg_out_of_memory;
    }
    marks_ = marks;
    piece_ = piece;
    original_length_ = original_length;
    part_count_ = static_cast<unsigned>(n);
    first_marks_ = 0;
    // Each operation is one byte: the parts split the ops stream evenly. The numbers of the
    // parts before a part are those of their seeks and of their operations whose length is
    // too long for the byte.
    const unsigned char *const op = stream_[ops];
    const unsigned char *const len_end = stream_[lengths] + b.streams[lengths].raw;
    const unsigned char *const off_end = stream_[offsets] + b.streams[offsets].raw;
    std::uint64_t long_lengths = 0, seeks = 0;
    const unsigned char *len = stream_[lengths], *off = stream_[offsets];
    std::uint64_t lengths_seen = 0, offsets_seen = 0;
    for (std::uint64_t k = 0; k < n; ++k) {
        check_part_state &p = parts_[k];
        const unsigned char *from = op + count * k / n;
        p.op_end = op + count * (k + 1) / n;
        len = after_numbers(len, len_end, lengths_seen, long_lengths);
        off = after_numbers(off, off_end, offsets_seen, seeks);
        lengths_seen = long_lengths;
        offsets_seen = seeks;
        p.start = relative_cursor{};
        p.start.op = from;
        p.start.len = len;
        p.start.off = off;
        p.start.after_seek = k > 0 && from[-1] >> 6 == op_seek;
        p.stop_count = 0;
        if (k + 1 == n) {
            break; // no part follows that would need its numbers counted
        }
        const auto n_ops = static_cast<std::size_t>(p.op_end - from);
        seeks += count_bytes(from, n_ops, [](unsigned char c) { return c >= op_seek << 6; });
        long_lengths += count_bytes(from, n_ops, [](unsigned char c) {
            return c < op_seek << 6 && (c & short_lengths) == short_lengths;
        });
    }
    *parts = part_count_;
    return nullptr;
}

const char *block_decoder::check_part(const block_info &b, unsigned part,
                                      const std::function<void(std::size_t)> &marked) {
    check_part_state &p = parts_[part];
    if (part > 0) {
        return check_relative(b, p);
    }
    // Part 0 starts where the block does: it is checked and marked as it stands.
    std::vector<block_cursor> &marks = *marks_;
    std::size_t set = 0;
    block_cursor c = first(b, original_length_);
    const char *problem =
        walk(c, b, stream_, original_length_, b.output_length, p.op_end, nullptr,
             [&](unsigned, const block_cursor &before, std::uint64_t n, const block_cursor &) {
                 std::size_t was = set;
                 mark_through(marks, &set, piece_, before, n);
                 if (marked && set != was) {
                     marked(set);
                 }
                 return true;
             });
    if (problem) {
        return problem;
    }
    // Operations left behind the block's last byte.
    if (c.op != p.op_end) {
        return msg_compact_invalid;
    }
    first_marks_ = set;
    first_end_ = c;
    return nullptr;
}

// Checks every operation of part p as walk() does, but from where the part starts rather than
// from where the block stands there, unknown until the parts before it are checked: what
// depends on that is kept as a sum (the bytes made, the differences and new bytes used) or
// as the lowest and the highest place reached in the original, and held against the limits
// when the parts are joined. Each sum is bounded by the whole of what it counts, and each
// move by the original's length, as a sound part's are.
const char *block_decoder::check_relative(const block_info &b, check_part_state &p) {
    const unsigned char *const len_end = stream_[lengths] + b.streams[lengths].raw;
    const unsigned char *const off_end = stream_[offsets] + b.streams[offsets].raw;
    const std::uint64_t output = b.output_length;
    const std::uint64_t diff_total = b.streams[diffs].raw;
    const std::uint64_t lit_total = b.streams[literals].raw;
    const auto limit = static_cast<std::int64_t>(original_length_);
    relative_cursor c = p.start;
    std::int64_t lowest = 0, highest = 0;
    std::size_t stops = 0;
    std::uint64_t until_stop = 0;
    while (c.op < p.op_end) {
        if (until_stop-- == 0) {
            p.stops[stops++] = c;
            until_stop = stop_every - 1;
        }
        unsigned byte = *c.op++;
        unsigned kind = byte >> 6;
        unsigned v = byte & 63;
        if (kind == op_seek) {
            std::uint64_t z = 0;
            if (v != 0 || c.after_seek || !read_number(c.off, off_end, &z)) {
                return msg_compact_invalid;
            }
            std::int64_t delta = unzigzag(z);
            if (delta < -limit || delta > limit) {
                return msg_compact_invalid;
            }
            c.pos += delta;
            if (c.pos < -limit || c.pos > limit) {
                return msg_compact_invalid;
            }
            lowest = std::min(lowest, c.pos);
            highest = std::max(highest, c.pos);
            c.after_seek = true;
            continue;
        }
        c.after_seek = false;
        std::uint64_t n = v + 1;
        if (v == short_lengths) {
            std::uint64_t more = 0;
            if (!read_number(c.len, len_end, &more) || more > output) {
                return msg_compact_invalid;
            }
            n = 64 + more;
        }
        c.made += n;
        if (c.made > output) {
            return msg_compact_invalid;
        }
        if (kind == op_add) {
            c.lit += n;
            if (c.lit > lit_total) {
                return msg_compact_invalid;
            }
            continue;
        }
        if (kind == op_diff) {
            c.diff += n;
            if (c.diff > diff_total) {
                return msg_compact_invalid;
            }
        }
        c.pos += static_cast<std::int64_t>(n);
        if (c.pos > limit) {
            return msg_compact_invalid;
        }
        highest = std::max(highest, c.pos);
    }
    p.end = c;
    p.lowest = lowest;
    p.highest = highest;
    p.stop_count = stops;
    return nullptr;
}

const char *block_decoder::finish_check(const block_info &b) {
    // Each part from the block's cursor behind the one before it: a part whose numbers do
    // not start where the part before it left them, or that reaches outside the original or
    // the streams from there, is one the whole walk would refuse too.
    block_cursor c = first_end_;
    for (unsigned k = 1; k < part_count_; ++k) {
        const check_part_state &p = parts_[k];
        const auto pos = static_cast<std::int64_t>(c.pos);
        if (c.len != p.start.len || c.off != p.start.off || c.after_seek != p.start.after_seek ||
            p.end.made > b.output_length - c.made || p.lowest < -pos ||
            p.highest > static_cast<std::int64_t>(original_length_) - pos ||
            p.end.diff >
                static_cast<std::uint64_t>(stream_[diffs] + b.streams[diffs].raw - c.diff) ||
            p.end.lit >
                static_cast<std::uint64_t>(stream_[literals] + b.streams[literals].raw - c.lit)) {
            return msg_compact_invalid;
        }
        parts_[k].base = c;
        c.op = p.end.op;
        c.len = p.end.len;
        c.off = p.end.off;
        c.diff += p.end.diff;
        c.lit += p.end.lit;
        c.pos = static_cast<std::uint64_t>(pos + p.end.pos);
        c.made += p.end.made;
        c.after_seek = p.end.after_seek;
    }
    if (!ends_well(b, c)) {
        return msg_compact_invalid;
    }
    // The marks behind part 0: each from the last stop at or before its byte.
    std::vector<block_cursor> &marks = *marks_;
    const unsigned char *const op_end = stream_[ops] + b.streams[ops].raw;
    std::size_t set = first_marks_;
    unsigned k = 1;
    block_cursor at = first_end_;
    while (set < marks.size()) {
        const std::uint64_t byte = set * piece_;
        while (k + 1 < part_count_ && parts_[k + 1].base.made <= byte) {
            ++k;
        }
        const check_part_state &p = parts_[k];
        auto behind = std::upper_bound(
            p.stops.begin(), p.stops.begin() + static_cast<std::ptrdiff_t>(p.stop_count), byte,
            [&](std::uint64_t v, const relative_cursor &s) { return v < p.base.made + s.made; });
        if (behind != p.stops.begin() && (behind - 1)->op > at.op) {
            const relative_cursor &s = *(behind - 1);
            at.op = s.op;
            at.len = s.len;
            at.off = s.off;
            at.diff = p.base.diff + s.diff;
            at.lit = p.base.lit + s.lit;
            at.pos = static_cast<std::uint64_t>(static_cast<std::int64_t>(p.base.pos) + s.pos);
            at.made = p.base.made + s.made;
            at.after_seek = s.after_seek;
        }
        std::size_t was = set;
        const char *problem =
            walk(at, b, stream_, original_length_, byte + 1, op_end, nullptr,
                 [&](unsigned, const block_cursor &before, std::uint64_t n, const block_cursor &) {
                     mark_through(marks, &set, piece_, before, n);
                     return true;
                 });
        // The operations were all checked above: a walk over them that fails or sets no mark
        // would be a fault of this code, and is refused rather than trusted.
        if (problem || set == was) {
            return msg_compact_invalid;
        }
    }
    return nullptr;
}

void block_decoder::render(const block_info &b, const block_cursor &mark, std::uint64_t from,
                           std::uint64_t to, std::uint64_t original_length, block_source &source,
                           unsigned char *out) const {
    block_cursor c = mark;
    walk(c, b, stream_, original_length, to, stream_[ops] + b.streams[ops].raw, nullptr,
         [&](unsigned kind, const block_cursor &before, std::uint64_t n, const block_cursor &at) {
             // The part of the operation's bytes within [from, to).
             std::uint64_t skip = before.made < from ? from - before.made : 0;
             std::uint64_t end = before.made + n < to ? n : to - before.made;
             if (skip >= end) {
                 return true;
             }
             unsigned char *into = out + (before.made + skip - from);
             std::uint64_t count = end - skip;
             if (kind == op_add) {
                 std::memcpy(into, at.lit + skip, count);
                 return true;
             }
             if (kind == op_copy) {
                 source.copy(at.pos + skip, count, into);
             } else {
                 source.add(at.pos + skip, count, at.diff + skip, into);
             }
             return true;
         });
}

} // namespace varn::compact

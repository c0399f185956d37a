#include "compact/decode.h"

#include "core/messages.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>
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
    std::memcpy(s->patch_sum, p + length - footer_bytes, sum_bytes);
    *first_block = header_length;
    return nullptr;
}

const char *read_block(const unsigned char *p, std::uint64_t length, std::uint64_t at,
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
        const unsigned char *e = p + at + k * stream_entry;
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
    std::free(raw_);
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

const char *block_decoder::unpack_part(const unsigned char *patch, const block_info &b,
                                       unsigned part) {
    // The ops, lengths and offsets (which the operations' check reads) come first, then the
    // differences and the new bytes, the longest streams, each alone.
    const unsigned first = part == 0 ? ops : part == 1 ? diffs : literals;
    const unsigned last = part == 0 ? offsets : first;
    for (unsigned k = first; k <= last; ++k) {
        const stream_info &st = b.streams[k];
        const unsigned char *src = patch + stream_at_[k];
        auto *to = const_cast<unsigned char *>(stream_[k]);
        if (st.coding == stored) {
            if (st.raw > 0) {
                std::memcpy(to, src, st.raw);
            }
            continue;
        }
        if (!context_[part] && !(context_[part] = ZSTD_createDCtx())) {
            return msg_out_of_memory;
        }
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
const char *block_decoder::unpack(const unsigned char *patch, const block_info &b) {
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
// operations end, checking each; emit(kind, before, n, c) is called for each operation that
// makes bytes, with the cursor before it and as it stands after it has been read (its
// lengths and distance taken, the stream of its bytes not yet moved). Returns nullptr,
// msg_compact_invalid, or msg_could_not_write when emit returned false.
template <class Emit>
const char *walk(block_cursor &c, const block_info &b, const unsigned char *const stream[],
                 std::uint64_t original_length, std::uint64_t stop, op_tally *counted, Emit emit) {
    const unsigned char *op_end = stream[ops] + b.streams[ops].raw;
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

const char *block_decoder::decode(const unsigned char *patch, const block_info &b,
                                  const unsigned char *original, std::uint64_t original_length,
                                  block_output *out, op_tally *tally) {
    if (const char *problem = unpack(patch, b)) {
        return problem;
    }
    block_cursor c = first(b, original_length);
    op_tally counted;
    const char *problem =
        walk(c, b, stream_, original_length, b.output_length, &counted,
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

const char *block_decoder::prepare(const unsigned char *patch, const block_info &b,
                                   std::uint64_t original_length, std::uint64_t piece,
                                   std::vector<block_cursor> *marks) {
    marks->clear();
    if (const char *problem = unpack(patch, b)) {
        return problem;
    }
    return mark(b, original_length, piece, marks);
}

const char *block_decoder::mark(const block_info &b, std::uint64_t original_length,
                                std::uint64_t piece, std::vector<block_cursor> *marks,
                                const std::function<void(std::size_t)> &marked) {
    marks->clear();
    try {
        marks->resize(static_cast<std::size_t>((b.output_length + piece - 1) / piece));
    } catch (const std::bad_alloc &) {
        return msg_out_of_memory;
    }
    std::size_t set = 0;
    block_cursor c = first(b, original_length);
    const char *problem =
        walk(c, b, stream_, original_length, b.output_length, nullptr,
             [&](unsigned, const block_cursor &before, std::uint64_t n, const block_cursor &) {
                 std::size_t was = set;
                 while (set * piece < before.made + n) {
                     (*marks)[set++] = before;
                 }
                 if (marked && set != was) {
                     marked(set);
                 }
                 return true;
             });
    if (problem) {
        return problem;
    }
    return ends_well(b, c) ? nullptr : msg_compact_invalid;
}

void block_decoder::render(const block_info &b, const block_cursor &mark, std::uint64_t from,
                           std::uint64_t to, std::uint64_t original_length, block_source &source,
                           unsigned char *out) const {
    block_cursor c = mark;
    walk(c, b, stream_, original_length, to, nullptr,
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

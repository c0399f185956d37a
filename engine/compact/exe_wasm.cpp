#include "compact/exe_wasm.h"

#include "compact/format.h"
#include "core/little_endian.h"
#include "core/tasks.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

namespace varn::compact {

namespace {

constexpr unsigned char code_section = 10;

// An unsigned LEB128 of at most 32 bits at d[*at, end): at most five bytes, the fifth
// holding only the top four bits. False when it is cut off or longer.
bool read_u32(const unsigned char *d, std::uint64_t end, std::uint64_t *at, std::uint32_t *v) {
    std::uint32_t value = 0;
    for (unsigned k = 0; k < 5; ++k) {
        if (*at >= end) {
            return false;
        }
        unsigned b = d[(*at)++];
        if (k == 4 && b > 0x0F) {
            return false;
        }
        value |= std::uint32_t{b & 0x7Fu} << (7 * k);
        if (!(b & 0x80)) {
            *v = value;
            return true;
        }
    }
    return false;
}

// Steps over a LEB128 of at most `most` bytes; false when it is cut off or longer.
bool skip_leb(const unsigned char *d, std::uint64_t end, std::uint64_t *at, unsigned most) {
    for (unsigned k = 0; k < most; ++k) {
        if (*at >= end) {
            return false;
        }
        if (!(d[(*at)++] & 0x80)) {
            return true;
        }
    }
    return false;
}

// A signed LEB128 of 64 bits: at most ten bytes, the tenth only the sign (0x00 or 0x7F).
bool skip_s64(const unsigned char *d, std::uint64_t end, std::uint64_t *at) {
    for (unsigned k = 0; k < 10; ++k) {
        if (*at >= end) {
            return false;
        }
        unsigned b = d[(*at)++];
        if (k == 9 && b != 0x00 && b != 0x7F) {
            return false;
        }
        if (!(b & 0x80)) {
            return true;
        }
    }
    return false;
}

bool skip_u32(const unsigned char *d, std::uint64_t end, std::uint64_t *at) {
    std::uint32_t v = 0;
    return read_u32(d, end, at, &v);
}

// A memory operand: its alignment, the memory's index where the alignment's bit 6 says the
// operand names one, and its offset.
bool skip_memarg(const unsigned char *d, std::uint64_t end, std::uint64_t *at) {
    std::uint32_t align = 0;
    return read_u32(d, end, at, &align) && (!(align & 0x40) || skip_u32(d, end, at)) &&
           skip_leb(d, end, at, 10);
}

bool skip_bytes(std::uint64_t end, std::uint64_t *at, std::uint64_t n) {
    if (end - *at < n) {
        return false;
    }
    *at += n;
    return true;
}

// The immediates of the bulk memory, table and saturating conversion instructions (0xFC).
bool skip_fc(const unsigned char *d, std::uint64_t end, std::uint64_t *at) {
    std::uint32_t op = 0;
    if (!read_u32(d, end, at, &op)) {
        return false;
    }
    if (op <= 7) {
        return true; // the saturating conversions
    }
    switch (op) {
    case 9:  // data.drop
    case 11: // memory.fill
    case 13: // elem.drop
    case 15: // table.grow
    case 16: // table.size
    case 17: // table.fill
        return skip_u32(d, end, at);
    case 8:  // memory.init
    case 10: // memory.copy
    case 12: // table.init
    case 14: // table.copy
        return skip_u32(d, end, at) && skip_u32(d, end, at);
    default:
        return false;
    }
}

// The immediates of the vector instructions (0xFD).
bool skip_fd(const unsigned char *d, std::uint64_t end, std::uint64_t *at) {
    std::uint32_t op = 0;
    if (!read_u32(d, end, at, &op)) {
        return false;
    }
    if (op <= 0x0B || op == 0x5C || op == 0x5D) {
        return skip_memarg(d, end, at); // loads and stores
    }
    if (op == 0x0C || op == 0x0D) {
        return skip_bytes(end, at, 16); // v128.const, i8x16.shuffle
    }
    if (op >= 0x15 && op <= 0x22) {
        return skip_bytes(end, at, 1); // a lane
    }
    if (op >= 0x54 && op <= 0x5B) {
        return skip_memarg(d, end, at) && skip_bytes(end, at, 1); // a lane of memory
    }
    return op <= 0x113; // the rest have no immediates
}

// A block's type: none (0x40), a value type (one byte with bit 6 set), or a type's index (a
// signed LEB128 of 33 bits that is not negative).
bool skip_block_type(const unsigned char *d, std::uint64_t end, std::uint64_t *at) {
    if (*at >= end) {
        return false;
    }
    unsigned b = d[*at];
    if (b == 0x40 || (b & 0xC0) == 0x40) {
        ++*at;
        return true;
    }
    return skip_leb(d, end, at, 5);
}

} // namespace

bool read_wasm(const unsigned char *d, std::uint64_t length, wasm_code *code) {
    static const unsigned char head[8] = {0x00, 'a', 's', 'm', 0x01, 0x00, 0x00, 0x00};
    *code = wasm_code{};
    if (length < sizeof head || std::memcmp(d, head, sizeof head) != 0) {
        return false;
    }
    std::uint64_t at = sizeof head;
    while (at < length) {
        unsigned id = d[at++];
        std::uint32_t size = 0;
        if (!read_u32(d, length, &at, &size) || size > length - at) {
            break; // a section that claims more than the file holds ends the module
        }
        std::uint64_t section_end = at + size;
        std::uint32_t count = 0;
        if (id == code_section) {
            if (read_u32(d, section_end, &at, &count) && count > 0 && at < section_end) {
                code->bodies = at;
                code->end = section_end;
                code->found = true;
            }
            break;
        }
        at = section_end;
    }
    return code->found;
}

bool wasm_body(const unsigned char *d, const wasm_code &code, std::uint64_t at,
               std::uint64_t *begin, std::uint64_t *end) {
    std::uint32_t size = 0;
    if (!read_u32(d, code.end, &at, &size) || size > code.end - at) {
        return false;
    }
    *begin = at;
    *end = at + size;
    return true;
}

std::uint64_t wasm_instructions(const unsigned char *d, std::uint64_t begin, std::uint64_t end) {
    std::uint64_t at = begin;
    std::uint32_t groups = 0;
    if (!read_u32(d, end, &at, &groups)) {
        return end;
    }
    for (std::uint32_t k = 0; k < groups; ++k) {
        // Each group is a count and a value type: at least two bytes, so a count that the
        // body cannot hold ends here.
        if (!skip_u32(d, end, &at) || !skip_bytes(end, &at, 1)) {
            return end;
        }
    }
    return at;
}

namespace {

// What follows each opcode: the immediates' kind, by opcode.
enum immediates : unsigned char {
    no_opcode,      // none this decoder knows: the decoding ends
    nothing,        // no immediates
    one_u32,        // an index, a label, a depth
    two_u32,        // call_indirect: a type and a table
    memory_operand, // loads and stores
    block_type,     // block, loop, if
    label_table,    // br_table
    typed_select,   // select with its types
    i32_immediate,  // a signed LEB128 of 32 bits
    i64_field,      // i64.const: a field
    call_field,     // call: a field
    four_bytes,     // f32.const
    eight_bytes,    // f64.const
    one_byte,       // ref.null's heap type
    prefix_fc,      // bulk memory, tables, saturating conversions
    prefix_fd,      // vectors
};

struct immediates_table {
    unsigned char kind[256] = {};
    constexpr immediates_table() {
        for (unsigned op = 0x45; op <= 0xC4; ++op) {
            kind[op] = nothing; // numeric instructions, sign extension
        }
        for (unsigned op = 0x28; op <= 0x3E; ++op) {
            kind[op] = memory_operand;
        }
        // unreachable, nop, else, end, return, drop, select, ref.is_null
        for (unsigned op : {0x00u, 0x01u, 0x05u, 0x0Bu, 0x0Fu, 0x1Au, 0x1Bu, 0xD1u}) {
            kind[op] = nothing;
        }
        // br, br_if, local.get, local.set, local.tee, global.get, global.set, table.get,
        // table.set, memory.size, memory.grow (a memory's index), ref.func
        for (unsigned op :
             {0x0Cu, 0x0Du, 0x20u, 0x21u, 0x22u, 0x23u, 0x24u, 0x25u, 0x26u, 0x3Fu, 0x40u, 0xD2u}) {
            kind[op] = one_u32;
        }
        kind[0x02] = kind[0x03] = kind[0x04] = block_type;
        kind[0x0E] = label_table;
        kind[0x10] = call_field;
        kind[0x11] = two_u32;
        kind[0x1C] = typed_select;
        kind[0x41] = i32_immediate;
        kind[0x42] = i64_field;
        kind[0x43] = four_bytes;
        kind[0x44] = eight_bytes;
        kind[0xD0] = one_byte;
        kind[0xFC] = prefix_fc;
        kind[0xFD] = prefix_fd;
    }
};
constexpr immediates_table immediates_of;

// skip_u32 for the common one-byte number first.
inline bool skip_index(const unsigned char *d, std::uint64_t end, std::uint64_t *at) {
    if (*at < end && d[*at] < 0x80) {
        ++*at;
        return true;
    }
    return skip_u32(d, end, at);
}

// The instructions a decoding meets most, at a table's cost, where the body holds at least
// short_reach bytes from the instruction's start: those without immediates, those whose
// immediates are numbers of one byte each (an index, a label, a block type, a constant, a
// memory operand of an alignment and an offset, call_indirect's two) or bytes of a fixed
// count, and those that end in a number of a few bytes. Any other takes the long way, which
// reads the same.
struct short_form {
    // The instruction's length in bytes when its numbers are of one byte each; 0 when the
    // opcode takes the long way.
    unsigned char length = 0;
    // For an instruction that ends in a number: the offset from the opcode that its last byte
    // may have at most for the long way to read it without a further check on that byte (a
    // longer one takes the long way); else 0.
    unsigned char last = 0;
    // The bits of its bytes, read as a little-endian word from the opcode on, that are clear
    // where its numbers are of one byte each: the continuation bit of each, and an
    // alignment's bit 6, which names a memory.
    std::uint64_t mask = 0;
    // Where it ends in a number: the bits of the word clear before that number (an
    // alignment's), and the continuation bits of the bytes that may be its last.
    std::uint64_t lead = 0;
    std::uint64_t ends = 0;
};

struct short_forms_table {
    short_form form[256] = {};
    constexpr short_forms_table() {
        constexpr std::uint64_t from_byte_1 = 0x8080808080808000u;
        for (unsigned op = 0; op < 256; ++op) {
            short_form f;
            switch (immediates_of.kind[op]) {
            case nothing:
                f.length = 1;
                break;
            case one_u32:
            case call_field:
                f.last = 4; // a fifth byte of 32 bits may hold only four of them
                break;
            case block_type:
            case i32_immediate:
                f.last = 5;
                break;
            case i64_field:
                f.last = 7; // as far as the word reaches
                break;
            case two_u32:
                f.mask = (std::uint64_t{0x80} << 8) | (std::uint64_t{0x80} << 16);
                f.length = 3;
                break;
            case memory_operand:
                f.mask = (std::uint64_t{0xC0} << 8) | (std::uint64_t{0x80} << 16);
                f.length = 3;
                f.last = 7; // an offset of up to six bytes after an alignment of one
                f.lead = std::uint64_t{0xC0} << 8;
                f.ends = from_byte_1 << 8;
                break;
            case four_bytes:
                f.length = 5;
                break;
            case eight_bytes:
                f.length = 9;
                break;
            case one_byte:
                f.length = 2;
                break;
            default:
                break;
            }
            if (f.last != 0 && f.length == 0) { // a single number
                f.mask = std::uint64_t{0x80} << 8;
                f.length = 2;
                f.ends = from_byte_1;
            }
            form[op] = f;
        }
    }
};
constexpr short_forms_table short_forms;

// The bytes from an instruction's start that its short form may read: the word of its
// mask, and its longest length.
constexpr std::uint64_t short_reach = 16;

// wasm_scan, with found(kind, at, length) called directly.
template <class Found>
std::uint64_t scan(const unsigned char *d, std::uint64_t end, std::uint64_t from, std::uint64_t to,
                   Found &found) {
    std::uint64_t at = from;
    const std::uint64_t stop = std::min(to, end);
    while (at < stop) {
        const unsigned op = d[at];
        if (end - at >= short_reach) {
            const short_form form = short_forms.form[op];
            // The commonest lengths are branched on rather than added: the processor then runs
            // on to the next instruction before the table's bytes are read.
            if (form.length == 1) {
                ++at;
                continue;
            }
            const std::uint64_t word = load64(d + at);
            const bool field = op == 0x42 || op == 0x10;
            if (form.length != 0 && (word & form.mask) == 0) {
                if (form.length == 2) {
                    if (field) {
                        found(op == 0x42 ? wasm_field::i64_const : wasm_field::call, at + 1, 1u);
                    }
                    at += 2;
                    continue;
                }
                if (form.length == 3) {
                    at += 3;
                    continue;
                }
                at += form.length;
                continue;
            }
            if (form.last != 0 && (word & form.lead) == 0) {
                // The number's last byte is the first without the continuation bit.
                const std::uint64_t ends = ~word & form.ends;
                const unsigned last = ends ? static_cast<unsigned>(std::countr_zero(ends)) / 8 : 8;
                if (last <= form.last) {
                    if (field) {
                        found(op == 0x42 ? wasm_field::i64_const : wasm_field::call, at + 1, last);
                    }
                    at += last + 1;
                    continue;
                }
            }
        }
        const unsigned kind = immediates_of.kind[op];
        ++at;
        bool ok = true;
        switch (kind) {
        case nothing:
            break;
        case one_u32:
            ok = skip_index(d, end, &at);
            break;
        case memory_operand:
            ok = skip_memarg(d, end, &at);
            break;
        case i64_field:
        case call_field: {
            std::uint64_t field = at;
            ok = kind == i64_field ? skip_s64(d, end, &at) : skip_u32(d, end, &at);
            if (ok) {
                found(kind == i64_field ? wasm_field::i64_const : wasm_field::call, field,
                      static_cast<unsigned>(at - field));
            }
            break;
        }
        case i32_immediate:
            ok = skip_leb(d, end, &at, 5);
            break;
        case block_type:
            ok = skip_block_type(d, end, &at);
            break;
        case two_u32:
            ok = skip_u32(d, end, &at) && skip_u32(d, end, &at);
            break;
        case label_table: {
            std::uint32_t n = 0;
            ok = read_u32(d, end, &at, &n);
            for (std::uint64_t k = 0; ok && k <= n; ++k) {
                ok = skip_index(d, end, &at);
            }
            break;
        }
        case typed_select: {
            std::uint32_t n = 0;
            ok = read_u32(d, end, &at, &n) && skip_bytes(end, &at, n);
            break;
        }
        case four_bytes:
            ok = skip_bytes(end, &at, 4);
            break;
        case eight_bytes:
            ok = skip_bytes(end, &at, 8);
            break;
        case one_byte:
            ok = skip_bytes(end, &at, 1);
            break;
        case prefix_fc:
            ok = skip_fc(d, end, &at);
            break;
        case prefix_fd:
            ok = skip_fd(d, end, &at);
            break;
        default:
            ok = false;
        }
        if (!ok) {
            return end;
        }
    }
    return at < end ? at : end;
}

} // namespace

std::uint64_t
wasm_scan(const unsigned char *d, std::uint64_t end, std::uint64_t from, std::uint64_t to,
          void (*found)(void *context, wasm_field kind, std::uint64_t at, unsigned length),
          void *context) {
    auto call = [&](wasm_field kind, std::uint64_t at, unsigned length) {
        found(context, kind, at, length);
    };
    return scan(d, end, from, to, call);
}

unsigned wasm_field_length(wasm_field kind, const unsigned char *d, std::uint64_t end,
                           std::uint64_t at) {
    std::uint64_t from = at;
    bool ok = kind == wasm_field::i64_const ? skip_s64(d, end, &at) : skip_u32(d, end, &at);
    return ok ? static_cast<unsigned>(at - from) : 0;
}

std::uint64_t wasm_value(wasm_field kind, const unsigned char *p, unsigned length) {
    std::uint64_t v = 0;
    unsigned shift = 0;
    for (unsigned k = 0; k < length; ++k, shift += 7) {
        v |= std::uint64_t{p[k] & 0x7Fu} << shift;
    }
    if (kind == wasm_field::i64_const && shift < 64 && (p[length - 1] & 0x40)) {
        v |= ~std::uint64_t{0} << shift;
    }
    return v;
}

bool wasm_put(wasm_field kind, std::uint64_t v, unsigned length, unsigned char *out) {
    unsigned char b[10];
    unsigned n = 0;
    if (kind == wasm_field::call) {
        if (v > UINT32_MAX) {
            return false;
        }
        do {
            b[n++] = static_cast<unsigned char>((v & 0x7F) | 0x80);
            v >>= 7;
        } while (v != 0);
    } else {
        auto s = static_cast<std::int64_t>(v);
        for (;;) {
            auto low = static_cast<unsigned char>(static_cast<std::uint64_t>(s) & 0x7F);
            s >>= 7; // arithmetic: the sign stays
            b[n++] = low | 0x80;
            if ((s == 0 && !(low & 0x40)) || (s == -1 && (low & 0x40))) {
                break;
            }
        }
    }
    if (n > length) {
        return false;
    }
    // The shortest coding, continued to `length` bytes with bytes that only repeat the sign
    // (for a `call`, zeros).
    unsigned char fill = kind == wasm_field::i64_const && (b[n - 1] & 0x40) ? 0x7F : 0x00;
    while (n < length) {
        b[n++] = fill | 0x80;
    }
    b[n - 1] &= 0x7F;
    std::memcpy(out, b, length);
    return true;
}

std::vector<unsigned char> encode_wasm_maps(const wasm_maps &maps) {
    std::vector<unsigned char> first = encode_address_map(maps.constants);
    std::vector<unsigned char> second = encode_address_map(maps.functions);
    std::vector<unsigned char> out;
    put_parameter_number(&out, first.size());
    out.insert(out.end(), first.begin(), first.end());
    out.insert(out.end(), second.begin(), second.end());
    return out;
}

bool decode_wasm_maps(const unsigned char *p, std::size_t n, wasm_maps *maps) {
    maps->constants.clear();
    maps->functions.clear();
    std::size_t at = 0;
    std::uint64_t first = 0;
    if (!get_parameter_number(p, n, &at, &first) || first > n - at) {
        return false;
    }
    const std::size_t k = at, m = static_cast<std::size_t>(first);
    return decode_address_map(p + k, m, &maps->constants) &&
           decode_address_map(p + k + m, n - k - m, &maps->functions);
}

void wasm_rewriter::prepare(const unsigned char *original, std::uint64_t length,
                            const wasm_maps &maps) {
    original_ = original;
    maps_ = &maps;
    active_ =
        (!maps.constants.empty() || !maps.functions.empty()) && read_wasm(original, length, &code_);
    if (!active_) {
        return;
    }
    grid_ = code_.bodies / chunk * chunk;
    const std::size_t chunks =
        static_cast<std::size_t>((code_.end - grid_ + longest + chunk - 1) / chunk);
    body_.assign(chunks, code_.end);
    mark_ = std::make_unique<std::atomic<std::uint64_t>[]>(chunks);
    std::size_t c = 0;
    for (std::uint64_t at = code_.bodies, begin = 0, end = 0;
         at < code_.end && wasm_body(original, code_, at, &begin, &end); at = end) {
        for (; c < chunks && point(c) < end; ++c) {
            body_[c] = at;
        }
    }
}

std::uint64_t wasm_rewriter::mapped(wasm_field kind, std::uint64_t v) const {
    return map_address(kind == wasm_field::i64_const ? maps_->constants : maps_->functions, v);
}

void wasm_rewriter::release() {
    std::vector<std::uint64_t>().swap(body_);
    mark_.reset();
    active_ = false;
}

bool wasm_rewriter::decode_ahead() {
    return false;
}

bool wasm_rewriter::touches(std::uint64_t from, std::uint64_t to) const {
    return active_ && from < code_.end && to > code_.bodies;
}

void wasm_rewriter::rewrite(std::uint64_t from, std::uint64_t to, unsigned char *out) {
    rewrite(from, to, out, nullptr);
}

void wasm_rewriter::rewrite(std::uint64_t from, std::uint64_t to, unsigned char *out,
                            std::uint64_t *changed) {
    if (to > from) {
        std::memcpy(out, original_ + from, to - from);
    }
    if (!touches(from, to) || to <= from) {
        return;
    }
    // An instruction that holds a field reaching into the range starts at or after p.
    const std::uint64_t p = from > code_.bodies + longest ? from - longest : code_.bodies;
    const std::size_t c = chunk_at(p);
    std::uint64_t count = 0;
    auto field = [&](wasm_field kind, std::uint64_t at, unsigned length) {
        if (at + length <= from) {
            return;
        }
        std::uint64_t v = wasm_value(kind, original_ + at, length);
        std::uint64_t m = mapped(kind, v);
        unsigned char b[10];
        if (m == v || !wasm_put(kind, m, length, b)) {
            return;
        }
        for (unsigned i = 0; i < length; ++i) {
            if (at + i >= from && at + i < to) {
                out[at + i - from] = b[i];
            }
        }
        count += at >= from ? 1 : 0;
    };
    auto skip_fields = [](wasm_field, std::uint64_t, unsigned) {};
    for (std::uint64_t at = body_[c], begin = 0, end = 0;
         at < to && at < code_.end && wasm_body(original_, code_, at, &begin, &end); at = end) {
        if (end <= p) {
            continue;
        }
        // Within the body, from the last instruction at or before the chunk's point that is
        // known (the body's first where none is), to the range's end; the marks of the points
        // passed on the way are left for later ranges.
        std::size_t k = at == body_[c] ? c : chunk_at(at);
        std::uint64_t pos = 0;
        for (;; --k) {
            if (chunk_at(at) >= k) {
                pos = wasm_instructions(original_, begin, end);
                k = chunk_at(at);
                break;
            }
            if ((pos = mark_[k].load(std::memory_order_relaxed)) != 0) {
                break;
            }
        }
        const std::uint64_t stop = std::min(to, end);
        for (++k; k < body_.size() && point(k) < stop && pos < stop; ++k) {
            // Fields before p cannot reach the range; they are passed without being looked at.
            pos = point(k) > p ? scan(original_, end, pos, point(k), field)
                               : scan(original_, end, pos, point(k), skip_fields);
            mark_[k].store(pos, std::memory_order_relaxed);
        }
        scan(original_, end, pos, stop, field);
    }
    if (changed) {
        *changed += count;
    }
}

std::uint64_t rewrite_wasm(const unsigned char *original, std::uint64_t length,
                           const wasm_maps &maps, unsigned char *copy, unsigned threads) {
    wasm_rewriter rewriter;
    rewriter.prepare(original, length, maps);
    wasm_code code;
    if (!read_wasm(original, length, &code)) {
        return 0;
    }
    // A piece of the code a task; the pieces start at chunks' starts, where the rewriter's
    // decoding is shortest.
    constexpr std::uint64_t piece = std::uint64_t{256} << 10;
    const std::uint64_t grid = code.bodies / piece * piece;
    const std::uint64_t n = code.end - grid;
    std::atomic<std::uint64_t> changed{0};
    run_tasks((n + piece - 1) / piece, threads, nullptr, [&](std::size_t k, unsigned) {
        std::uint64_t from = std::max(code.bodies, grid + k * piece);
        std::uint64_t to = grid + std::min(n, (k + 1) * piece);
        std::uint64_t count = 0;
        rewriter.rewrite(from, to, copy + from, &count);
        changed += count;
        return true;
    });
    return changed.load();
}

} // namespace varn::compact

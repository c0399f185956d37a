#include "compact/exe_wasm.h"

#include "compact/format.h"
#include "core/tasks.h"

#include <algorithm>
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

// A number of the patch's parameters: LEB128 of at most ten bytes that fits 64 bits.
bool read_number(const unsigned char *p, std::uint64_t n, std::uint64_t *at, std::uint64_t *v) {
    std::uint64_t value = 0;
    for (unsigned k = 0; k < 10; ++k) {
        if (*at >= n) {
            return false;
        }
        unsigned b = p[(*at)++];
        if (k == 9 && b > 1) {
            return false;
        }
        value |= std::uint64_t{b & 0x7Fu} << (7 * k);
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

std::uint64_t
wasm_scan(const unsigned char *d, std::uint64_t end, std::uint64_t from, std::uint64_t to,
          void (*found)(void *context, wasm_field kind, std::uint64_t at, unsigned length),
          void *context) {
    std::uint64_t at = from;
    while (at < to && at < end) {
        unsigned op = d[at++];
        bool ok = true;
        if (op == 0x42 || op == 0x10) {
            std::uint64_t field = at;
            ok = op == 0x42 ? skip_s64(d, end, &at) : skip_u32(d, end, &at);
            if (ok) {
                found(context, op == 0x42 ? wasm_field::i64_const : wasm_field::call, field,
                      static_cast<unsigned>(at - field));
            }
        } else if (op >= 0x45 && op <= 0xC4) {
            // numeric instructions, sign extension: no immediates
        } else if (op >= 0x28 && op <= 0x3E) {
            ok = skip_memarg(d, end, &at);
        } else {
            switch (op) {
            case 0x00: // unreachable
            case 0x01: // nop
            case 0x05: // else
            case 0x0B: // end
            case 0x0F: // return
            case 0x1A: // drop
            case 0x1B: // select
            case 0xD1: // ref.is_null
                break;
            case 0x02: // block
            case 0x03: // loop
            case 0x04: // if
                ok = skip_block_type(d, end, &at);
                break;
            case 0x0C: // br
            case 0x0D: // br_if
            case 0x20: // local.get
            case 0x21: // local.set
            case 0x22: // local.tee
            case 0x23: // global.get
            case 0x24: // global.set
            case 0x25: // table.get
            case 0x26: // table.set
            case 0x3F: // memory.size
            case 0x40: // memory.grow
            case 0xD2: // ref.func
                ok = skip_u32(d, end, &at);
                break;
            case 0x0E: { // br_table: the labels, then the default
                std::uint32_t n = 0;
                ok = read_u32(d, end, &at, &n);
                for (std::uint64_t k = 0; ok && k <= n; ++k) {
                    ok = skip_u32(d, end, &at);
                }
                break;
            }
            case 0x11: // call_indirect: the type, the table
                ok = skip_u32(d, end, &at) && skip_u32(d, end, &at);
                break;
            case 0x1C: { // select with its types
                std::uint32_t n = 0;
                ok = read_u32(d, end, &at, &n) && skip_bytes(end, &at, n);
                break;
            }
            case 0x41: // i32.const
                ok = skip_leb(d, end, &at, 5);
                break;
            case 0x43: // f32.const
                ok = skip_bytes(end, &at, 4);
                break;
            case 0x44: // f64.const
                ok = skip_bytes(end, &at, 8);
                break;
            case 0xD0: // ref.null: a heap type
                ok = skip_bytes(end, &at, 1);
                break;
            case 0xFC:
                ok = skip_fc(d, end, &at);
                break;
            case 0xFD:
                ok = skip_fd(d, end, &at);
                break;
            default:
                ok = false;
            }
        }
        if (!ok) {
            return end;
        }
    }
    return at < end ? at : end;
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
    for (std::uint64_t v = first.size();; v >>= 7) {
        out.push_back(static_cast<unsigned char>(v >= 0x80 ? (v & 0x7F) | 0x80 : v));
        if (v < 0x80) {
            break;
        }
    }
    out.insert(out.end(), first.begin(), first.end());
    out.insert(out.end(), second.begin(), second.end());
    return out;
}

bool decode_wasm_maps(const unsigned char *p, std::size_t n, wasm_maps *maps) {
    maps->constants.clear();
    maps->functions.clear();
    std::uint64_t at = 0, first = 0;
    if (!read_number(p, n, &at, &first) || first > n - at) {
        return false;
    }
    const auto k = static_cast<std::size_t>(at), m = static_cast<std::size_t>(first);
    return decode_address_map(p + k, m, &maps->constants) &&
           decode_address_map(p + k + m, n - k - m, &maps->functions);
}

void wasm_rewriter::prepare(const unsigned char *original, std::uint64_t length,
                            const wasm_maps &maps) {
    original_ = original;
    length_ = length;
    maps_ = &maps;
    active_ =
        (!maps.constants.empty() || !maps.functions.empty()) && read_wasm(original, length, &code_);
    if (!active_) {
        return;
    }
    // A range that starts at chunk c's start meets, from the chunk's point on, the
    // instruction that holds a field reaching into it.
    auto point = [&](std::size_t c) {
        return c == 0 ? code_.bodies : code_.bodies + c * chunk - longest;
    };
    const std::size_t chunks =
        static_cast<std::size_t>((code_.end - code_.bodies + longest + chunk - 1) / chunk);
    body_.assign(chunks, code_.end);
    mark_.assign(chunks, code_.end);
    state_ = std::make_unique<std::atomic<unsigned char>[]>(chunks);
    std::size_t c = 0;
    for (std::uint64_t at = code_.bodies, begin = 0, end = 0;
         at < code_.end && wasm_body(original, code_, at, &begin, &end); at = end) {
        bool spans = false;
        for (; c < chunks && point(c) < end; ++c) {
            body_[c] = at;
            spans = spans || point(c) > at;
        }
        if (spans) {
            spanning_.push_back(chunk_at(at));
        }
    }
}

std::uint64_t wasm_rewriter::mapped(wasm_field kind, std::uint64_t v) const {
    return map_address(kind == wasm_field::i64_const ? maps_->constants : maps_->functions, v);
}

void wasm_rewriter::find_marks(std::size_t c) {
    unsigned char state = marks_unfound;
    if (!state_[c].compare_exchange_strong(state, marks_finding)) {
        if (state == marks_finding) {
            std::unique_lock<std::mutex> lock(lock_);
            found_.wait(lock, [&] { return state_[c].load() == marks_found; });
        }
        return;
    }
    std::uint64_t at = body_[c + 1], begin = 0, end = 0;
    if (wasm_body(original_, code_, at, &begin, &end)) {
        std::uint64_t pos = wasm_instructions(original_, begin, end);
        for (std::size_t k = c + 1; k < body_.size() && body_[k] == at; ++k) {
            pos = wasm_scan(
                original_, end, pos, code_.bodies + k * chunk - longest,
                [](void *, wasm_field, std::uint64_t, unsigned) {}, nullptr);
            mark_[k] = pos;
        }
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        state_[c].store(marks_found);
    }
    found_.notify_all();
}

bool wasm_rewriter::decode_ahead() {
    for (;;) {
        std::size_t k = next_.fetch_add(1, std::memory_order_relaxed);
        if (!active_ || k >= spanning_.size()) {
            return false;
        }
        if (state_[spanning_[k]].load() == marks_unfound) {
            find_marks(spanning_[k]);
            return true;
        }
    }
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
    const auto c = static_cast<std::size_t>((p - code_.bodies + longest) / chunk);
    std::uint64_t count = 0;
    for (std::uint64_t at = body_[c], begin = 0, end = 0;
         at < to && at < code_.end && wasm_body(original_, code_, at, &begin, &end); at = end) {
        if (end <= p) {
            continue;
        }
        std::uint64_t pos = 0;
        if (at == body_[c] && c > 0 && chunk_at(at) < c) {
            find_marks(chunk_at(at));
            pos = mark_[c];
        } else {
            pos = wasm_instructions(original_, begin, end);
        }
        wasm_fields(original_, end, pos, std::min(to, end),
                    [&](wasm_field kind, std::uint64_t field, unsigned length) {
                        if (field + length <= from) {
                            return;
                        }
                        std::uint64_t v = wasm_value(kind, original_ + field, length);
                        std::uint64_t m = mapped(kind, v);
                        unsigned char b[10];
                        if (m == v || !wasm_put(kind, m, length, b)) {
                            return;
                        }
                        for (unsigned i = 0; i < length; ++i) {
                            if (field + i >= from && field + i < to) {
                                out[field + i - from] = b[i];
                            }
                        }
                        count += field >= from ? 1 : 0;
                    });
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
    const std::uint64_t n = code.end - code.bodies;
    std::atomic<std::uint64_t> changed{0};
    run_tasks((n + piece - 1) / piece, threads, nullptr, [&](std::size_t k, unsigned) {
        std::uint64_t from = code.bodies + k * piece;
        std::uint64_t to = code.bodies + std::min(n, (k + 1) * piece);
        std::uint64_t count = 0;
        rewriter.rewrite(from, to, copy + from, &count);
        changed += count;
        return true;
    });
    return changed.load();
}

} // namespace varn::compact

// The transform of a WebAssembly original: a copy of it in which the value of each
// `i64.const` of its functions' code is sent where one address map says, and the function
// index of each `call` where a second one says, each written only where it takes as many
// LEB128 bytes as the original's did. A toolchain that keeps addresses of linear memory and
// numbers made of function indices in 64-bit constants moves most of them together when a
// function or a datum is added: against the copy, they cost nothing.
//
// The decoder is our own. It reads the module's header and sections, and each function body
// of the code section on its own: its locals, then instructions of the core set with the
// sign-extension, saturating conversion and bulk memory ones (0xFC), reference types and
// SIMD (0xFD), of which it knows only the immediates. What it finds is part of the compact
// format (the patch's writer and its reader find the same fields in the same original).
//
// It trusts nothing: a section that claims more bytes than the file has ends the module
// there, a body that claims more than its section has ends the code there, and within a
// body an instruction cut off or a byte that is no opcode it knows ends that body's
// decoding. Nothing is read outside the file.
#pragma once

#include "compact/exe_transform.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace varn::compact {

// The fields the transform rewrites.
enum class wasm_field { i64_const, call };

// The code section's payload: its bodies, each a size (u32 LEB128) and that many bytes,
// follow one another from `bodies` to `end` (the last one that fits).
struct wasm_code {
    std::uint64_t bodies = 0;
    std::uint64_t end = 0;
    bool found = false;
};

// Reads the `length` bytes at d as a module of version 1 and finds its code section (the
// first). False when it is no module or has no code.
bool read_wasm(const unsigned char *d, std::uint64_t length, wasm_code *code);

// The body whose size field starts at `at` (within code.end): where its bytes start and end.
// False when its size does not read or it reaches past code.end.
bool wasm_body(const unsigned char *d, const wasm_code &code, std::uint64_t at,
               std::uint64_t *begin, std::uint64_t *end);

// Where the instructions of the body [begin, end) start, past its locals; `end` when the
// locals do not read.
std::uint64_t wasm_instructions(const unsigned char *d, std::uint64_t begin, std::uint64_t end);

// Decodes the instructions of a body from offset `from` (where one starts) for as long as one
// starts before `to`, each within `end` (the body's end), and calls found(context, kind, at,
// length) for each field: the offset of its LEB128 and its bytes. Returns where the next
// instruction would start; `end` once the decoding is over (an instruction cut off, an
// opcode it does not know, or the body's end).
std::uint64_t
wasm_scan(const unsigned char *d, std::uint64_t end, std::uint64_t from, std::uint64_t to,
          void (*found)(void *context, wasm_field kind, std::uint64_t at, unsigned length),
          void *context);

// wasm_scan with found(kind, at, length).
template <class Found>
std::uint64_t wasm_fields(const unsigned char *d, std::uint64_t end, std::uint64_t from,
                          std::uint64_t to, Found found) {
    return wasm_scan(
        d, end, from, to,
        [](void *context, wasm_field kind, std::uint64_t at, unsigned length) {
            (*static_cast<Found *>(context))(kind, at, length);
        },
        &found);
}

// The length of a field of `kind` at d[at, end) as wasm_scan reads one; 0 when there is none.
unsigned wasm_field_length(wasm_field kind, const unsigned char *d, std::uint64_t end,
                           std::uint64_t at);

// The value of a field: an `i64.const`'s signed LEB128, a `call`'s unsigned one, as
// wasm_scan has read them.
std::uint64_t wasm_value(wasm_field kind, const unsigned char *p, unsigned length);
// Writes v as the field's LEB128 in exactly `length` bytes (the shortest coding, its last
// byte continued with bytes that change nothing); false, writing nothing, when it needs more,
// or for a `call` when v is no function index.
bool wasm_put(wasm_field kind, std::uint64_t v, unsigned length, unsigned char *out);

// The two maps of the transform: of the `i64.const` values and of the `call` indices.
struct wasm_maps {
    address_map constants;
    address_map functions;
};

// The maps as the patch records them: the byte length of the first map's coding (a number),
// then both maps coded as encode_address_map codes one.
std::vector<unsigned char> encode_wasm_maps(const wasm_maps &maps);
// False when the bytes are not two maps so coded.
bool decode_wasm_maps(const unsigned char *p, std::size_t n, wasm_maps *maps);

// Writes into copy (the original's `length` bytes, copied) each field of the original's code
// sent where its map says, as wasm_rewriter makes it, on up to `threads` threads. Returns the
// number of fields whose value changed; 0 where the original is no module with code.
std::uint64_t rewrite_wasm(const unsigned char *original, std::uint64_t length,
                           const wasm_maps &maps, unsigned char *copy, unsigned threads = 1);

// The copy of a module, made a range at a time, as reference_rewriter makes the copy of an
// ELF file: rewrite() makes any range of it on its own, on several threads at once, with
// memory of a few bytes per kilobyte of code. The bodies decode independently; within one
// that spans several 4 KiB chunks of the file, a range is decoded from a mark, the first
// instruction at or after a chunk's point, that an earlier decoding of the body left (from
// the body's start where none did), and leaves the marks of the points it passes. The ranges
// a reader asks for mostly follow one another, so a body is decoded about once.
class wasm_rewriter : public source_rewriter {
  public:
    static constexpr std::uint64_t chunk = std::uint64_t{4} << 10;

    wasm_rewriter() = default;

    // Takes the original's `length` bytes and the maps, which must outlive the rewriter, and
    // walks the code section's bodies. May throw std::bad_alloc.
    void prepare(const unsigned char *original, std::uint64_t length, const wasm_maps &maps);
    // There is nothing to do ahead: the ranges leave their marks as they are made.
    bool decode_ahead() override;
    bool touches(std::uint64_t from, std::uint64_t to) const override;
    void rewrite(std::uint64_t from, std::uint64_t to, unsigned char *out) override;
    void release() override;
    bool out_of_memory() const override { return false; }

    // Writes [from, to) of the copy to out, and adds to *changed the fields whose value it
    // changed that start in the range.
    void rewrite(std::uint64_t from, std::uint64_t to, unsigned char *out, std::uint64_t *changed);

  private:
    // The most bytes of an instruction that holds a field: an opcode and a ten-byte LEB128.
    static constexpr std::uint64_t longest = 11;
    // The chunks are the file's, from the one that holds the bodies' start. A chunk's point
    // is where its decoding starts looking, `longest` bytes before its start, so that a
    // range that starts there meets the instruction that holds a field reaching into it; no
    // point lies before the bodies' start.
    std::uint64_t point(std::size_t c) const {
        std::uint64_t at = grid_ + c * chunk;
        return at < code_.bodies + longest ? code_.bodies : at - longest;
    }
    // The last chunk whose point is at or before `at` (at least the bodies' start).
    std::size_t chunk_at(std::uint64_t at) const {
        return static_cast<std::size_t>((at - grid_ + longest) / chunk);
    }
    // The field's value sent where its map says.
    std::uint64_t mapped(wasm_field kind, std::uint64_t v) const;

    const unsigned char *original_ = nullptr;
    const wasm_maps *maps_ = nullptr;
    wasm_code code_;
    std::uint64_t grid_ = 0; // the start of the chunk that holds the bodies' start
    bool active_ = false;
    // By chunk: where the body that holds the chunk's point starts (its size field; the
    // code's end when none does).
    std::vector<std::uint64_t> body_;
    // By chunk, for a point within a body past its start: the body's first instruction at or
    // after the point (its end when its decoding is over before), once a decoding has passed
    // it; 0 until then. Every decoding that passes it finds the same, so it is written
    // without a lock.
    std::unique_ptr<std::atomic<std::uint64_t>[]> mark_;
};

} // namespace varn::compact

// The transform of an executable original: a copy of it in which each reference of its code
// (exe_x86.h), each address held in its data and each distance of its unwinding tables is
// rewritten to the value it would hold if the original's addresses had moved as an address
// map says. The blocks of a patch that names the transform are made against
// that copy: a call whose target moved as its site did then costs nothing.
//
// The map is all the patch records of it; the reader makes the same copy from the original
// and the map, since both find the same references (same decoder, same sections).
#pragma once

#include "compact/exe_elf.h"
#include "core/little_endian.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace varn::compact {

// From the original's address `from` on, up to the next anchor's, an address a is at
// a + delta in the modified file. Below the first anchor addresses stay where they are.
struct address_anchor {
    std::uint64_t from = 0;
    std::int64_t delta = 0;
};
// Sorted by `from`, no two at the same address.
using address_map = std::vector<address_anchor>;

// Where the map sends address a (modulo 2^64).
std::uint64_t map_address(const address_map &map, std::uint64_t a);

// A number of a transform's parameters: LEB128 of at most ten bytes that fits 64 bits.
void put_parameter_number(std::vector<unsigned char> *out, std::uint64_t v);
// Reads one from p[*at, n) and moves *at behind it; false when it is cut off or too long.
bool get_parameter_number(const unsigned char *p, std::size_t n, std::size_t *at, std::uint64_t *v);

// The map as the patch records it (see docs/compact-format.md): for each anchor the distance
// from the one before (from address 0 for the first; at least 1 after it) and the change of
// its delta from the one before (from 0), as numbers, the second zigzag-coded.
std::vector<unsigned char> encode_address_map(const address_map &map);
// Reads a recorded map back; false when the bytes are not one (a number cut off or too long,
// two anchors at one address, an anchor past 2^64 - 1).
bool decode_address_map(const unsigned char *p, std::size_t n, address_map *map);

// Writes into copy (the original's `length` bytes, copied) each reference of the original's
// code rewritten to the distance between where the map sends its target and its instruction's
// end, where that fits the field; then each address of its data (data_addresses) sent where
// the map sends it, and each distance of its unwinding tables (unwind_fields) made the one
// between where the map sends its two ends. The original is an ELF file of x86-64; any other
// file is left as it is. Returns the number of fields whose value changed. The code is decoded on
// up to `threads` threads; the copy is the same whatever their number.
std::uint64_t rewrite_references(const unsigned char *original, std::uint64_t length,
                                 const address_map &map, unsigned char *copy, unsigned threads = 1);

// Where the decoding of the n bytes of code at `code` from their start (x86_references) enters
// each piece of `piece` bytes, for decoding them on up to `threads` threads: piece k is
// decoded from starts[k] for as long as an instruction starts before the piece's end (the
// last piece's end is n). One piece, from 0, where `threads` is 1; none where n is 0 and
// `threads` is more. The same whatever `threads` is, where it is more than 1.
std::vector<std::size_t> x86_piece_starts(const unsigned char *code, std::size_t n,
                                          std::size_t piece, unsigned threads);

// A transform's copy of the original, made a range at a time for a reader: which of its
// makers a patch needs follows from the transform it names.
class source_rewriter {
  public:
    virtual ~source_rewriter() = default;
    // Does some of the work ahead of the ranges that will be asked for; false when none is
    // left. Threads with nothing else to do may call it.
    virtual bool decode_ahead() = 0;
    // Whether the copy may differ from the original somewhere in [from, to).
    virtual bool touches(std::uint64_t from, std::uint64_t to) const = 0;
    // Writes the copy's bytes [from, to) (within the original's length) to out. May be
    // called on several threads at once.
    virtual void rewrite(std::uint64_t from, std::uint64_t to, unsigned char *out) = 0;
    // Gives back what the work found, once no range is asked for any more: rewrite() and
    // decode_ahead() may not be called after it.
    virtual void release() = 0;
    // Whether memory ran out while the copy was made: the bytes made may then be wrong.
    virtual bool out_of_memory() const = 0;
};

// The copy rewrite_references makes, made a range at a time: rewrite() makes the copy's bytes
// of any range on its own, reading the original only around that range, so that a reader
// can make just the parts it reads, on several threads at once, with memory that grows with
// the copy only by the changed fields it keeps (at most `keep` bytes of them). The bytes
// are those of rewrite_references, whatever the ranges asked for, their order and the number
// of threads.
//
// The code is decoded from each section's start, as rewrite_references decodes it: a piece
// at a time in the file's order, side by side on the threads that ask. Each piece is decoded
// once, from its own start, and the fields found to change are kept with their new values;
// following the decoding from the section's start through the pieces says where it meets
// each piece's own, from where those fields are its. A range is made once the pieces up to
// its end are known, and its caller decodes pieces while it waits. Once `keep` bytes are
// kept, the pieces after are decoded again wherever they are needed.
class reference_rewriter : public source_rewriter {
  public:
    // A range that starts at a multiple of this is decoded from a little before it; one that
    // starts elsewhere from up to a chunk before it.
    static constexpr std::uint64_t chunk = std::uint64_t{4} << 10;
    // The bytes of the code's changed fields kept at most unless told: those of some 150 MB
    // of code.
    static constexpr std::uint64_t most_kept = std::uint64_t{32} << 20;

    reference_rewriter() = default;
    reference_rewriter(const reference_rewriter &) = delete;
    reference_rewriter &operator=(const reference_rewriter &) = delete;

    // Takes the original's `length` bytes and the map, which must outlive the rewriter, and
    // reads the original's sections. done(from, to), when given, is called as the decoding
    // passes the original's bytes [from, to), whose pages may then go back; it may be called
    // on any thread that calls decode_ahead or rewrite, one call at a time. At most `keep`
    // bytes of changed fields are kept. May throw std::bad_alloc.
    void prepare(const unsigned char *original, std::uint64_t length, const address_map &map,
                 std::function<void(std::uint64_t, std::uint64_t)> done = {},
                 std::uint64_t keep = most_kept);
    // Decodes the next piece of the code that no thread has taken; false when none is left.
    // Threads with nothing else to do may call it ahead of the ranges that will be asked for.
    bool decode_ahead() override;
    bool touches(std::uint64_t from, std::uint64_t to) const override;
    void rewrite(std::uint64_t from, std::uint64_t to, unsigned char *out) override;
    void release() override;
    // Whether the memory to find a field ran out: the bytes made may then be wrong.
    bool out_of_memory() const override { return out_of_memory_.load(); }

  private:
    // A decoding that starts this far before a field's first byte also meets the instruction
    // that holds it (an instruction is at most 15 bytes, and so is the step from a mark to
    // the first instruction that starts at or behind it).
    static constexpr std::uint64_t margin = 32;
    // The marks of a section of code lie `lead` bytes before the original's multiples of
    // chunk, so that a chunk is decoded from just before its start.
    static constexpr std::uint64_t lead = 64;
    // The pages behind the decoding go back this many bytes at a time.
    static constexpr std::uint64_t done_every = std::uint64_t{16} << 20;
    // Offsets in a section of code: its marks are 0, then phase + (i - 1) * chunk; its pieces
    // run from one mark to the next, and are numbered from `first` in the file's order.
    struct code_marks {
        std::uint64_t phase = chunk;
        std::size_t first = 0;
        std::size_t count = 0;
        std::uint64_t mark(std::size_t i) const { return i == 0 ? 0 : phase + (i - 1) * chunk; }
    };
    // A field that a piece's own decoding found and whose value changes: its instruction's
    // start as the distance from the piece's mark (a piece is at most a chunk) in the high 12
    // bits of `at`, the field's distance from that start (an instruction is at most 15 bytes,
    // its field at least 4 bytes before its end) in the low 4; and the new value, little-endian.
    struct changed_field {
        std::uint16_t at;
        unsigned char value[4];
    };
    static_assert(chunk <= 4096, "a start within a piece fits 12 bits");
    // Where a piece's own decoding never meets the true one, or its references could not be
    // kept: the piece is decoded again wherever it is needed.
    static constexpr std::uint64_t unmet = UINT64_MAX;
    struct unwind_rewrite {
        std::uint64_t at;
        std::uint32_t value;
    };
    // The value of the reference whose instruction ends at address `end` and whose field holds
    // `displacement` in the copy: the distance from where the map sends that end to where it
    // sends the target. *site is the first anchor above the instruction's last byte, followed
    // forward from one below it as the ends rise. False where it stays as it is or would not
    // fit the field.
    bool moved_value(std::uint64_t end, std::int32_t displacement, std::size_t *site,
                     std::uint32_t *value) const;
    // map_address(), through index_.
    std::uint64_t mapped(std::uint64_t a) const;
    // Makes every piece below `piece` known, decoding pieces while it waits.
    void wait_for(std::size_t piece);
    // Under lock_: follows the decoding from the sections' starts through the pieces decoded,
    // in order, making each known.
    void follow();
    // Finds the changed fields of the unwinding tables, or waits for the thread that does.
    void find_unwind_fields();

    const unsigned char *original_ = nullptr;
    std::uint64_t length_ = 0;
    const address_map *map_ = nullptr;
    elf_image image_;
    bool active_ = false;
    // The map cut into buckets of 2^index_shift_ addresses from its first anchor's, about two
    // for each anchor: index_[k] is the first anchor above the start of bucket k, so that an
    // address's anchor is searched among the few between those of its bucket's ends.
    std::vector<std::size_t> index_;
    std::uint64_t index_base_ = 0;
    unsigned index_shift_ = 0;
    std::vector<code_marks> code_;     // by image_.code
    std::vector<std::size_t> section_; // by piece: its section
    // By piece, written by the thread that decodes it (before decoded_ says so): where its own
    // decoding, from its mark, ends, and the changed fields it found, in order.
    std::vector<std::uint64_t> ends_;
    std::vector<std::vector<changed_field>> found_;
    std::uint64_t keep_ = most_kept;
    std::atomic<std::uint64_t> kept_{0}; // the bytes of found_'s fields, or more once over keep_
    // By piece, under lock_: 0 until decoded, then `recorded`, or `unrecorded` where found_
    // could not be kept.
    std::vector<unsigned char> decoded_;
    enum : unsigned char { recorded = 1, unrecorded = 2 };
    // By piece, known once it is: where the true decoding first reaches its mark, and where
    // that decoding and the piece's own first start an instruction at the same offset (unmet
    // where they do not within the piece, or found_ could not be kept).
    std::vector<std::uint64_t> starts_;
    std::vector<std::uint64_t> meets_;
    std::atomic<std::size_t> next_{0};  // the next piece to be taken
    std::atomic<std::size_t> known_{0}; // the pieces, from the first, whose meeting is known
    std::mutex lock_;
    std::condition_variable more_known_;
    std::uint64_t done_to_ = 0; // under lock_: how far done() has been called
    std::function<void(std::uint64_t, std::uint64_t)> done_;
    // The changed fields of the unwinding tables, by offset. Those tables are walked from
    // their start, record by record, so their fields are found once, by the first thread
    // that needs them or decodes ahead.
    std::vector<unwind_rewrite> unwind_;
    enum : int { unwind_unfound, unwind_finding, unwind_found };
    std::atomic<int> unwind_state_{unwind_unfound};
    std::atomic<bool> out_of_memory_{false};
};

inline constexpr std::uint32_t relocation_relative = 8; // R_X86_64_RELATIVE: the addend is one

// The unwinding tables hold their addresses as distances (unwind_fields), not as words.
inline bool unwinding_table(const elf_section &s) {
    return s.name == ".eh_frame" || s.name == ".eh_frame_hdr";
}

// Calls found(at) for the file offset of each 8-byte field of the image's data (at d) that
// holds one of its addresses: every aligned word of a section of data (not code, nor an
// unwinding table) whose value is one, and the place and, for a relative relocation, the
// addend of each relocation entry.
template <class Found>
void data_addresses(const elf_image &image, const unsigned char *d, Found found) {
    for (const elf_section &s : image.data) {
        if (s.type == section_rela && s.entry_size == 24) {
            for (std::uint64_t k = 0; s.file_size - k >= 24; k += 24) {
                const unsigned char *e = d + s.offset + k;
                if (image.holds(load64(e))) {
                    found(s.offset + k);
                }
                if (static_cast<std::uint32_t>(load64(e + 8)) == relocation_relative &&
                    image.holds(load64(e + 16))) {
                    found(s.offset + k + 16);
                }
            }
        } else if ((s.type == section_progbits || s.type == section_init_array ||
                    s.type == section_fini_array || s.type == section_preinit_array) &&
                   !unwinding_table(s)) {
            for (std::uint64_t k = (8 - s.address % 8) % 8; k < s.file_size && s.file_size - k >= 8;
                 k += 8) {
                if (image.holds(load64(d + s.offset + k))) {
                    found(s.offset + k);
                }
            }
        }
    }
}

// Calls found(at, base) for the file offset of each 4-byte signed field of the image's
// unwinding tables that holds an address as its distance from `base`: the start address
// (pcrel sdata4) of each frame description in `.eh_frame` whose common entry says so, and the
// pointer to `.eh_frame` and each entry of the sorted table (datarel sdata4) of
// `.eh_frame_hdr`. A record or table that does not read as one ends the walk.
void unwind_fields(const elf_image &image, const unsigned char *d,
                   void (*found)(void *context, std::uint64_t at, std::uint64_t base),
                   void *context);

} // namespace varn::compact

/*
 * Builds pairs of x86-64 ELF images in memory and applies the engine's reference rewriters to a
 * given file. A program names its functions and data items by index, so link() can lay it out from
 * scratch and compute the operands from where things landed. make_elf_pair() links a random
 * program, edits a copy, renumbers the indexes behind what it inserts, and links again. Layout and
 * encoding are separate passes over the same instructions and must agree on the sizes that
 * size_of() gives. transformed_copy() stands apart: it converts recorded maps to the engine's type
 * and picks the rewriter.
 */
#include "sample_elf.h"

#include "compact/exe_transform.h"
#include "compact/exe_wasm.h"
#include "compact/format.h"

#include <random>
#include <vector>

namespace test {

namespace {

// Both kinds ending in _to_end go to the ret that closes their own function, so they need no
// target, and their distance changes only when code before that ret does.
enum class op { call, jump_to_end, branch_to_end, load, store, move, add, nop };

struct instruction {
    op kind;
    unsigned target; // the function called, or the data item read or written
    std::uint32_t value;
};

struct program {
    std::vector<std::vector<instruction>> functions;
    std::vector<std::string> data;
};

// The length of the encoding link() writes. A store takes 10 bytes: two of opcode and ModRM, a
// 4-byte displacement and a 4-byte immediate. A length that disagrees with link() would misplace
// the code and distances behind it.
unsigned size_of(const instruction &i) {
    switch (i.kind) {
    case op::call:
    case op::jump_to_end:
    case op::move:
        return 5;
    case op::branch_to_end:
        return 6;
    case op::load:
        return 7;
    case op::store:
        return 10;
    case op::add:
        return 4;
    case op::nop:
        return 1;
    }
    return 1;
}

// Two draws of eight give a call, and a nop is never drawn. The program must already have
// functions and data, since pick(0) would divide by zero.
instruction random_instruction(std::mt19937 &rng, const program &p) {
    auto pick = [&](std::size_t n) { return static_cast<unsigned>(rng() % n); };
    switch (pick(8)) {
    case 0:
    case 1:
        return {op::call, pick(p.functions.size()), 0};
    case 2:
        return {op::jump_to_end, 0, 0};
    case 3:
        return {op::branch_to_end, 0, pick(16)};
    case 4:
        return {op::load, pick(p.data.size()), 0};
    case 5:
        return {op::store, pick(p.data.size()), static_cast<std::uint32_t>(rng())};
    case 6:
        return {op::move, 0, static_cast<std::uint32_t>(rng())};
    default:
        return {op::add, 0, pick(128)};
    }
}

// Overwrites n bytes in place, the least significant first, so s must already reach at + n. Higher
// bytes of v are dropped, which turns a wrapped negative difference into its two's complement
// form.
void put(std::string &s, std::size_t at, std::uint64_t v, unsigned n) {
    for (unsigned k = 0; k < n; ++k) {
        s[at + k] = static_cast<char>(v >> (8 * k));
    }
}

// The segment maps file offset x to base + x, so a distance between two offsets is also the
// distance between their addresses.
constexpr std::uint64_t base = 0x400000;
constexpr std::size_t text_at = 0x100;

std::size_t align(std::size_t n, std::size_t a) {
    return (n + a - 1) / a * a;
}

// The program as an executable: one loadable segment from offset 0, the code at 0x100, the
// unwinding tables behind it, then the data (at a multiple of 0x100), the section table at
// the end.
std::string link(const program &p) {
    // Placing the functions before writing any code lets a call find its target even when that
    // function comes later.
    std::vector<std::size_t> starts, ends; // of each function, in the text
    std::size_t at = 0;
    for (const auto &f : p.functions) {
        at = align(at, 16);
        starts.push_back(at);
        for (const instruction &i : f) {
            at += size_of(i);
        }
        at += 1; // ret
        ends.push_back(at);
    }
    std::size_t text_size = at;
    // The unwinding tables: a common entry, a frame description for each function (its start
    // as a distance from the field), the sorted table of `.eh_frame_hdr`.
    std::size_t hdr_at = align(text_at + text_size, 8);
    std::size_t hdr_size = 12 + 8 * p.functions.size();
    std::size_t frame_at = align(hdr_at + hdr_size, 8);
    std::string frame("\x10\0\0\0\0\0\0\0\x01zR\0\x01\x78\x10\x01\x1b\0\0\0", 20);
    std::vector<std::size_t> descriptions;
    for (std::size_t k = 0; k < p.functions.size(); ++k) {
        std::size_t d = frame.size();
        descriptions.push_back(d);
        frame.append(20, '\0');
        put(frame, d, 16, 4);
        // The field holds the distance back from itself: the first description starts at 20, so
        // its field lies at 24 and holds 24.
        put(frame, d + 4, d + 4, 4); // back to the common entry at 0
        std::size_t field = frame_at + d + 8;
        put(frame, d + 8,
            static_cast<std::uint32_t>(static_cast<std::int64_t>(text_at + starts[k]) -
                                       static_cast<std::int64_t>(field)),
            4);
        put(frame, d + 12, ends[k] - starts[k], 4);
    }
    frame.append(4, '\0');
    // Because of the rounding, a little more code may leave the data where it was or push it a
    // whole 0x100 on.
    std::size_t data_at = align(frame_at + frame.size(), 0x100);
    std::vector<std::size_t> items;
    std::size_t data_size = 0;
    for (const std::string &d : p.data) {
        items.push_back(data_at + data_size);
        data_size += d.size();
    }
    const std::string names("\0.text\0.rodata\0.shstrtab\0.eh_frame_hdr\0.eh_frame\0", 49);
    std::size_t names_at = data_at + data_size;
    std::size_t table_at = align(names_at + names.size(), 8);
    std::string f(table_at + 6 * 64, '\0');
    f.replace(frame_at, frame.size(), frame);
    f.replace(hdr_at, 4, "\x01\x1b\x03\x3b", 4);
    put(f, hdr_at + 4,
        static_cast<std::uint32_t>(static_cast<std::int64_t>(frame_at) -
                                   static_cast<std::int64_t>(hdr_at + 4)),
        4);
    put(f, hdr_at + 8, p.functions.size(), 4);
    for (std::size_t k = 0; k < p.functions.size(); ++k) {
        // Both fields count from the start of this section. The code lies before it, so the first
        // is negative and wraps. Functions are placed in rising order, which leaves the entries
        // sorted as a binary search needs.
        put(f, hdr_at + 12 + 8 * k, text_at + starts[k] - hdr_at, 4);
        put(f, hdr_at + 16 + 8 * k, frame_at + descriptions[k] - hdr_at, 4);
    }

    // The literal is split because the hex escape would otherwise take the E as another digit.
    f.replace(0, 8,
              "\x7f"
              "ELF\x02\x01\x01\x00",
              8);
    put(f, 16, 2, 2);  // an executable
    put(f, 18, 62, 2); // x86-64
    put(f, 20, 1, 4);
    put(f, 24, base + text_at, 8);
    put(f, 32, 64, 8);
    put(f, 40, table_at, 8);
    put(f, 52, 64, 2);
    put(f, 54, 56, 2);
    put(f, 56, 1, 2);
    put(f, 58, 64, 2);
    put(f, 60, 6, 2);
    put(f, 62, 3, 2);
    put(f, 64, 1, 4); // PT_LOAD
    put(f, 68, 5, 4);
    put(f, 64 + 16, base, 8);
    put(f, 64 + 24, base, 8);
    // The segment ends where the section names begin, so names and section headers are not loaded.
    put(f, 64 + 32, names_at, 8);
    put(f, 64 + 40, names_at, 8);
    put(f, 64 + 48, 0x1000, 8);

    for (std::size_t k = 0; k < p.functions.size(); ++k) {
        std::size_t o = text_at + starts[k];
        std::size_t ret = text_at + ends[k] - 1;
        for (const instruction &i : p.functions[k]) {
            std::size_t next = o + size_of(i);
            // A relative operand counts from the end of its instruction: a call at 0x100 ends at
            // 0x105, so to reach 0x130 it holds 0x2B.
            auto relative = [&](std::size_t target) {
                return static_cast<std::uint32_t>(static_cast<std::int64_t>(target) -
                                                  static_cast<std::int64_t>(next));
            };
            switch (i.kind) {
            case op::call:
                f[o] = '\xE8';
                put(f, o + 1, relative(text_at + starts[i.target]), 4);
                break;
            case op::jump_to_end:
                f[o] = '\xE9';
                put(f, o + 1, relative(ret), 4);
                break;
            case op::branch_to_end:
                f[o] = '\x0F';
                f[o + 1] = static_cast<char>(0x80 + i.value);
                put(f, o + 2, relative(ret), 4);
                break;
            case op::load: // lea rax, [rip + item]
                f.replace(o, 3, "\x48\x8D\x05", 3);
                put(f, o + 3, relative(items[i.target]), 4);
                break;
            case op::store: // mov dword [rip + item], imm32
                f.replace(o, 2, "\xC7\x05", 2);
                // The immediate comes after the displacement, yet the distance still counts from
                // behind both, at o + 10.
                put(f, o + 2, relative(items[i.target]), 4);
                put(f, o + 6, i.value, 4);
                break;
            case op::move: // mov eax, imm32
                f[o] = '\xB8';
                put(f, o + 1, i.value, 4);
                break;
            case op::add: // add rsp, imm8
                f.replace(o, 3, "\x48\x83\xC4", 3);
                f[o + 3] = static_cast<char>(i.value);
                break;
            case op::nop:
                f[o] = '\x90';
                break;
            }
            o = next;
        }
        f[o] = '\xC3';
        // The gap up to the next function's start is filled; behind the last function pad is o + 1
        // and the loop does nothing.
        std::size_t pad = k + 1 < p.functions.size() ? text_at + starts[k + 1] : o + 1;
        for (std::size_t q = o + 1; q < pad; ++q) {
            f[q] = '\xCC';
        }
    }
    for (std::size_t k = 0; k < p.data.size(); ++k) {
        f.replace(items[k], p.data[k].size(), p.data[k]);
    }
    f.replace(names_at, names.size(), names);
    auto section = [&](unsigned k, std::uint32_t name, std::uint32_t type, std::uint64_t flags,
                       std::size_t offset, std::size_t size) {
        std::size_t e = table_at + 64 * k;
        put(f, e, name, 4);
        put(f, e + 4, type, 4);
        put(f, e + 8, flags, 8);
        // The name table has no flags and is not loaded, so its address stays 0.
        put(f, e + 16, flags ? base + offset : 0, 8);
        put(f, e + 24, offset, 8);
        put(f, e + 32, size, 8);
        put(f, e + 48, 16, 8);
    };
    section(1, 1, 1, 6, text_at, text_size);
    section(2, 7, 1, 2, data_at, data_size);
    section(3, 15, 3, 0, names_at, names.size());
    section(4, 25, 1, 2, hdr_at, hdr_size);
    section(5, 39, 1, 2, frame_at, frame.size());
    return f;
}

} // namespace

elf_pair make_elf_pair(std::uint32_t seed, unsigned functions) {
    std::mt19937 rng(seed);
    program p;
    functions = functions < 4 ? 4 : functions;
    // The functions are counted and the data filled before any instruction is drawn, because a
    // draw takes its targets from both counts.
    p.functions.resize(functions);
    for (unsigned k = 0; k < functions; ++k) {
        std::string item(8 + rng() % 56, '\0');
        for (char &c : item) {
            c = static_cast<char>(rng());
        }
        p.data.push_back(item);
    }
    for (auto &f : p.functions) {
        f.resize(4 + rng() % 40);
        for (instruction &i : f) {
            i = random_instruction(rng, p);
        }
    }
    elf_pair pair;
    pair.original = link(p);

    // The second version: a few functions grown, one function and one data item added in
    // the middle, so that what follows each moves.
    program q = p;
    for (unsigned n = 0; n < 3; ++n) {
        auto &f = q.functions[rng() % q.functions.size()];
        f.insert(f.begin() + static_cast<std::ptrdiff_t>(rng() % f.size()),
                 random_instruction(rng, q));
    }
    // Between 1 and the last index, so the new function is never first and at least one old
    // function lies behind it.
    unsigned added = 1 + static_cast<unsigned>(rng() % (q.functions.size() - 1));
    std::vector<instruction> fresh(6, instruction{op::nop, 0, 0});
    for (auto &f : q.functions) {
        for (instruction &i : f) {
            // Renumbering keeps a call on its old callee: with added at 3, a call to 3 becomes 4
            // and a call to 2 stays.
            if (i.kind == op::call && i.target >= added) {
                ++i.target;
            }
        }
    }
    // Six nops and a ret take 7 bytes, which alignment rounds to 16, so the functions behind start
    // 16 bytes further on than without it. No call refers to it.
    q.functions.insert(q.functions.begin() + added, fresh);
    unsigned item = static_cast<unsigned>(rng() % q.data.size());
    for (auto &f : q.functions) {
        for (instruction &i : f) {
            if ((i.kind == op::load || i.kind == op::store) && i.target >= item) {
                ++i.target;
            }
        }
    }
    q.data.insert(q.data.begin() + item, std::string(24, '\x5A'));
    pair.modified = link(q);
    return pair;
}

std::string transformed_copy(const std::string &original, unsigned kind,
                             const std::vector<reference::address_anchors> &maps) {
    std::vector<varn::compact::address_map> engine(maps.size());
    for (std::size_t k = 0; k < maps.size(); ++k) {
        for (const auto &[from, delta] : maps[k]) {
            engine[k].push_back({from, delta});
        }
    }
    std::string copy = original;
    const auto *d = reinterpret_cast<const unsigned char *>(original.data());
    auto *c = reinterpret_cast<unsigned char *>(copy.data());
    // Wasm takes two maps and ELF one. Another kind, or another number of maps, returns the
    // original's bytes unchanged.
    if (kind == varn::compact::transform_wasm && engine.size() == 2) {
        varn::compact::rewrite_wasm(d, original.size(), {engine[0], engine[1]}, c);
    } else if (kind == varn::compact::transform_x86_64_elf && engine.size() == 1) {
        varn::compact::rewrite_references(d, original.size(), engine[0], c);
    }
    return copy;
}

} // namespace test

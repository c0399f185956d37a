/*
 * Writes pairs of small WebAssembly modules whose second version has moved functions and data.
 * make_wasm_pair() draws a layout and one program per function, then calls write_module() twice
 * with arguments that differ only in the last. Programs hold indexes, and the layout turns an
 * index into the number or address it has in the modified version. Between these references stand
 * fillers with immediates of many shapes, which a reader of the code must step over exactly to
 * find the next instruction.
 */
#include "sample_wasm.h"

#include <random>
#include <vector>

namespace test {

namespace {

// LEB128: seven bits a byte from the low end, the top bit set while more follow, so 300 gives AC
// 02. The do loop makes 0 one byte rather than none.
void put_u(std::string *out, std::uint64_t v) {
    do {
        auto b = static_cast<unsigned char>(v & 0x7F);
        v >>= 7;
        out->push_back(static_cast<char>(v ? b | 0x80 : b));
    } while (v);
}

// Signed LEB128 may stop once the rest merely repeats bit 0x40 of the last byte. 64 therefore
// takes two bytes, C0 00, since 40 alone would read as -64.
void put_s(std::string *out, std::int64_t v) {
    for (;;) {
        auto b = static_cast<unsigned char>(static_cast<std::uint64_t>(v) & 0x7F);
        v >>= 7;
        if ((v == 0 && !(b & 0x40)) || (v == -1 && (b & 0x40))) {
            out->push_back(static_cast<char>(b));
            return;
        }
        out->push_back(static_cast<char>(b | 0x80));
    }
}

void put_section(std::string *module, unsigned id, const std::string &payload) {
    module->push_back(static_cast<char>(id));
    put_u(module, payload.size());
    *module += payload;
}

// One instruction of a function's program: what it refers to is resolved when a version is
// written.
struct op {
    enum kind { address, resume, call, filler } what;
    unsigned target; // the datum, or the function
    unsigned extra;  // the block of a resume point; the filler's kind
};

// How the modified version moves things. With inserted at 10, function 9 stays 9 and 10 becomes
// 11; grown_datum itself stays put and the data behind it move.
struct layout {
    unsigned inserted;             // functions from this index on are one further
    unsigned grown_datum;          // data after this one are 64 bytes further
    std::vector<std::uint64_t> at; // each datum's address in the original
    std::uint64_t function(unsigned f) const { return f >= inserted ? f + 1 : f; }
    std::uint64_t address(unsigned d) const { return at[d] + (d > grown_datum ? 64 : 0); }
};

void put_filler(std::string *body, unsigned kind, std::mt19937 &rng) {
    switch (kind % 10) {
    case 0: // local.get, i64.store with a memory operand
        *body += '\x20';
        put_u(body, rng() % 3);
        *body += "\x37\x03";
        put_u(body, rng() % 300);
        break;
    case 1: // i32.const, drop
        *body += '\x41';
        // The random shift varies the magnitude, so the encoded constant takes from one to five
        // bytes.
        put_s(body, static_cast<std::int32_t>(rng()) >> (rng() % 31));
        *body += '\x1A';
        break;
    case 2: // f64.const, f32.const, drops
        *body += '\x44';
        for (int k = 0; k < 8; ++k) {
            *body += static_cast<char>(rng());
        }
        *body += '\x1A';
        *body += '\x43';
        for (int k = 0; k < 4; ++k) {
            *body += static_cast<char>(rng());
        }
        *body += '\x1A';
        break;
    case 3: // block (empty type) holding a br_table, end
        *body += "\x02\x40\x41\x00\x0E";
        // The count leaves out the default label, so 3 is followed by four labels.
        put_u(body, 3);
        for (int k = 0; k < 4; ++k) {
            put_u(body, 0);
        }
        *body += '\x0B';
        break;
    case 4: // loop with a value type, br_if, end
        *body += "\x03\x7F\x41\x01\x0D\x00\x41\x02\x0B\x1A";
        break;
    case 5: // memory.copy, memory.fill (0xFC), i32.trunc_sat_f32_s
        *body += "\x41\x00\x41\x08\x41\x10\xFC\x0A\x00\x00";
        *body += "\x41\x00\x41\x00\x41\x04\xFC\x0B\x00";
        *body += "\x43";
        body->append(4, '\0');
        *body += "\xFC\x00\x1A";
        break;
    case 6: // v128.const, i8x16.shuffle, extract a lane, v128.store
        *body += "\x41\x00";
        *body += "\xFD\x0C";
        // These are raw bytes, not LEB128, and may equal any opcode, so they can be passed over
        // only by their count.
        for (int k = 0; k < 16; ++k) {
            *body += static_cast<char>(rng());
        }
        *body += "\xFD\x0C";
        body->append(16, '\x42'); // bytes that look like i64.const: not one
        *body += "\xFD\x0D";
        // A lane index picks one of the 32 bytes of two vectors.
        for (int k = 0; k < 16; ++k) {
            *body += static_cast<char>(rng() % 32);
        }
        *body += "\xFD\x0B\x04\x00";
        break;
    case 7: // global.get, i64.extend32_s, global.set
        *body += "\x23\x00\xC4\x24\x00";
        break;
    case 8: // if with an else, select with its type
        *body += "\x41\x01\x04\x40\x01\x05\x01\x0B";
        *body += "\x41\x01\x41\x02\x41\x00\x1C\x01\x7F\x1A";
        break;
    default: // call_indirect of type 0 in table 0, i64 arithmetic
        *body += "\x41\x00\x11\x00\x00";
        *body += "\x20\x00\x20\x01\x7C\x21\x02";
        break;
    }
}

std::string write_module(const std::vector<std::vector<op>> &programs, const layout &l,
                         unsigned extra_function, const std::vector<unsigned> &grown,
                         std::uint32_t seed, bool modified) {
    std::vector<std::string> bodies;
    for (unsigned f = 0; f < programs.size(); ++f) {
        std::mt19937 fill(seed * 7919 + f); // the filler's bytes are the same in both versions
        // The new body is pushed before that of the old function at this index, so it takes the
        // index itself and the later ones move up by one, as layout::function() reckons.
        if (modified && f == l.inserted) {
            std::string added;
            put_u(&added, 0);
            for (unsigned k = 0; k < extra_function; ++k) {
                added += '\x42';
                put_s(&added, static_cast<std::int64_t>(l.address(k % l.at.size())));
                added += '\x1A';
            }
            added += '\x0B';
            bodies.push_back(added);
        }
        std::string body;
        put_u(&body, 1); // one group of locals: three i64
        body += "\x03\x7E";
        // A copy, because both versions are written from the same programs.
        std::vector<op> program = programs[f];
        if (modified) {
            for (unsigned g : grown) {
                if (g == f) {
                    // A function listed twice in grown gains two fillers. A filler that draws from
                    // fill changes the bytes drawn after it in this function, but not in others,
                    // which have their own generators.
                    program.insert(program.begin() + program.size() / 2,
                                   {op::filler, 0, 1 + f % 9});
                }
            }
        }
        for (const op &o : program) {
            switch (o.what) {
            case op::address:
                body += '\x42';
                put_s(&body,
                      static_cast<std::int64_t>(modified ? l.address(o.target) : l.at[o.target]));
                body += "\x29\x03\x00\x1A"; // i64.load, drop
                break;
            case op::resume:
                body += '\x42';
                // The function sits from bit 16 up and the block below it: function 3, block 2 is
                // 0x30002, and becomes 0x40002 if that function moves up by one.
                put_s(&body, static_cast<std::int64_t>(
                                 ((modified ? l.function(o.target) : o.target) << 16) | o.extra));
                body += '\x1A';
                break;
            case op::call:
                body += '\x10';
                // A move can lengthen the call: index 127 takes one byte and 128 takes two.
                put_u(&body, modified ? l.function(o.target) : o.target);
                break;
            case op::filler:
                put_filler(&body, o.extra, fill);
                break;
            }
        }
        body += '\x0B';
        bodies.push_back(body);
    }
    std::string module("\0asm\x01\0\0\0", 8);
    put_section(&module, 1, std::string("\x01\x60\x00\x00", 4)); // one type: () -> ()
    std::string functions;
    put_u(&functions, bodies.size());
    // One zero byte for each body: they all have type 0.
    functions.append(bodies.size(), '\0');
    put_section(&module, 3, functions);
    std::string code;
    put_u(&code, bodies.size());
    for (const std::string &b : bodies) {
        // The size stands before the body, so the bodies must be complete before this section is
        // written.
        put_u(&code, b.size());
        code += b;
    }
    put_section(&module, 10, code);
    std::string data("\x01\x00\x41\x80\x08\x0B", 6); // one segment at 1024
    std::string bytes;
    std::mt19937 d(seed);
    for (std::size_t k = 0; k < l.at.size(); ++k) {
        // The 64 bytes go in front of the datum after grown_datum, matching layout::address(). The
        // data's lengths are drawn alike in both versions.
        bytes.append(modified && k == l.grown_datum + 1 ? 64 : 0, '\0');
        bytes.append(8 + d() % 24, static_cast<char>('a' + k % 26));
    }
    put_u(&data, bytes.size());
    data += bytes;
    put_section(&module, 11, data);
    return module;
}

} // namespace

wasm_pair make_wasm_pair(std::uint32_t seed, unsigned functions) {
    std::mt19937 rng(seed);
    functions = functions < 4 ? 4 : functions;
    const unsigned data = 8 + functions / 2;
    layout l;
    // Both points lie between half and about three quarters of the way, so something always stands
    // before and behind them. 100 functions give 58 data, an insertion at 50 to 75 and growth
    // behind datum 29 to 43.
    l.inserted = functions / 2 + rng() % (functions / 4 + 1);
    l.grown_datum = data / 2 + rng() % (data / 4 + 1);
    std::uint64_t at = 1024;
    for (unsigned k = 0; k < data; ++k) {
        l.at.push_back(at);
        at += 8 + rng() % 24 + 8 * (rng() % 4);
    }
    std::vector<std::vector<op>> programs(functions);
    for (std::vector<op> &p : programs) {
        const unsigned n = 6 + rng() % 30;
        for (unsigned k = 0; k < n; ++k) {
            switch (rng() % 5) {
            case 0:
                p.push_back({op::address, static_cast<unsigned>(rng() % data), 0});
                break;
            case 1:
                p.push_back({op::resume, static_cast<unsigned>(rng() % functions),
                             static_cast<unsigned>(rng() % 6)});
                break;
            case 2:
                p.push_back({op::call, static_cast<unsigned>(rng() % functions), 0});
                break;
            default:
                p.push_back({op::filler, 0, static_cast<unsigned>(rng())});
            }
        }
    }
    std::vector<unsigned> grown;
    for (unsigned k = 0; k < 1 + functions / 50; ++k) {
        grown.push_back(static_cast<unsigned>(rng() % functions));
    }
    const unsigned extra_function = 3 + rng() % 5;
    // Nothing more is drawn from rng here, so the two calls see the same layout and programs.
    return {write_module(programs, l, extra_function, grown, seed, false),
            write_module(programs, l, extra_function, grown, seed, true)};
}

} // namespace test

// The WebAssembly transform's parts: the decoder's fields in a hand-made body and its
// refusals of modules that lie about themselves, the LEB128 fields written back in their
// length, the maps' coding and its refusals, the copy made a range at a time, and the plan on
// seeded module pairs.
#include "compact/exe_plan.h"
#include "compact/exe_wasm.h"
#include "rewriter_check.h"
#include "sample_wasm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace {

using varn::compact::address_map;
using varn::compact::wasm_field;

const unsigned char *bytes(const std::string &s) {
    return reinterpret_cast<const unsigned char *>(s.data());
}

std::string u(std::uint64_t v) {
    std::string out;
    do {
        auto b = static_cast<unsigned char>(v & 0x7F);
        v >>= 7;
        out += static_cast<char>(v ? b | 0x80 : b);
    } while (v);
    return out;
}

std::string b(std::initializer_list<int> v) {
    std::string s;
    for (int x : v) {
        s += static_cast<char>(x);
    }
    return s;
}

// A module of one type, as many functions of it as `code` has bodies (the function section
// says so) and the code section `code`, whose size field claims `claimed` bytes (0: its own).
std::string module_with_code(const std::string &code, std::size_t count,
                             std::uint64_t claimed = 0) {
    std::string m("\0asm\x01\0\0\0", 8);
    m += b({1, 4, 1, 0x60, 0, 0});
    std::string functions = u(count) + std::string(count, '\0');
    m += b({3}) + u(functions.size()) + functions;
    m += b({10}) + u(claimed ? claimed : code.size()) + code;
    return m;
}

// The same with the code section made of the given bodies, each given whole (its locals and
// instructions).
std::string module_of(const std::vector<std::string> &bodies) {
    std::string code = u(bodies.size());
    for (const std::string &body : bodies) {
        code += u(body.size()) + body;
    }
    return module_with_code(code, bodies.size());
}

struct field_seen {
    wasm_field kind;
    std::uint64_t at;
    unsigned length;
    bool operator==(const field_seen &o) const {
        return kind == o.kind && at == o.at && length == o.length;
    }
};

void PrintTo(const field_seen &f, std::ostream *os) {
    *os << (f.kind == wasm_field::call ? "call@" : "i64@") << f.at << "+" << f.length;
}

// Every field of every body of the module, as a reader walks them.
std::vector<field_seen> fields_of(const std::string &m) {
    std::vector<field_seen> out;
    varn::compact::wasm_code code;
    if (!varn::compact::read_wasm(bytes(m), m.size(), &code)) {
        return out;
    }
    std::uint64_t begin = 0, end = 0;
    for (std::uint64_t at = code.bodies;
         at < code.end && varn::compact::wasm_body(bytes(m), code, at, &begin, &end); at = end) {
        EXPECT_LE(end, m.size());
        varn::compact::wasm_fields(bytes(m), end,
                                   varn::compact::wasm_instructions(bytes(m), begin, end), end,
                                   [&](wasm_field kind, std::uint64_t field, unsigned length) {
                                       EXPECT_LE(field + length, end);
                                       out.push_back({kind, field, length});
                                   });
    }
    return out;
}

// A body with a field behind every kind of immediate the decoder steps over: each pair of an
// `i64.const` and a `call` follows one instruction that must be skipped whole.
TEST(WasmDecoder, FindsTheFieldsBehindEveryKindOfImmediate) {
    const std::vector<std::string> skipped = {
        b({0x20, 0x85, 0x01}),             // local.get of a two-byte index
        b({0x29, 0x03, 0x80, 0x80, 0x04}), // i64.load, offset of three bytes
        b({0x28, 0x42, 0x01, 0x10}),       // i32.load in memory 1 (bit 6)
        b({0x02, 0x40}),                   // block, no type
        b({0x03, 0x7E}),                   // loop of i64
        b({0x04, 0x85, 0x01}),             // if of a type's index
        b({0x0E, 0x02, 0x00, 0x01, 0x42}), // br_table: labels 0 1, default 0x42
        b({0x11, 0x05, 0x00}),             // call_indirect
        b({0x1C, 0x02, 0x7E, 0x7F}),       // select of two types
        b({0x41, 0xC0, 0xBB, 0x78}),       // i32.const -123456
        b({0x43, 0x42, 0x42, 0x42, 0x42}), // f32.const: bytes that look like fields
        b({0x44, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10}), // f64.const
        b({0xD0, 0x70, 0xD1, 0xD2, 0x03}),                   // ref.null, ref.is_null, ref.func
        b({0xFC, 0x08, 0x01, 0x00}),                         // memory.init
        b({0xFC, 0x0A, 0x00, 0x00, 0xFC, 0x0B, 0x00}),       // memory.copy, memory.fill
        b({0xFC, 0x0E, 0x00, 0x01, 0xFC, 0x05}),             // table.copy, a saturating conversion
        b({0xFD, 0x0C}) + std::string(16, '\x42'),           // v128.const
        b({0xFD, 0x0D}) + std::string(16, '\x10'),           // i8x16.shuffle
        b({0xFD, 0x15, 0x03, 0xFD, 0x54, 0x00, 0x00, 0x01}), // extract_lane, load8_lane
        b({0xFD, 0x5D, 0x03, 0x08, 0xFD, 0x8E, 0x01}),       // load64_zero, an i8x16 add
        b({0xC4, 0x6A, 0x1A, 0x1B, 0x3F, 0x00}),             // no immediates; memory.size
    };
    std::string body = u(2) + b({0x01, 0x7E, 0x81, 0x01, 0x7F});            // two groups of locals
    std::vector<field_seen> expected;                                       // offsets in the body
    const std::string fields[2] = {b({0x42, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}), // i64.const, 5 bytes
                                   b({0x10, 0x90, 0x4E})};                  // call 10000
    for (const std::string &s : skipped) {
        body += s;
        for (const std::string &f : fields) {
            expected.push_back({f[0] == 0x42 ? wasm_field::i64_const : wasm_field::call,
                                body.size() + 1, static_cast<unsigned>(f.size() - 1)});
            body += f;
        }
    }
    body += b({0x0B});
    const std::string m = module_of({body, u(0) + b({0x42, 0x05, 0x0B})});
    const std::size_t start = m.find(body);
    ASSERT_NE(start, std::string::npos);
    for (field_seen &f : expected) {
        f.at += start;
    }
    std::vector<field_seen> seen = fields_of(m);
    ASSERT_EQ(seen.size(), expected.size() + 1);
    EXPECT_EQ(std::vector<field_seen>(seen.begin(), seen.end() - 1), expected);
    EXPECT_EQ(varn::compact::wasm_value(wasm_field::i64_const, bytes(m) + seen[0].at, 5),
              0xFFFFFFFFu);
    EXPECT_EQ(varn::compact::wasm_value(wasm_field::call, bytes(m) + seen[1].at, 2), 10000u);
    EXPECT_EQ(varn::compact::wasm_value(wasm_field::i64_const, bytes(m) + seen.back().at, 1), 5u);
}

// One instruction decoded far from its body's end and right at it: the same fields both
// ways, and an instruction whose numbers are too long ends the decoding (the `call` after it
// is not found) wherever it stands.
struct instruction_case {
    const char *label;
    std::string bytes;
    std::vector<std::pair<wasm_field, unsigned>> fields; // kind and length, from its byte 1
    bool ends;                                           // the decoding stops there
};

void PrintTo(const instruction_case &c, std::ostream *os) {
    *os << c.label;
}

class WasmInstruction : public testing::TestWithParam<std::tuple<instruction_case, bool>> {};

TEST_P(WasmInstruction, ReadsTheSameNearAndFarFromTheEnd) {
    const auto &[c, at_the_end] = GetParam();
    // A `call` after the instruction tells whether the decoding went on past it.
    const std::string after =
        at_the_end ? b({0x10, 0x07}) : b({0x10, 0x07}) + std::string(24, '\x01');
    const std::string body = u(0) + c.bytes + after;
    const std::string m = module_of({body});
    const std::size_t start = m.find(body) + 1;
    std::vector<field_seen> expected;
    for (const auto &[kind, length] : c.fields) {
        expected.push_back({kind, start + 1, length});
    }
    if (!c.ends) {
        expected.push_back({wasm_field::call, start + c.bytes.size() + 1, 1});
    }
    EXPECT_EQ(fields_of(m), expected);
}

const std::vector<instruction_case> instructions = {
    {"nop", b({0x01}), {}, false},
    {"local_get", b({0x20, 0x05}), {}, false},
    {"local_get_four_bytes", b({0x20, 0x80, 0x80, 0x80, 0x01}), {}, false},
    {"local_get_five_bytes", b({0x20, 0x80, 0x80, 0x80, 0x80, 0x0F}), {}, false},
    {"local_get_past_32_bits", b({0x20, 0x80, 0x80, 0x80, 0x80, 0x10}), {}, true},
    {"i32_load", b({0x28, 0x02, 0x10}), {}, false},
    {"i32_load_in_memory_1", b({0x28, 0x42, 0x01, 0x10}), {}, false},
    {"i32_load_long_offset", b({0x28, 0x02, 0x90, 0x4E}), {}, false},
    {"i64_load_seven_byte_offset",
     b({0x29, 0x03, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}),
     {},
     false},
    {"i32_load_in_memory_1_long_offset", b({0x28, 0x42, 0x81, 0x01, 0x90, 0x4E}), {}, false},
    {"i32_load_offset_too_long",
     b({0x28, 0x02, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}),
     {},
     true},
    {"call_indirect", b({0x11, 0x05, 0x00}), {}, false},
    {"block_of_a_type", b({0x02, 0x85, 0x01}), {}, false},
    {"i32_const_five_bytes", b({0x41, 0x80, 0x80, 0x80, 0x80, 0x78}), {}, false},
    {"i32_const_six_bytes", b({0x41, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}), {}, true},
    {"f32_const", b({0x43, 0x10, 0x10, 0x10, 0x10}), {}, false},
    {"f64_const", b({0x44, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10}), {}, false},
    {"i64_const", b({0x42, 0x7F}), {{wasm_field::i64_const, 1}}, false},
    {"i64_const_seven_bytes",
     b({0x42, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}),
     {{wasm_field::i64_const, 7}},
     false},
    {"i64_const_eight_bytes",
     b({0x42, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}),
     {{wasm_field::i64_const, 8}},
     false},
    {"i64_const_ten_bytes",
     b({0x42, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}),
     {{wasm_field::i64_const, 10}},
     false},
    {"i64_const_bad_tenth_byte",
     b({0x42, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
     {},
     true},
    {"call", b({0x10, 0x03}), {{wasm_field::call, 1}}, false},
    {"call_four_bytes", b({0x10, 0x80, 0x80, 0x80, 0x01}), {{wasm_field::call, 4}}, false},
    {"call_five_bytes", b({0x10, 0x80, 0x80, 0x80, 0x80, 0x0F}), {{wasm_field::call, 5}}, false},
    {"call_past_32_bits", b({0x10, 0x80, 0x80, 0x80, 0x80, 0x10}), {}, true},
    {"unknown_opcode", b({0x06}), {}, true},
};

INSTANTIATE_TEST_SUITE_P(Instructions, WasmInstruction,
                         testing::Combine(testing::ValuesIn(instructions), testing::Bool()),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).label) +
                                    (std::get<1>(info.param) ? "_at_the_end" : "_far");
                         });

// Modules that lie about themselves: the decoder finds the fields before the lie and nothing
// behind it, never reading outside the file (the sanitizers watch that).
struct lie_case {
    const char *label;
    std::string module;
    std::size_t fields; // found
};

void PrintTo(const lie_case &c, std::ostream *os) {
    *os << c.label;
}

class WasmLies : public testing::TestWithParam<lie_case> {};

TEST_P(WasmLies, FindOnlyWhatComesBeforeTheLie) {
    const lie_case &c = GetParam();
    EXPECT_EQ(fields_of(c.module).size(), c.fields);
    // The copy keeps the file's length, whatever a map moves.
    std::string copy = c.module;
    varn::compact::wasm_maps maps{{{0, 1}}, {{0, 1}}};
    EXPECT_EQ(varn::compact::rewrite_wasm(bytes(c.module), c.module.size(), maps,
                                          reinterpret_cast<unsigned char *>(copy.data()), 3),
              c.fields);
    EXPECT_EQ(copy.size(), c.module.size());
}

const std::string two_fields = u(0) + b({0x42, 0x01, 0x10, 0x02});
const std::string good = two_fields + b({0x0B});

// A code section of two bodies, the second claiming more bytes than the section has left.
const std::string second_body_past_its_section =
    u(2) + u(good.size()) + good + u(good.size() + 40) + good;

INSTANTIATE_TEST_SUITE_P(
    Modules, WasmLies,
    testing::Values(
        lie_case{"whole", module_of({good, good}), 4},
        lie_case{"not_a_module", std::string("\0asn\x01\0\0\0", 8) + module_of({good}).substr(8),
                 0},
        lie_case{"version_two", std::string("\0asm\x02\0\0\0", 8) + module_of({good}).substr(8), 0},
        lie_case{"code_section_past_the_end",
                 module_with_code(u(1) + u(good.size()) + good, 1, 100), 0},
        lie_case{"body_past_its_section", module_with_code(second_body_past_its_section, 2), 2},
        lie_case{"body_cut_in_a_field", module_of({u(0) + b({0x42, 0x01, 0x42, 0x80})}), 1},
        lie_case{"field_too_long",
                 module_of({u(0) + b({0x10, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0x42, 0x01})}), 0},
        lie_case{"i64_past_64_bits",
                 module_of({u(0) + b({0x42, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
                                      0x02, 0x10, 0x01})}),
                 0},
        lie_case{"unknown_opcode", module_of({two_fields + b({0x06}) + two_fields, good}), 4},
        lie_case{"unknown_fc", module_of({two_fields + b({0xFC, 0x20}) + two_fields}), 2},
        lie_case{"unknown_fd", module_of({two_fields + b({0xFD, 0xA0, 0x04}) + two_fields}), 2},
        lie_case{"locals_past_the_body",
                 module_of({u(0xFFFFFFFF) + b({0x01, 0x7E, 0x42, 0x01}), good}), 2},
        lie_case{"label_table_past_the_body",
                 module_of({two_fields + b({0x0E, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00}), good}), 4},
        lie_case{"vector_cut_off", module_of({two_fields + b({0xFD, 0x0C, 0x42, 0x01})}), 2}),
    [](const testing::TestParamInfo<lie_case> &info) { return info.param.label; });

// A field written back in its length: the value reads back, the coding is the shortest one
// where the length is that one's, and a value that needs more bytes is not written.
struct put_case {
    wasm_field kind;
    std::uint64_t value;
    unsigned length;
    bool fits;
};

void PrintTo(const put_case &c, std::ostream *os) {
    *os << (c.kind == wasm_field::call ? "call " : "i64 ") << c.value << " in " << c.length;
}

class WasmFieldPut : public testing::TestWithParam<put_case> {};

TEST_P(WasmFieldPut, ReadsBackOrIsRefused) {
    const put_case &c = GetParam();
    unsigned char out[10] = {};
    ASSERT_EQ(varn::compact::wasm_put(c.kind, c.value, c.length, out), c.fits);
    if (!c.fits) {
        return;
    }
    EXPECT_EQ(varn::compact::wasm_value(c.kind, out, c.length), c.value);
    // Continued on every byte but the last, and found whole by the decoder.
    const std::string m =
        module_of({u(0) + b({c.kind == wasm_field::call ? 0x10 : 0x42}) +
                   std::string(reinterpret_cast<char *>(out), c.length) + b({0x0B})});
    const std::vector<field_seen> seen = fields_of(m);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].length, c.length);
}

INSTANTIATE_TEST_SUITE_P(
    Values, WasmFieldPut,
    testing::Values(
        put_case{wasm_field::i64_const, 0, 1, true}, put_case{wasm_field::i64_const, 63, 1, true},
        put_case{wasm_field::i64_const, 64, 1, false}, put_case{wasm_field::i64_const, 64, 2, true},
        put_case{wasm_field::i64_const, static_cast<std::uint64_t>(-64), 1, true},
        put_case{wasm_field::i64_const, static_cast<std::uint64_t>(-65), 1, false},
        put_case{wasm_field::i64_const, static_cast<std::uint64_t>(-65), 4, true},
        put_case{wasm_field::i64_const, 5, 10, true},
        put_case{wasm_field::i64_const, static_cast<std::uint64_t>(-5), 10, true},
        put_case{wasm_field::i64_const, std::uint64_t{1} << 63, 10, true},
        put_case{wasm_field::i64_const, std::uint64_t{1} << 62, 9, false},
        put_case{wasm_field::i64_const, (std::uint64_t{3} << 16) | 2, 3, true},
        put_case{wasm_field::call, 0, 1, true}, put_case{wasm_field::call, 128, 1, false},
        put_case{wasm_field::call, 128, 5, true}, put_case{wasm_field::call, 0xFFFFFFFF, 5, true},
        put_case{wasm_field::call, std::uint64_t{1} << 32, 5, false}));

TEST(WasmMaps, GoThroughTheirCodingUnchanged) {
    for (const varn::compact::wasm_maps &maps :
         {varn::compact::wasm_maps{}, varn::compact::wasm_maps{{{1024, 64}}, {}},
          varn::compact::wasm_maps{{}, {{3, 1}, {90, 2}}},
          varn::compact::wasm_maps{{{0, -8}, {1 << 20, 1 << 16}, {~std::uint64_t{0}, 5}},
                                   {{7, -1}}}}) {
        std::vector<unsigned char> coded = varn::compact::encode_wasm_maps(maps);
        varn::compact::wasm_maps back{{{9, 9}}, {{9, 9}}};
        ASSERT_TRUE(varn::compact::decode_wasm_maps(coded.data(), coded.size(), &back));
        auto same = [](const address_map &x, const address_map &y) {
            return std::equal(
                x.begin(), x.end(), y.begin(), y.end(),
                [](const varn::compact::address_anchor &a, const varn::compact::address_anchor &c) {
                    return a.from == c.from && a.delta == c.delta;
                });
        };
        EXPECT_TRUE(same(back.constants, maps.constants));
        EXPECT_TRUE(same(back.functions, maps.functions));
    }
}

class WasmMapsRefusal : public testing::TestWithParam<std::tuple<const char *, std::string>> {};

TEST_P(WasmMapsRefusal, AreNoMaps) {
    const std::string &s = std::get<1>(GetParam());
    varn::compact::wasm_maps maps;
    EXPECT_FALSE(varn::compact::decode_wasm_maps(bytes(s), s.size(), &maps));
}

INSTANTIATE_TEST_SUITE_P(
    Codings, WasmMapsRefusal,
    testing::Values(std::make_tuple("nothing", std::string()),
                    std::make_tuple("first_past_the_end", b({0x05, 0x01, 0x02})),
                    std::make_tuple("length_cut_off", b({0x80})),
                    std::make_tuple("first_cut_in_an_anchor", b({0x01, 0x01, 0x04, 0x02})),
                    std::make_tuple("second_cut_in_an_anchor", b({0x00, 0x04})),
                    std::make_tuple("two_anchors_at_one_value", b({0x00, 0x04, 0x02, 0x00, 0x02})),
                    std::make_tuple("number_too_long", b({0x00, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
                                                          0x80, 0x80, 0x80, 0x02, 0x00}))),
    [](const auto &info) { return std::string(std::get<0>(info.param)); });

// The copy made a range at a time is rewrite_wasm's copy, whatever the ranges: of any length
// at any place (within a field, across chunks and bodies), asked for in any order, on several
// threads at once; and the whole copy is the same for any number of threads.
TEST(WasmRewrite, ARangeAtATimeMakesTheSameCopy) {
    test::wasm_pair p = test::make_wasm_pair(5, 3000);
    std::string file = p.original;
    const varn::compact::wasm_maps maps{{{1024, 8}, {1100, -16}, {std::uint64_t{2} << 16, 1 << 16}},
                                        {{3, 1}, {500, 2}}};
    std::string whole = file;
    const std::uint64_t changed = varn::compact::rewrite_wasm(
        bytes(file), file.size(), maps, reinterpret_cast<unsigned char *>(whole.data()));
    ASSERT_GT(changed, 1000u);
    for (unsigned threads : {2u, 7u}) {
        std::string other = file;
        EXPECT_EQ(varn::compact::rewrite_wasm(bytes(file), file.size(), maps,
                                              reinterpret_cast<unsigned char *>(other.data()),
                                              threads),
                  changed);
        EXPECT_TRUE(other == whole) << threads << " threads";
    }
    std::mt19937 rng(6);
    constexpr std::uint64_t chunk = varn::compact::wasm_rewriter::chunk;
    for (bool backwards : {false, true}) {
        varn::compact::wasm_rewriter w;
        w.prepare(bytes(file), file.size(), maps);
        for (int k = 0; k < 3000; ++k) {
            std::uint64_t from =
                backwards ? file.size() - 1 - (k * 997) % file.size() : rng() % file.size();
            std::uint64_t n = 1 + rng() % (k % 3 == 0 ? 12 : 3 * chunk);
            std::uint64_t to = std::min<std::uint64_t>(file.size(), from + n);
            std::string part(to - from, '\0');
            w.rewrite(from, to, reinterpret_cast<unsigned char *>(part.data()));
            ASSERT_TRUE(part == whole.substr(from, to - from)) << "[" << from << ", " << to << ")";
        }
    }
    varn::compact::wasm_rewriter w;
    w.prepare(bytes(file), file.size(), maps);
    EXPECT_TRUE(test::copy_by_shuffled_chunks(w, file.size(), chunk, rng) == whole);
}

// On a pair whose functions and data moved, as if one alignment carried each body to its
// place in the modified module, the plan sends the later function indices one further and
// the later addresses 64 bytes further, and the copy then holds most of the modified
// module's fields; the maps are the same for any number of threads.
TEST(WasmPlan, FollowsTheFunctionsAndTheData) {
    test::wasm_pair p = test::make_wasm_pair(11, 400);
    varn::compact::wasm_code before, after;
    ASSERT_TRUE(varn::compact::read_wasm(bytes(p.original), p.original.size(), &before));
    ASSERT_TRUE(varn::compact::read_wasm(bytes(p.modified), p.modified.size(), &after));
    // Each body of the original aligned with its own in the modified module where it kept its
    // length: the one of the same number before the added function, the next one behind it.
    auto bodies_of = [](const std::string &m, const varn::compact::wasm_code &code) {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
        std::uint64_t begin = 0, end = 0;
        for (std::uint64_t at = code.bodies;
             at < code.end && varn::compact::wasm_body(bytes(m), code, at, &begin, &end);
             at = end) {
            out.emplace_back(begin, end);
        }
        return out;
    };
    const auto x = bodies_of(p.original, before), y = bodies_of(p.modified, after);
    ASSERT_EQ(y.size(), x.size() + 1);
    std::vector<varn::compact::alignment> aligned;
    std::size_t shift = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const std::uint64_t n = x[i].second - x[i].first;
        if (shift == 0 && y[i].second - y[i].first != n && y[i + 1].second - y[i + 1].first == n) {
            shift = 1;
        }
        if (y[i + shift].second - y[i + shift].first == n) {
            aligned.push_back({y[i + shift].first, x[i].first, n});
        }
    }
    ASSERT_GT(aligned.size(), x.size() * 3 / 4);
    varn::compact::inputs in{bytes(p.original), p.original.size(), bytes(p.modified),
                             p.modified.size()};
    const varn::compact::wasm_maps maps = varn::compact::plan_wasm_maps(in, aligned);
    ASSERT_FALSE(maps.constants.empty());
    ASSERT_FALSE(maps.functions.empty());
    const std::vector<field_seen> old_fields = fields_of(p.original);
    const std::vector<field_seen> new_fields = fields_of(p.modified);
    std::string copy = p.original;
    ASSERT_GT(varn::compact::rewrite_wasm(bytes(p.original), p.original.size(), maps,
                                          reinterpret_cast<unsigned char *>(copy.data())),
              old_fields.size() / 4);
    // The fields of the copy's aligned bodies now read as the modified module's.
    std::size_t same = 0, all = 0;
    for (const varn::compact::alignment &a : aligned) {
        for (const field_seen &f : old_fields) {
            if (f.at >= a.from && f.at < a.from + a.length) {
                ++all;
                same +=
                    copy.compare(f.at, f.length, p.modified, a.to + (f.at - a.from), f.length) == 0;
            }
        }
    }
    EXPECT_GT(same, all * 95 / 100) << same << " of " << all;
    for (unsigned threads : {2u, 6u}) {
        const varn::compact::wasm_maps again = varn::compact::plan_wasm_maps(in, aligned, threads);
        EXPECT_TRUE(varn::compact::encode_wasm_maps(again) == varn::compact::encode_wasm_maps(maps))
            << threads << " threads";
    }
    EXPECT_FALSE(new_fields.empty());
    // A file that is no module on either side gives no maps.
    varn::compact::inputs flat{bytes(p.original), p.original.size(), bytes(p.original) + 1,
                               p.original.size() - 1};
    const varn::compact::wasm_maps none = varn::compact::plan_wasm_maps(flat, aligned);
    EXPECT_TRUE(none.constants.empty() && none.functions.empty());
}

} // namespace

// The executable transform's parts: the instruction decoder's lengths and references, the
// address map's coding and its refusals, and the ELF reader and the rewrite on files that lie
// about themselves.
#include "compact/exe_elf.h"
#include "compact/exe_plan.h"
#include "compact/exe_transform.h"
#include "compact/exe_x86.h"
#include "rewriter_check.h"
#include "sample_elf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using varn::compact::address_map;

struct instruction_case {
    const char *label;
    std::string bytes;
    unsigned length; // 0: no instruction
    unsigned field;  // offset of the reference's displacement, 0 for none
};

void PrintTo(const instruction_case &c, std::ostream *os) {
    *os << c.label;
}

class Instructions : public testing::TestWithParam<instruction_case> {};

TEST_P(Instructions, HaveTheirLengthAndReference) {
    const instruction_case &c = GetParam();
    // Followed by other bytes, which must not count, as many as an instruction may take or
    // many more; and cut short, which is no instruction.
    unsigned field = 99;
    for (std::size_t after : {16, 48}) {
        std::string padded = c.bytes + std::string(after, '\x90');
        EXPECT_EQ(
            varn::compact::x86_instruction(reinterpret_cast<const unsigned char *>(padded.data()),
                                           padded.size(), &field),
            c.length)
            << after << " bytes after";
        EXPECT_EQ(field, c.field) << after << " bytes after";
    }
    if (c.length > 0) {
        EXPECT_EQ(
            varn::compact::x86_instruction(reinterpret_cast<const unsigned char *>(c.bytes.data()),
                                           c.length - 1, &field),
            0u);
    }
}

std::string b(std::initializer_list<int> v) {
    std::string s;
    for (int x : v) {
        s += static_cast<char>(x);
    }
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    X86_64, Instructions,
    testing::Values(
        instruction_case{"call", b({0xE8, 1, 2, 3, 4}), 5, 1},
        instruction_case{"jmp", b({0xE9, 1, 2, 3, 4}), 5, 1},
        instruction_case{"jcc", b({0x0F, 0x84, 1, 2, 3, 4}), 6, 2},
        instruction_case{"jmp_short", b({0xEB, 5}), 2, 0},
        instruction_case{"lea_rip", b({0x48, 0x8D, 0x05, 1, 2, 3, 4}), 7, 3},
        instruction_case{"store_rip_imm32", b({0xC7, 0x05, 1, 2, 3, 4, 5, 6, 7, 8}), 10, 2},
        instruction_case{"cmp_rip_imm8", b({0x80, 0x3D, 1, 2, 3, 4, 9}), 7, 2},
        instruction_case{"test_rip_imm32", b({0xF7, 0x05, 1, 2, 3, 4, 5, 6, 7, 8}), 10, 2},
        instruction_case{"not_rip", b({0xF7, 0x15, 1, 2, 3, 4}), 6, 2},
        instruction_case{"operand_size_imm16", b({0x66, 0x81, 0xC0, 1, 2}), 5, 0},
        instruction_case{"movabs", b({0x48, 0xB8, 1, 2, 3, 4, 5, 6, 7, 8}), 10, 0},
        instruction_case{"sib_without_base", b({0x8B, 0x04, 0x25, 1, 2, 3, 4}), 7, 0},
        instruction_case{"disp8", b({0x8B, 0x45, 0xF8}), 3, 0},
        instruction_case{"palignr", b({0x66, 0x0F, 0x3A, 0x0F, 0xC1, 8}), 6, 0},
        instruction_case{"pshufb_rip", b({0x66, 0x0F, 0x38, 0x00, 0x05, 1, 2, 3, 4}), 9, 5},
        instruction_case{"vex2_rip", b({0xC5, 0xF8, 0x10, 0x05, 1, 2, 3, 4}), 8, 4},
        instruction_case{"vex3_imm8", b({0xC4, 0xE3, 0x79, 0x0F, 0xC1, 3}), 6, 0},
        instruction_case{"evex_rip", b({0x62, 0xF1, 0x7C, 0x48, 0x10, 0x05, 1, 2, 3, 4}), 10, 6},
        instruction_case{"address_size_rip", b({0x67, 0x8B, 0x05, 1, 2, 3, 4}), 7, 0},
        instruction_case{"moffs", b({0xA1, 1, 2, 3, 4, 5, 6, 7, 8}), 9, 0},
        instruction_case{"enter", b({0xC8, 1, 2, 3}), 4, 0},
        instruction_case{"invalid_in_64_bit", b({0x06}), 0, 0},
        instruction_case{"prefixes_only", std::string(15, '\x66'), 0, 0},
        instruction_case{"fifteen_bytes",
                         std::string(8, '\x2E') + b({0x48, 0x8B, 0x05, 1, 2, 3, 4}), 15, 11},
        instruction_case{"sixteen_bytes",
                         std::string(9, '\x2E') + b({0x48, 0x8B, 0x05, 1, 2, 3, 4}), 0, 0},
        instruction_case{"rex_as_sixteenth_byte", std::string(14, '\x2E') + b({0x48, 0x90}), 0, 0},
        instruction_case{"immediate_past_fifteen", std::string(11, '\x2E') + b({0xB8, 1, 2, 3, 4}),
                         0, 0}),
    [](const testing::TestParamInfo<instruction_case> &info) { return info.param.label; });

// A map goes through its coding unchanged.
TEST(AddressMap, GoesThroughItsCodingUnchanged) {
    address_map map = {
        {0, 5}, {1, -5}, {0x400000, 1 << 20}, {0x400001, INT64_MIN}, {UINT64_MAX, INT64_MAX}};
    std::vector<unsigned char> coded = varn::compact::encode_address_map(map);
    address_map back;
    ASSERT_TRUE(varn::compact::decode_address_map(coded.data(), coded.size(), &back));
    ASSERT_EQ(back.size(), map.size());
    for (std::size_t k = 0; k < map.size(); ++k) {
        EXPECT_EQ(back[k].from, map[k].from);
        EXPECT_EQ(back[k].delta, map[k].delta);
    }
    EXPECT_EQ(varn::compact::map_address(map, 0x3FFFFF), 0x3FFFFFu - 5);
    EXPECT_EQ(varn::compact::map_address(map, 0x400000), 0x400000u + (1u << 20));
    EXPECT_EQ(varn::compact::map_address({{10, 3}}, 9), 9u);
}

struct map_refusal {
    const char *label;
    std::string bytes;
};

void PrintTo(const map_refusal &c, std::ostream *os) {
    *os << c.label;
}

class AddressMapRefusal : public testing::TestWithParam<map_refusal> {};

TEST_P(AddressMapRefusal, IsNoMap) {
    const std::string &s = GetParam().bytes;
    address_map map;
    EXPECT_FALSE(varn::compact::decode_address_map(
        reinterpret_cast<const unsigned char *>(s.data()), s.size(), &map));
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, AddressMapRefusal,
    testing::Values(map_refusal{"delta_missing", b({0x10})},
                    map_refusal{"number_cut", b({0x10, 0x80})},
                    map_refusal{"two_anchors_at_one_address", b({0x10, 0x02, 0x00, 0x02})},
                    map_refusal{"number_of_eleven_bytes", b({0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
                                                             0x80, 0x80, 0x80, 0x80, 0x00, 0x00})},
                    map_refusal{"number_past_64_bits", b({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                          0xFF, 0xFF, 0x02, 0x00})},
                    map_refusal{"address_past_2_64", b({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                        0xFF, 0xFF, 0x01, 0x00, 0x01, 0x00})}),
    [](const testing::TestParamInfo<map_refusal> &info) { return info.param.label; });

// The synthetic executables are what the reader expects: one section of code, read whole.
TEST(ElfReader, FindsTheCodeOfAnExecutable) {
    test::elf_pair p = test::make_elf_pair(5, 50);
    varn::compact::elf_image image;
    ASSERT_TRUE(varn::compact::read_elf_x86_64(
        reinterpret_cast<const unsigned char *>(p.original.data()), p.original.size(), &image));
    ASSERT_EQ(image.code.size(), 1u);
    EXPECT_EQ(image.code[0].name, ".text");
    EXPECT_EQ(image.code[0].offset, 0x100u);
    EXPECT_EQ(image.loads.size(), 1u);
}

// Every byte of the headers and the section table changed, and the file cut at every
// length within them: the reader and the rewrite stay within the file (the sanitizers and
// valgrind see to that), and the rewrite changes only what an identity map leaves alone:
// nothing.
TEST(ElfReader, NeverReadsOutsideAFileThatLies) {
    test::elf_pair p = test::make_elf_pair(6, 12);
    const std::string &good = p.original;
    std::size_t table = good.size() - 6 * 64;
    std::vector<std::size_t> places;
    for (std::size_t at = 0; at < 120; ++at) {
        places.push_back(at);
    }
    for (std::size_t at = table; at < good.size(); ++at) {
        places.push_back(at);
    }
    std::mt19937 rng(6);
    for (std::size_t at : places) {
        for (unsigned value : {0x00u, 0xFFu, static_cast<unsigned>(rng() & 0xFF)}) {
            std::string bad = good;
            bad[at] = static_cast<char>(value);
            for (std::size_t length : {bad.size(), at + 1}) {
                std::string cut = bad.substr(0, length);
                std::string copy = cut;
                auto *d = reinterpret_cast<const unsigned char *>(cut.data());
                varn::compact::elf_image image;
                varn::compact::read_elf_x86_64(d, cut.size(), &image);
                for (const varn::compact::elf_section &s : image.code) {
                    ASSERT_LE(s.offset + s.file_size, cut.size()) << at;
                }
                EXPECT_EQ(
                    varn::compact::rewrite_references(
                        d, cut.size(), {{0, 0}}, reinterpret_cast<unsigned char *>(copy.data())),
                    0u);
                EXPECT_TRUE(copy == cut) << at;
                // A map that moves everything: whatever it rewrites stays within the copy.
                varn::compact::rewrite_references(d, cut.size(), {{0, 4096}, {0x400800, -64}},
                                                  reinterpret_cast<unsigned char *>(copy.data()));
                EXPECT_EQ(copy.size(), cut.size());
            }
        }
    }
}

// The rewrite follows the map: with the data moved away from the code, every reference of
// the code into the data changes by that distance and every other one stays; with everything
// moved alike, or nothing, nothing changes.
TEST(Rewrite, MovesTheReferencesAsTheMapSays) {
    test::elf_pair p = test::make_elf_pair(7, 40);
    auto *d = reinterpret_cast<const unsigned char *>(p.original.data());
    varn::compact::elf_image image;
    ASSERT_TRUE(varn::compact::read_elf_x86_64(d, p.original.size(), &image));
    ASSERT_EQ(image.sections.size(), 4u);
    ASSERT_EQ(image.sections[1].name, ".rodata");
    const std::uint64_t data = image.sections[1].address;
    for (const address_map &still : {address_map{{0, 0}}, address_map{{0, 0x1000}}}) {
        std::string copy = p.original;
        EXPECT_EQ(varn::compact::rewrite_references(d, p.original.size(), still,
                                                    reinterpret_cast<unsigned char *>(copy.data())),
                  0u);
        EXPECT_TRUE(copy == p.original);
    }
    std::string copy = p.original;
    std::uint64_t rewritten = varn::compact::rewrite_references(
        d, p.original.size(), {{data, 0x40}}, reinterpret_cast<unsigned char *>(copy.data()));
    const varn::compact::elf_section &text = image.code[0];
    std::uint64_t into_data = 0;
    varn::compact::x86_references(
        d + text.offset, text.file_size, [&](std::size_t, std::size_t field, std::size_t end) {
            auto before = static_cast<std::int32_t>(varn::load32(d + text.offset + field));
            auto after = static_cast<std::int32_t>(varn::load32(
                reinterpret_cast<const unsigned char *>(copy.data()) + text.offset + field));
            std::uint64_t target = text.address + end + static_cast<std::uint64_t>(before);
            bool moved = target >= data;
            into_data += moved;
            EXPECT_EQ(after, moved ? before + 0x40 : before) << field;
        });
    EXPECT_GT(into_data, 10u);
    EXPECT_EQ(rewritten, into_data);
}

// Code of several pieces, some of it garbled so that a piece decoded from its own start is
// out of step with the decoding from the section's start for a while: the copy is the same
// for any number of threads.
TEST(Rewrite, IsTheSameForAnyNumberOfThreads) {
    test::elf_pair p = test::make_elf_pair(8, 30000);
    std::string file = p.original;
    std::mt19937 rng(8);
    for (int k = 0; k < 2000; ++k) {
        file[0x100 + rng() % (file.size() / 2)] = static_cast<char>(rng());
    }
    auto *d = reinterpret_cast<const unsigned char *>(file.data());
    varn::compact::elf_image image;
    ASSERT_TRUE(varn::compact::read_elf_x86_64(d, file.size(), &image));
    ASSERT_EQ(image.code.size(), 1u);
    ASSERT_GT(image.code[0].file_size, std::size_t{3} << 20);
    const address_map map = {
        {0x400000, 16}, {0x400000 + (1 << 20), -48}, {image.sections[1].address, 0x40}};
    std::string one = file;
    std::uint64_t rewritten = varn::compact::rewrite_references(
        d, file.size(), map, reinterpret_cast<unsigned char *>(one.data()), 1);
    EXPECT_GT(rewritten, 1000u);
    for (unsigned threads : {2u, 5u, 16u}) {
        std::string many = file;
        EXPECT_EQ(varn::compact::rewrite_references(
                      d, file.size(), map, reinterpret_cast<unsigned char *>(many.data()), threads),
                  rewritten)
            << threads;
        EXPECT_TRUE(many == one) << threads << " threads";
    }
}

// The plan of a pair whose code moved, from alignments of a window of the modified file each
// (where the window's first 32 bytes are found near it in the original): the map has many
// anchors in the order of their addresses, and is the same for any number of threads, though its
// code is decoded in pieces on several threads and its observations sorted a range of addresses at
// a time.
TEST(Plan, IsTheSameForAnyNumberOfThreads) {
    test::elf_pair p = test::make_elf_pair(9, 30000);
    const std::string &a = p.original, &b = p.modified;
    ASSERT_GT(a.size(), std::size_t{3} << 20);
    std::vector<varn::compact::alignment> aligned;
    constexpr std::size_t window = 16384, reach = 65536, seed = 32;
    for (std::size_t j = 0; j + window <= b.size(); j += window) {
        std::size_t lo = j > reach ? j - reach : 0;
        std::size_t hi = std::min(a.size(), j + reach + seed);
        auto it = std::search(a.begin() + static_cast<std::ptrdiff_t>(lo),
                              a.begin() + static_cast<std::ptrdiff_t>(hi),
                              b.begin() + static_cast<std::ptrdiff_t>(j),
                              b.begin() + static_cast<std::ptrdiff_t>(j + seed));
        std::size_t from = static_cast<std::size_t>(it - a.begin());
        if (it != a.begin() + static_cast<std::ptrdiff_t>(hi) && from + window <= a.size()) {
            aligned.push_back({j, from, window});
        }
    }
    ASSERT_GT(aligned.size(), 50u);
    varn::compact::inputs in{reinterpret_cast<const unsigned char *>(a.data()), a.size(),
                             reinterpret_cast<const unsigned char *>(b.data()), b.size()};
    const address_map one = varn::compact::plan_address_map(in, aligned, 1);
    EXPECT_GT(one.size(), 2u);
    for (std::size_t k = 1; k < one.size(); ++k) {
        EXPECT_LT(one[k - 1].from, one[k].from) << "anchor " << k;
    }
    for (unsigned threads : {2u, 5u, 16u}) {
        address_map many = varn::compact::plan_address_map(in, aligned, threads);
        ASSERT_EQ(many.size(), one.size()) << threads << " threads";
        for (std::size_t k = 0; k < one.size(); ++k) {
            EXPECT_EQ(many[k].from, one[k].from) << threads << " threads, anchor " << k;
            EXPECT_EQ(many[k].delta, one[k].delta) << threads << " threads, anchor " << k;
        }
    }
}

// An original whose code is spoiled so that a decoding that starts elsewhere than the true
// one is out of step with it for a while; spoil() returns the offsets near which ranges are to
// start densely. With `dense_map`, the map has an anchor every few hundred bytes of the
// addresses (some of the references land between two close ones) instead of three; `keep`
// bounds the changed fields the rewriter keeps, so that the pieces behind are decoded again.
struct spoiled_code {
    const char *label;
    std::vector<std::uint64_t> (*spoil)(std::string &file, const varn::compact::elf_section &code,
                                        std::mt19937 &rng);
    bool dense_map = false;
    std::uint64_t keep = varn::compact::reference_rewriter::most_kept;
};

void PrintTo(const spoiled_code &c, std::ostream *os) {
    *os << c.label;
}

class RewriteByRanges : public testing::TestWithParam<spoiled_code> {};

std::vector<std::uint64_t> garble(std::string &file, const varn::compact::elf_section &,
                                  std::mt19937 &rng) {
    for (int k = 0; k < 2000; ++k) {
        file[0x100 + rng() % (file.size() / 2)] = static_cast<char>(rng());
    }
    return {};
}

const spoiled_code spoiled_codes[] = {
    {"garbled bytes", garble},
    {"garbled bytes, dense map", garble, true},
    {"garbled bytes, few fields kept", garble, false, 16384},
    // Bytes of E8 are calls from wherever they are decoded, 5 bytes apart: two decodings that
    // enter a run of them out of step stay so to its end, and find different references. The
    // runs begin a little before a multiple of the chunk at several phases, and each ends
    // either a few hundred bytes behind it or two chunks on.
    {"runs of calls across chunks",
     [](std::string &file, const varn::compact::elf_section &code, std::mt19937 &) {
         constexpr std::uint64_t chunk = varn::compact::reference_rewriter::chunk;
         std::vector<std::uint64_t> places;
         for (std::uint64_t k = 0; k < 12; ++k) {
             std::uint64_t at = (code.offset / chunk + 8 + 24 * k) * chunk;
             std::uint64_t begin = at - 160 - k % 5;
             std::uint64_t end = k % 3 == 2 ? at + 2 * chunk : at + 100 + 40 * (k % 4);
             EXPECT_LE(end, code.offset + code.file_size);
             std::fill(file.begin() + static_cast<std::ptrdiff_t>(begin),
                       file.begin() + static_cast<std::ptrdiff_t>(end), '\xE8');
             places.push_back(at);
         }
         return places;
     }},
};

// The copy made a range at a time is rewrite_references' copy, whatever the ranges: of any
// length at any place (within one field, across chunks and pieces, from just before or just
// behind the places the code was spoiled at), with the code decoded ahead first or only as the
// ranges need it; and every chunk in a shuffled order, on several threads at once.
TEST_P(RewriteByRanges, MakeTheSameCopy) {
    test::elf_pair p = test::make_elf_pair(8, 30000);
    std::string file = p.original;
    std::mt19937 rng(9);
    auto *d = reinterpret_cast<const unsigned char *>(file.data());
    varn::compact::elf_image image;
    ASSERT_TRUE(varn::compact::read_elf_x86_64(d, file.size(), &image));
    ASSERT_EQ(image.code.size(), 1u);
    const std::vector<std::uint64_t> places = GetParam().spoil(file, image.code[0], rng);
    ASSERT_TRUE(varn::compact::read_elf_x86_64(d, file.size(), &image));
    address_map map = {
        {0x400000, 16}, {0x400000 + (1 << 20), -48}, {image.sections[1].address, 0x40}};
    if (GetParam().dense_map) {
        map.clear();
        std::uint64_t end = image.sections.back().address + image.sections.back().size;
        for (std::uint64_t a = 0x400000 + rng() % 64; a < end; a += 1 + rng() % 512) {
            map.push_back({a, static_cast<std::int64_t>(rng() % 4096) - 2048});
        }
        ASSERT_GT(map.size(), 1000u);
    }
    std::string whole = file;
    ASSERT_GT(varn::compact::rewrite_references(d, file.size(), map,
                                                reinterpret_cast<unsigned char *>(whole.data())),
              1000u);
    constexpr std::uint64_t chunk = varn::compact::reference_rewriter::chunk;
    struct range {
        std::uint64_t from, to;
    };
    std::vector<range> ranges;
    for (int k = 0; k < 3000; ++k) {
        std::uint64_t from = rng() % file.size();
        std::uint64_t n = 1 + rng() % (k % 3 == 0 ? 8 : 3 * chunk);
        ranges.push_back({from, std::min<std::uint64_t>(file.size(), from + n)});
    }
    for (std::uint64_t at : places) {
        for (std::uint64_t from = at - 128; from < at + 320; ++from) {
            ranges.push_back({from, from + 1 + rng() % 8});
            ranges.push_back({from, from + chunk});
        }
    }
    for (bool ahead : {false, true}) {
        varn::compact::reference_rewriter w;
        w.prepare(d, file.size(), map, {}, GetParam().keep);
        while (ahead && w.decode_ahead()) {
        }
        for (const range &r : ranges) {
            std::string part(r.to - r.from, '\0');
            w.rewrite(r.from, r.to, reinterpret_cast<unsigned char *>(part.data()));
            ASSERT_TRUE(part == whole.substr(r.from, r.to - r.from))
                << "[" << r.from << ", " << r.to << ")" << (ahead ? " decoded ahead" : "");
        }
        EXPECT_FALSE(w.out_of_memory());
    }
    varn::compact::reference_rewriter w;
    w.prepare(d, file.size(), map, {}, GetParam().keep);
    EXPECT_TRUE(test::copy_by_shuffled_chunks(w, file.size(), chunk, rng) == whole);
}

INSTANTIATE_TEST_SUITE_P(Rewrite, RewriteByRanges, testing::ValuesIn(spoiled_codes));

} // namespace

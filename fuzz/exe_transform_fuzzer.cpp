// The executable and module transforms on arbitrary files: an input is split as for the other
// targets, into a file and a second one; both are made to start as an ELF file of x86-64 (so
// that the mutations reach the tables, the sections and the code), then the first is
// transformed by the map that the plan finds against the second and by a map read from the
// input's last bytes. The same is done with both made to start as a WebAssembly module, whose
// copy made a range at a time must also be the whole copy. Whatever the files claim, nothing
// reads or writes outside them (the sanitizers watch that), maps of no movement change
// nothing, and the plans' maps go through their coding.
#include "compact/exe_plan.h"
#include "compact/exe_transform.h"
#include "compact/exe_wasm.h"
#include "compact/exe_x86.h"
#include "fuzz_support.h"

#include <cstdint>
#include <string>

namespace {

void make_elf(std::string *f) {
    static const char head[] = "\x7f"
                               "ELF\x02\x01";
    if (f->size() >= 20) {
        f->replace(0, 6, head, 6);
        (*f)[18] = 62;
        (*f)[19] = 0;
    }
}

const unsigned char *bytes(const std::string &s) {
    return reinterpret_cast<const unsigned char *>(s.data());
}

void make_module(std::string *f) {
    static const char head[] = "\0asm\x01\0\0\0";
    if (f->size() >= 8) {
        f->replace(0, 8, head, 8);
    }
}

void check_module(std::string original, std::string modified) {
    make_module(&original);
    make_module(&modified);
    auto *o = bytes(original);
    // Every field lies within its body, and its body within the file.
    varn::compact::wasm_code code;
    std::uint64_t fields = 0;
    if (varn::compact::read_wasm(o, original.size(), &code)) {
        FUZZ_CHECK(code.bodies <= code.end && code.end <= original.size());
        std::uint64_t begin = 0, end = 0;
        for (std::uint64_t at = code.bodies;
             at < code.end && varn::compact::wasm_body(o, code, at, &begin, &end); at = end) {
            FUZZ_CHECK(at < begin && begin <= end && end <= code.end);
            std::uint64_t first = varn::compact::wasm_instructions(o, begin, end);
            FUZZ_CHECK(first >= begin && first <= end);
            varn::compact::wasm_fields(
                o, end, first, end,
                [&](varn::compact::wasm_field, std::uint64_t field, unsigned length) {
                    FUZZ_CHECK(field > first && length >= 1 && length <= 10 &&
                               field + length <= end);
                    ++fields;
                });
        }
    }
    std::string copy = original;
    auto *c = reinterpret_cast<unsigned char *>(copy.data());
    FUZZ_CHECK(varn::compact::rewrite_wasm(o, original.size(), {{{0, 0}}, {{0, 0}}}, c, 2) == 0);
    FUZZ_CHECK(copy == original);

    varn::compact::inputs in{o, original.size(), bytes(modified), modified.size()};
    std::uint64_t common = std::min(original.size(), modified.size());
    std::vector<varn::compact::alignment> aligned;
    if (common > 0) {
        aligned.push_back({0, 0, common});
    }
    varn::compact::wasm_maps maps = varn::compact::plan_wasm_maps(in, aligned);
    std::vector<unsigned char> coded = varn::compact::encode_wasm_maps(maps);
    varn::compact::wasm_maps back;
    FUZZ_CHECK(varn::compact::decode_wasm_maps(coded.data(), coded.size(), &back));
    FUZZ_CHECK(back.constants.size() == maps.constants.size() &&
               back.functions.size() == maps.functions.size());
    // A map read from the second file's bytes when they are one, else one that moves all.
    if (!varn::compact::decode_wasm_maps(bytes(modified), modified.size(), &back)) {
        back = {{{0, 1}}, {{0, 1}}};
    }
    for (const varn::compact::wasm_maps *m : {&maps, &back}) {
        copy = original;
        FUZZ_CHECK(varn::compact::rewrite_wasm(o, original.size(), *m, c) <= fields);
        // Made a range at a time, backwards and in steps the second file's length sets.
        varn::compact::wasm_rewriter w;
        w.prepare(o, original.size(), *m);
        const std::uint64_t step = 1 + modified.size() % 5000;
        std::string part;
        for (std::uint64_t to = original.size(); to > 0;) {
            std::uint64_t from = to > step ? to - step : 0;
            part.assign(to - from, '\0');
            w.rewrite(from, to, reinterpret_cast<unsigned char *>(part.data()));
            FUZZ_CHECK(part == copy.substr(from, to - from));
            to = from;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string original, modified;
    if (!fuzz::split(data, size, &original, &modified)) {
        return 0;
    }
    check_module(original, modified);
    make_elf(&original);
    make_elf(&modified);

    std::string copy = original;
    auto *c = reinterpret_cast<unsigned char *>(copy.data());
    FUZZ_CHECK(varn::compact::rewrite_references(bytes(original), original.size(), {{0, 0}}, c) ==
               0);
    FUZZ_CHECK(copy == original);

    // Every byte of the file decoded as code.
    std::size_t seen = 0;
    varn::compact::x86_references(bytes(original), original.size(),
                                  [&](std::size_t start, std::size_t field, std::size_t end) {
                                      FUZZ_CHECK(start < field && field + 4 <= end &&
                                                 end <= original.size() && end - start <= 15);
                                      ++seen;
                                  });

    // The plan against the second file, as if one alignment carried all of it.
    varn::compact::inputs in{bytes(original), original.size(), bytes(modified), modified.size()};
    std::uint64_t common = std::min(original.size(), modified.size());
    std::vector<varn::compact::alignment> aligned;
    if (common > 0) {
        aligned.push_back({0, 0, common});
    }
    varn::compact::address_map map = varn::compact::plan_address_map(in, aligned);
    std::vector<unsigned char> coded = varn::compact::encode_address_map(map);
    varn::compact::address_map back;
    FUZZ_CHECK(varn::compact::decode_address_map(coded.data(), coded.size(), &back));
    FUZZ_CHECK(back.size() == map.size());
    varn::compact::rewrite_references(bytes(original), original.size(), map, c);
    FUZZ_CHECK(copy.size() == original.size());

    // A map read from the second file's bytes, when they are one.
    if (varn::compact::decode_address_map(bytes(modified), modified.size(), &back)) {
        copy = original;
        varn::compact::rewrite_references(bytes(original), original.size(), back,
                                          reinterpret_cast<unsigned char *>(copy.data()));
        FUZZ_CHECK(copy.size() == original.size());
    }
    return 0;
}

// The executable transform on arbitrary files: an input is split as for the other targets,
// into a file and a second one; both are made to start as an ELF file of x86-64 (so that the
// mutations reach the tables, the sections and the code), then the first is transformed by
// the map that the plan finds against the second and by a map read from the input's last
// bytes. Whatever the files claim, nothing reads or writes outside them (the sanitizers watch
// that), a map of no movement changes nothing, and the plan's map goes through its coding.
#include "compact/exe_plan.h"
#include "compact/exe_transform.h"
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string original, modified;
    if (!fuzz::split(data, size, &original, &modified)) {
        return 0;
    }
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

// Seeded pairs of small ELF executables of x86-64 whose second version moved the code: the
// same functions, calling one another and reading their data through RIP-relative operands,
// with a few functions grown, one added and one data item added, so that most references of
// the first version change their value in the second though their targets only moved. The
// same seed gives the same pair.
#pragma once

#include "reference_compact.h"

#include <cstdint>
#include <string>
#include <vector>

namespace test {

struct elf_pair {
    std::string original;
    std::string modified;
};

// About `functions` functions of code (at least 4).
elf_pair make_elf_pair(std::uint32_t seed, unsigned functions);

// The engine's transformed copy of `original` for a patch's transform kind and recorded
// maps: what the compact oracle is given to rebuild patches that name a transform.
std::string transformed_copy(const std::string &original, unsigned kind,
                             const std::vector<reference::address_anchors> &maps);

} // namespace test

// A second, deliberately plain reader of the compact patch, written from
// docs/compact-format.md and sharing no code with the engine: the oracle of the compact
// corruption sweep and fuzz target. It works on whole byte strings, one byte at a time.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace reference {

struct compact_outcome {
    enum verdict {
        rebuilt,        // `output` is the modified file
        not_compact,    // no magic: a reader of plain patches has it
        cut,            // no end marker
        damaged,        // the footer's checksum does not match
        newer,          // a later version, or a flag set
        invalid,        // checksum right, layout or operations wrong
        wrong_original, // the original's length or checksum is not the recorded one
        wrong_result,   // the rebuilt bytes do not have the recorded checksum
    };
    verdict verdict = not_compact;
    std::string modified_name;
    std::string output;
};

// The anchors of an address map a transform records: from this address (or value) of the
// original on, its addresses moved by this delta.
using address_anchors = std::vector<std::pair<std::uint64_t, std::int64_t>>;
// Makes the copy of `original` that a patch's blocks were made against, for the transform's
// kind (1, of x86-64 executables; 2, of WebAssembly modules) and the maps it records (one
// for kind 1; the constants' and the functions' for kind 2). The oracle reads the maps
// itself; finding the fields they move is the engine's decoders, which have tests of their
// own, so its users pass the engine's.
using transform_maker = std::string (*)(const std::string &original, unsigned kind,
                                        const std::vector<address_anchors> &maps);

// Without a transform_maker the oracle is a reader of version 1 only, and takes versions 2
// and 3 for later ones.
compact_outcome apply_compact(const std::string &original, const std::string &patch,
                              transform_maker make = nullptr);

// XXH3-128 of `bytes` in its canonical form.
std::string compact_checksum(const std::string &bytes);

// `patch` with its footer made right for what comes before it: the end marker put back
// and the checksum computed again. A patch too short for a footer is returned as it is.
std::string with_footer_fixed(std::string patch);

} // namespace reference

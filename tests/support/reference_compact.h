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

// The anchors of a version-2 patch's address map: from this address of the original on, its
// addresses moved by this delta.
using address_anchors = std::vector<std::pair<std::uint64_t, std::int64_t>>;
// Makes the copy of `original` that a version-2 patch's blocks were made against, for the
// anchors it records. The oracle reads the map itself; finding the references is the
// engine's instruction decoder, which has tests of its own, so its users pass the engine's.
using transform_maker = std::string (*)(const std::string &original,
                                        const address_anchors &anchors);

// Without a transform_maker the oracle is a reader of version 1 only, and takes version 2
// for a later version.
compact_outcome apply_compact(const std::string &original, const std::string &patch,
                              transform_maker make = nullptr);

// XXH3-128 of `bytes` in its canonical form.
std::string compact_checksum(const std::string &bytes);

// `patch` with its footer made right for what comes before it: the end marker put back
// and the checksum computed again. A patch too short for a footer is returned as it is.
std::string with_footer_fixed(std::string patch);

} // namespace reference

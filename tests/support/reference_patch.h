// A second, deliberately plain reader of the patch format, written from the format's
// description and sharing no code with the engine. The corruption sweep and the fuzz targets
// use it as their oracle: for any bytes it says which check fails, or what file the patch
// rebuilds, and the engine must agree.
//
// It works on whole byte strings and never on streams, so a fault in the engine's stream
// handling cannot hide behind the same fault here.
#pragma once

#include <cstdint>
#include <string>

namespace reference {

// The trailer as a reader sees it. `check` is 0 when the trailer is well formed, else the
// number (1 to 6) of the first check that fails; a length field that names a trailer too
// large for the 4096-byte buffer fails check 2.
struct trailer {
    int check = 0;
    std::uint32_t patchlen = 0; // the command stream's length
    std::uint32_t ofilelen = 0; // the recorded original length, 0 when none is recorded
    std::string original_name;  // as C strings: each ends at its first zero byte
    std::string modified_name;
};

trailer read_trailer(const std::string &patch);

// What the command stream of a well-formed patch does to `original`.
struct commands {
    bool well_formed = true;     // every command's fields and data lie within the stream
    bool within_original = true; // every match lies within the original
    std::uint32_t match_commands = 0;
    std::uint64_t match_bytes = 0;
    std::uint32_t addition_commands = 0;
    std::uint64_t addition_bytes = 0;
    std::string rebuilt; // meaningful only when both flags hold
};

commands run_commands(const std::string &patch, std::uint32_t patchlen,
                      const std::string &original);

// The command line's whole verdict on "apply -q ORIGINAL PATCH" without -o, run in an empty
// folder. Either `error` is the exact text on standard error (exit status 1, no output), or it
// is empty and `output_name` holds `rebuilt` (exit status 0).
struct apply_outcome {
    std::string error;
    std::string output_name;
    std::string rebuilt;
};

apply_outcome apply(const std::string &original, const std::string &patch,
                    const std::string &patch_name);

// The file name the command line writes for a recorded name: its last path component with
// control characters shown as '_'; empty when no usable name remains.
std::string output_name_for(const std::string &recorded);

} // namespace reference

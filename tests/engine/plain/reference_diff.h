// A plain, slow model of patch creation for the tests: every rule of the search written out
// step by step (chunked index building, buckets of at most 128 entries in insertion order,
// byte-by-byte verification and extension), sharing no code with the engine's search. The
// engine must produce exactly its bytes.
#pragma once

#include <cstdint>
#include <string>

namespace test {

// The patch that a run with index budget `budget` (62914560 for a process's first run) writes
// for these inputs and names; empty when the run finds no match.
std::string reference_patch(const std::string &original, const std::string &modified,
                            const std::string &fromname, const std::string &toname,
                            std::uint32_t budget);

} // namespace test

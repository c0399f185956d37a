// Seeded pairs of small WebAssembly modules whose second version moved what the first one's
// constants point at, as a toolchain that keeps addresses in 64-bit constants does: the same
// functions, calling one another, loading data through `i64.const` addresses and keeping
// resume points made of a function index shifted left 16 plus a block number, between
// instructions of every kind the decoder knows. The second version adds a function in the
// second half (the later indices grow by one), grows a datum there (the later addresses grow
// by 64) and grows a few functions. The same seed gives the same pair.
#pragma once

#include <cstdint>
#include <string>

namespace test {

struct wasm_pair {
    std::string original;
    std::string modified;
};

// About `functions` functions (at least 4).
wasm_pair make_wasm_pair(std::uint32_t seed, unsigned functions);

} // namespace test

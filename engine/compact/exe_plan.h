// Planning the executable transform when a patch is created: the address map from the
// alignments of a first search on the files as they are.
#pragma once

#include "compact/encode.h"
#include "compact/exe_transform.h"
#include "compact/exe_wasm.h"

#include <vector>

namespace varn::compact {

// The address map of the original's code and data as the modified file has moved them, from
// observations: each reference (of code, of data, of the unwinding tables) that an alignment
// carries into the modified file says where its place and its target went; the start of each
// aligned range, and of each allocated section that keeps its name, says so more weakly.
// Each address takes the delta most of its observations give; runs of addresses that agree
// become anchors, and a run of too little weight is left to its neighbours, since an anchor
// costs about what correcting a reference or two does. Empty when either file is no ELF file
// of x86-64 with code, which is to say the transform cannot pay. The work is shared among up
// to `threads` threads; the map is the same whatever their number.
address_map plan_address_map(const inputs &in, const std::vector<alignment> &aligned,
                             unsigned threads = 1);

// The maps of a WebAssembly original's `i64.const` values and `call` indices as the modified
// file has moved them: each such field that an alignment carries whole, opcode and all, to a
// field of the same kind observes where its value went; each value takes the move most of
// its observations give, and runs of values that agree become anchors as in
// plan_address_map. Both empty when either file is no module with code. The observations are
// made on up to `threads` threads; the maps are the same whatever their number.
wasm_maps plan_wasm_maps(const inputs &in, const std::vector<alignment> &aligned,
                         unsigned threads = 1);

} // namespace varn::compact

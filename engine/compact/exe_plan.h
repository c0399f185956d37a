// Planning the executable transform when a patch is created: the address map from the
// alignments of a first search on the files as they are.
#pragma once

#include "compact/encode.h"
#include "compact/exe_transform.h"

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

} // namespace varn::compact

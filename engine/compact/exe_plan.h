// Planning the executable transform when a patch is created: the address map from the
// alignments of a first search on the files as they are.
#pragma once

#include "compact/encode.h"
#include "compact/exe_transform.h"

#include <vector>

namespace varn::compact {

// The address map of the original's code and data as the modified file has moved them: each
// alignment of at least a few dozen bytes within loadable segments of both files says that
// the original's addresses it covers moved by the difference of its two addresses; an
// allocated section that keeps its name covers what no alignment does; a gap between two
// segments that moved alike is taken to have moved with them. Empty when either file is no
// ELF file of x86-64 with code, which is to say the transform cannot pay.
address_map plan_address_map(const inputs &in, const std::vector<alignment> &aligned);

} // namespace varn::compact

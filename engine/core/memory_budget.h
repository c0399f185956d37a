// The memory a create may take: what a front end asks for, or by default half of what the
// machine (or the control group the process runs in) has.
#pragma once

#include <cstdint>

namespace varn {

// Half the physical memory, or of the control group's limit where that is smaller (the
// group's and those above it, of version 2 or of version 1's memory controller); 0 when
// neither can be learnt.
std::uint64_t default_memory_budget();

// Reads a size as a user writes it: digits with an optional unit K, M, G or T (powers of
// 1024, either case, an optional "iB" or "B" after it), "512M", "4G", "1048576". False for
// anything else, for 0, and for a size past 2^64.
bool parse_memory_size(const char *text, std::uint64_t *bytes);

} // namespace varn

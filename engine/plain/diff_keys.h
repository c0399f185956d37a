// Creating a patch: the keys of the modified file's windows, as the scan and the marking
// threads ask the index about them before they look at its slots.
//
// Takes windows of the modified file (16 bytes each, a run of them from the bytes at p) and
// the built index. A window whose key the filter turns away has no entry; a key found to
// have no live entry left has none later either, since entries are only ever removed. Runs
// on whichever thread asks: the scan and each marking thread keep spent keys of their own.
#pragma once

#include "plain/search_index.h"

#include <cstdint>

namespace varn::detail {

// Keys known to have no live entry left: an entry once removed stays removed, so a key that
// had none keeps having none, and a scan that meets it again (a repeated block whose entries
// short matches have used up) need not walk its slots again. A few recent ones suffice.
class spent_keys {
  public:
    spent_keys() {
        for (std::uint32_t i = 0; i < size; ++i) {
            keys_[i] = ~i; // a key whose low bits are i is never ~i
        }
    }
    bool holds(std::uint32_t key) const { return keys_[key & (size - 1)] == key; }
    void add(std::uint32_t key) { keys_[key & (size - 1)] = key; }

  private:
    static constexpr std::uint32_t size = 4096;
    std::uint32_t keys_[size];
};

// Rolls the keys of the n windows from p into keys[], asking for their filter words as it
// goes, then lists in hit[] the windows whose key the filter passes and `spent` does not hold,
// with their keys in hitkeys[]. Returns how many it listed. With `passing`, also sets there
// bit at + j for each window j whose key the filter passes.
std::uint32_t passing_windows(const search_index &index, const spent_keys &spent,
                              const unsigned char *p, std::uint32_t n, std::uint32_t *keys,
                              std::uint32_t *hit, std::uint32_t *hitkeys,
                              std::uint64_t *passing = nullptr, std::uint64_t at = 0);

} // namespace varn::detail

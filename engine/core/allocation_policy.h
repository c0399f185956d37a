// What a run's allocations may do. Without a policy every allocation is asked of the system;
// a caller that lends the run a policy (tests do, to fail the n-th allocation) is asked first,
// once for each allocation that may fail the run, and may refuse it as if memory were
// exhausted. The engine then goes on exactly as when the system refuses.
#pragma once

#include <cstddef>

namespace varn {

class allocation_policy {
  public:
    // Whether the allocation of `bytes` bytes about to be made fails.
    virtual bool refuse(std::size_t bytes) = 0;

  protected:
    ~allocation_policy() = default;
};

inline bool refused(allocation_policy *policy, std::size_t bytes) {
    return policy && policy->refuse(bytes);
}

} // namespace varn

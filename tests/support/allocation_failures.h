// Allocations that fail on purpose: the policy a test lends the engine to have the n-th
// allocation from now on fail as if memory were exhausted.
#pragma once

#include "core/allocation_policy.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace test {

class allocation_failures final : public varn::allocation_policy {
  public:
    // The n-th allocation from now on (1: the next one) fails; 0 lets every one through.
    void fail_at(std::uint32_t n) { until_.store(n, std::memory_order_relaxed); }
    // Whether the allocation chosen is still to come.
    bool pending() const { return until_.load(std::memory_order_relaxed) != 0; }

    bool refuse(std::size_t) override {
        std::uint32_t left = until_.load(std::memory_order_relaxed);
        while (left != 0 && !until_.compare_exchange_weak(left, left - 1)) {
        }
        return left == 1;
    }

  private:
    std::atomic<std::uint32_t> until_{0};
};

// The policy the engine tests share, lent to the engine by reset_engine.
allocation_failures &allocations();
inline void fail_allocation_at(std::uint32_t n) {
    allocations().fail_at(n);
}
inline bool allocation_failure_pending() {
    return allocations().pending();
}

} // namespace test

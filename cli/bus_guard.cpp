#include "bus_guard.h"

#include "core/pages.h"

#include <atomic>
#include <csignal>
#include <cstdint>
#include <sys/mman.h>

namespace frontend {

namespace {

// Read once, before the handler can run: it may call nothing that is not signal-safe.
const std::uint64_t page = varn::page_size();

// Mapped files whose pages can vanish: a file cut short while it is mapped, or a page that
// cannot be read from its disk, raises SIGBUS at the first touch. Within a mapping listed
// here, the handler puts a page of zeros in its place and marks the mapping lost, so that
// the run goes on to its end and then fails with "Could not read", its output discarded,
// instead of the whole program (the desktop app too) being killed. Anything else goes to
// the handler that was there before.
struct guarded_range {
    std::atomic<bool> used{false};
    std::atomic<std::uintptr_t> begin{0}; // 0: not listed (yet)
    std::atomic<std::uintptr_t> end{0};
    std::atomic<bool> lost{false};
};
constexpr unsigned max_guarded = 32;
guarded_range guarded[max_guarded];
struct sigaction previous_bus_action {};

void on_bus_error(int signal, siginfo_t *info, void *context) {
    auto at = reinterpret_cast<std::uintptr_t>(info->si_addr);
    for (guarded_range &g : guarded) {
        std::uintptr_t begin = g.begin.load(std::memory_order_acquire);
        if (begin != 0 && at >= begin && at < g.end.load(std::memory_order_acquire)) {
            void *page_at = reinterpret_cast<void *>(varn::page_floor(at, page));
            if (mmap(page_at, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) !=
                MAP_FAILED) {
                g.lost.store(true, std::memory_order_relaxed);
                return; // the read is made again, and finds zeros
            }
        }
    }
    if (previous_bus_action.sa_flags & SA_SIGINFO) {
        previous_bus_action.sa_sigaction(signal, info, context);
        return;
    }
    if (previous_bus_action.sa_handler != SIG_DFL && previous_bus_action.sa_handler != SIG_IGN) {
        previous_bus_action.sa_handler(signal);
        return;
    }
    // As it was: the faulting read, made again, ends the program as it always would.
    sigaction(SIGBUS, &previous_bus_action, nullptr);
}

bool install_bus_handler() {
    struct sigaction action {};
    action.sa_sigaction = on_bus_error;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGBUS, &action, &previous_bus_action) == 0;
}

// The entry for [begin, begin + length), or -1 when none is free or there is no handler.
int guard_range(const void *begin, std::size_t length) {
    for (unsigned i = 0; i < max_guarded; ++i) {
        bool was = false;
        if (guarded[i].used.compare_exchange_strong(was, true)) {
            auto b = reinterpret_cast<std::uintptr_t>(begin);
            guarded[i].lost.store(false, std::memory_order_relaxed);
            guarded[i].end.store(b + varn::page_ceil(length, page), std::memory_order_release);
            guarded[i].begin.store(b, std::memory_order_release);
            return static_cast<int>(i);
        }
    }
    return -1;
}

void unguard_range(int i) {
    guarded[i].begin.store(0, std::memory_order_release);
    guarded[i].end.store(0, std::memory_order_release);
    guarded[i].used.store(false, std::memory_order_release);
}

class bus_guard_impl final : public varn::page_guard {
  public:
    int watch(const void *begin, std::size_t length) override { return guard_range(begin, length); }
    bool lost(int entry) const override {
        return entry >= 0 && guarded[entry].lost.load(std::memory_order_relaxed);
    }
    void unwatch(int entry) override {
        if (entry >= 0) {
            unguard_range(entry);
        }
    }
};

bus_guard_impl the_guard;

} // namespace

varn::page_guard *bus_guard() {
    static const bool installed = install_bus_handler();
    return installed ? &the_guard : nullptr;
}

} // namespace frontend

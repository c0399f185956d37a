#include "core/threads.h"

#include <sched.h>
#include <thread>

namespace varn {

unsigned thread_count(unsigned wanted) {
    if (wanted > 0) {
        return wanted < max_threads ? wanted : max_threads;
    }
    // The cores this process may run on, which a CPU set can make fewer than the machine's.
    unsigned cores = 0;
    cpu_set_t usable;
    if (sched_getaffinity(0, sizeof usable, &usable) == 0) {
        cores = static_cast<unsigned>(CPU_COUNT(&usable));
    }
    cores = cores > 0 ? cores : std::thread::hardware_concurrency();
    return cores == 0 ? 1 : cores < max_threads ? cores : max_threads;
}

} // namespace varn

// How many threads a run may use for work that does not change its result: by default one
// per core the process may run on, up to sixteen. Every patch is the same whatever the
// number.
#pragma once

namespace varn {

inline constexpr unsigned max_threads = 16;

// The number a run asks for (0: the default; 1 keeps all the work on the calling thread),
// made at most max_threads.
unsigned thread_count(unsigned wanted);

} // namespace varn

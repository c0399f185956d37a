// How many threads a run may use for work that does not change its result: by default one
// per core the process may run on, up to sixteen. Every patch is the same whatever the
// number.
#pragma once

namespace varn {

inline constexpr unsigned max_threads = 16;

// 0 goes back to the default; 1 keeps all the work on the calling thread.
void set_thread_count(unsigned threads);
unsigned thread_count();

} // namespace varn

// What outlives one create in a front end's session: the index budget of the plain search,
// raised by half (32-bit, wrapping) by every plain create, and the file caches, which stay
// filled after a create until the session's next one releases them (saying so) or the session
// ends. A front end keeps one session for as long as it runs and lends it to every run
// (run::owner); a run without one has a session of its own, which ends with it.
#pragma once

#include "core/run.h"
#include "plain/cache.h"

#include <cstdint>

namespace varn {

struct session {
    session() = default;
    session(const session &) = delete;
    session &operator=(const session &) = delete;
    ~session() {
        cleanup_cache(&fromcache);
        cleanup_cache(&tocache);
    }

    std::uint32_t indexsize = initial_indexsize;
    MEM_CACHE fromcache;
    MEM_CACHE tocache;
    bool dirty_caches = false; // both caches still hold an earlier create's data
};

} // namespace varn

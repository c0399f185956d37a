#include "core/tasks.h"

#include <new>
#include <system_error>

namespace varn {

unsigned thread_team::start(unsigned wanted) {
    wanted = wanted <= max_threads ? wanted : max_threads + 1;
    for (; started_ + 1 < wanted; ++started_) {
        try {
            helpers_[started_] = std::thread(&thread_team::work, this, started_ + 1,
                                             round_.load(std::memory_order_relaxed));
        } catch (const std::system_error &) {
            break; // fewer members
        } catch (const std::bad_alloc &) {
            break; // no memory for the thread's state: likewise
        }
    }
    return members();
}

void thread_team::go(part_fn part, void *context, bool beside) {
    part_ = part;
    context_ = context;
    beside_ = beside;
    busy_.store(started_, std::memory_order_relaxed);
    round_.fetch_add(1, std::memory_order_release);
    round_.notify_all();
}

void thread_team::run(part_fn part, void *context) {
    go(part, context, false);
    part(context, 0);
    wait();
}

void thread_team::launch(part_fn part, void *context) {
    go(part, context, true);
}

void thread_team::wait() {
    if (close_rounds_) {
        spin_until([&] { return busy_.load(std::memory_order_acquire) == 0; }, spin);
    }
    for (unsigned left; (left = busy_.load(std::memory_order_acquire)) != 0;) {
        busy_.wait(left, std::memory_order_acquire);
    }
}

void thread_team::work(unsigned member, std::uint32_t seen) {
    for (bool soon = true;;) {
        await(seen, soon);
        seen = round_.load(std::memory_order_acquire);
        if (stopping_) {
            return;
        }
        part_(context_, member);
        soon = !beside_; // read before the round ends: the next one may set it
        if (busy_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            busy_.notify_one();
        }
    }
}

// The round after `seen`, looked for a while before sleeping when it comes `soon`: not after
// work beside the caller, which then goes on alone for a while.
void thread_team::await(std::uint32_t seen, bool soon) {
    auto next = [&] { return round_.load(std::memory_order_acquire) != seen; };
    if (!close_rounds_ || !soon || !spin_until(next, spin)) {
        round_.wait(seen, std::memory_order_acquire);
    }
}

void thread_team::stop() {
    if (started_ == 0) {
        return;
    }
    stopping_ = true;
    round_.fetch_add(1, std::memory_order_release);
    round_.notify_all();
    for (unsigned t = 0; t < started_; ++t) {
        helpers_[t].join();
    }
    started_ = 0;
    stopping_ = false;
}

} // namespace varn

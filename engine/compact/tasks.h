// Running numbered tasks on several threads: each thread takes the next task still to do,
// the calling thread among them (as thread 0, the only one that may report progress). The
// results must not depend on which thread runs which task.
#pragma once

#include <atomic>
#include <cstddef>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace varn::compact {

// Runs task(k, t) for k in [0, count) on up to `threads` threads (t is the thread's number)
// until every task has run or one returns false. Returns false when a task returned false or
// ran out of memory (then *out_of_memory is set); the remaining tasks are not started.
template <class Task>
bool run_tasks(std::size_t count, unsigned threads, bool *out_of_memory, Task task) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false}, memory{false};
    auto work = [&](unsigned t) {
        try {
            for (std::size_t k; !failed.load(std::memory_order_relaxed) &&
                                (k = next.fetch_add(1, std::memory_order_relaxed)) < count;) {
                if (!task(k, t)) {
                    failed = true;
                }
            }
        } catch (const std::bad_alloc &) {
            memory = true;
            failed = true;
        }
    };
    std::vector<std::thread> helpers;
    for (unsigned t = 1; t < threads && t < count; ++t) {
        try {
            helpers.emplace_back(work, t);
        } catch (const std::system_error &) {
            break; // fewer helpers: the others take their tasks
        }
    }
    work(0);
    for (std::thread &h : helpers) {
        h.join();
    }
    *out_of_memory = memory;
    return !failed;
}

} // namespace varn::compact

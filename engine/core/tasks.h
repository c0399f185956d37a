// The engine's one way of running work on several threads. Every thread the engine starts is
// a member of a thread_team; the calling thread is the team's member 0.
//
// Two shapes of work, both on a team:
//   - rounds (run): every member runs its part of one stage side by side, the caller among
//     them, and the caller returns once all have. run_tasks shares numbered tasks out among
//     the members this way, each taking the next one still to do;
//   - work beside the caller (launch, wait): the helpers run their parts while the caller
//     goes on with its own work, and the caller waits for them where it needs to.
// A team started once serves any number of rounds: starting eight threads takes about half a
// millisecond, as long as a whole stage on a small input. The thread count and the cancel
// flag are the caller's to give; nothing here reads a setting of its own.
#pragma once

#include "core/threads.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <thread>
#include <type_traits>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace varn {

// Waits up to `micros` microseconds for ready() to hold, looking again and again, and says
// whether it did. A thread asleep takes up to a millisecond or two here to be woken, far
// longer than most waits between the threads of a build or a scan, so they look a while
// before they sleep.
template <class test> bool spin_until(test ready, unsigned micros) {
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(micros);
    do {
        for (int i = 0; i < 64; ++i) {
            if (ready()) {
                return true;
            }
#if defined(__x86_64__) || defined(__i386__)
            _mm_pause();
#endif
        }
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

// Numbered tasks 0 .. count - 1 shared out among the threads that take part: each takes the
// next one still to do, so that a thread slowed down, or started late, leaves the rest to
// the others and finds less left, or none.
class task_range {
  public:
    explicit task_range(std::size_t count = 0) : count_(count) {}
    task_range(const task_range &) = delete;
    task_range &operator=(const task_range &) = delete;

    std::size_t count() const { return count_; }
    // Before any task is taken.
    void set_count(std::size_t count) { count_ = count; }
    // The next task still to do; count() or more when none is left.
    std::size_t take() { return next_.fetch_add(1, std::memory_order_relaxed); }

  private:
    std::size_t count_;
    std::atomic<std::size_t> next_{0};
};

// Areas of memory cut into units of a fixed size, each a task: the units of one area follow
// one another from its start, the last one shorter where the area ends.
class memory_units {
  public:
    explicit memory_units(std::size_t unit) : unit_(unit) {}

    static constexpr unsigned most = 8; // areas
    // Before any unit is asked for: an area of `bytes` bytes from p.
    void add(void *p, std::size_t bytes) {
        if (count_ < most && bytes > 0) {
            areas_[count_++] = area{static_cast<unsigned char *>(p), bytes, units_};
            units_ += (bytes + unit_ - 1) / unit_;
        }
    }
    std::size_t units() const { return units_; }
    // Runs op on unit u (u < units()).
    template <class Op> void on_unit(std::size_t u, Op op) const {
        unsigned a = count_ - 1;
        while (areas_[a].first > u) {
            --a;
        }
        std::size_t from = (u - areas_[a].first) * unit_;
        std::size_t rest = areas_[a].bytes - from;
        op(areas_[a].p + from, rest < unit_ ? rest : unit_);
    }

  private:
    struct area {
        unsigned char *p;
        std::size_t bytes;
        std::size_t first; // its first unit
    };
    std::size_t unit_;
    area areas_[most] = {};
    unsigned count_ = 0;
    std::size_t units_ = 0;
};

// How a run of tasks ended.
enum class tasks_end {
    done,          // every task ran and returned true
    stopped,       // a task returned false
    cancelled,     // the cancel flag was set, before the tasks or while they ran
    out_of_memory, // a task threw std::bad_alloc
};

// Threads kept for several stages: the caller's thread is member 0, the helpers are members
// 1 .. members() - 1. Between parts the helpers wait on the team's round counter. One thread
// drives a team: it starts it, runs or launches one round at a time, and stops it. A part
// must not throw.
class thread_team {
  public:
    using part_fn = void (*)(void *context, unsigned member);

    // `close_rounds`: rounds that follow one another within a millisecond or so, as the
    // stages of a build do. The members then look for the next round, and the caller for the
    // end of one, a while before they sleep; others sleep at once and leave the cores to
    // the members still at work.
    explicit thread_team(bool close_rounds = false) : close_rounds_(close_rounds) {}
    thread_team(const thread_team &) = delete;
    thread_team &operator=(const thread_team &) = delete;
    ~thread_team() { stop(); }

    // Starts helpers until the team has `members` members (at least one, the caller; at most
    // max_threads helpers). Returns the members it has: fewer when the system gives fewer
    // threads.
    unsigned start(unsigned members);
    unsigned members() const { return started_ + 1; }

    // Runs part(context, m) for every member m side by side, member 0 on the calling
    // thread, and returns when all of them have.
    void run(part_fn part, void *context);
    template <class F> void run(F &&part) {
        run([](void *f, unsigned m) { (*static_cast<std::remove_reference_t<F> *>(f))(m); }, &part);
    }
    // Runs part(context, m) for the helpers m = 1 .. members() - 1, beside the caller, and
    // returns at once; wait() returns once they all have. context must stay valid until
    // then, and the team runs nothing else in between.
    void launch(part_fn part, void *context);
    void wait();

    // Runs task(k, m) for every k in [0, count) on the team's members (m: the member that
    // runs it; member 0 is the caller's thread), each member taking the next task still to
    // do, until every task has run or one returned false, cancel (when given) became true or
    // a task ran out of memory: then the tasks not started yet are not, and the end says
    // which. The cancel flag is looked at before each task and once more after the last, so
    // that a cancel asked for while the tasks ran is never lost. The results must not depend
    // on which member runs which task.
    template <class Task>
    tasks_end run_tasks(std::size_t count, const std::atomic<bool> *cancel, Task &&task);

    // Ends the helpers (after wait(), for a round launched); start may then be called again.
    void stop();

  private:
    static constexpr unsigned spin = 1000; // microseconds

    void go(part_fn part, void *context, bool beside);
    void work(unsigned member, std::uint32_t seen);
    void await(std::uint32_t seen, bool soon);

    const bool close_rounds_;
    // The round's part, and whether it was launched (no round follows closely), and the
    // stop: set before the round counter goes up, read by the helpers after it has.
    part_fn part_ = nullptr;
    void *context_ = nullptr;
    bool beside_ = false;
    bool stopping_ = false;
    std::atomic<std::uint32_t> round_{0}; // rounds so far, and the stop
    std::atomic<std::uint32_t> busy_{0};  // helpers still in the round's part
    unsigned started_ = 0;
    std::thread helpers_[max_threads];
};

// run_tasks on a team of up to `threads` members of its own, started for the call (fewer
// when there are fewer tasks, or when the system gives fewer threads) and ended before it
// returns.
template <class Task>
tasks_end run_tasks(std::size_t count, unsigned threads, const std::atomic<bool> *cancel,
                    Task &&task) {
    thread_team team;
    if (threads > 1 && count > 1) {
        team.start(count < threads ? static_cast<unsigned>(count) : threads);
    }
    return team.run_tasks(count, cancel, task);
}

template <class Task>
tasks_end thread_team::run_tasks(std::size_t count, const std::atomic<bool> *cancel, Task &&task) {
    task_range tasks(count);
    std::atomic<int> end{static_cast<int>(tasks_end::done)};
    std::atomic<bool> thrown{false};
    std::exception_ptr other; // the first exception but std::bad_alloc, thrown again here
    auto finish = [&](tasks_end e) {
        int expected = static_cast<int>(tasks_end::done);
        end.compare_exchange_strong(expected, static_cast<int>(e), std::memory_order_relaxed);
    };
    run([&](unsigned m) {
        try {
            for (std::size_t k;
                 end.load(std::memory_order_relaxed) == static_cast<int>(tasks_end::done) &&
                 (k = tasks.take()) < count;) {
                if (cancel && cancel->load(std::memory_order_relaxed)) {
                    finish(tasks_end::cancelled);
                } else if (!task(k, m)) {
                    finish(tasks_end::stopped);
                }
            }
        } catch (const std::bad_alloc &) {
            finish(tasks_end::out_of_memory);
        } catch (...) {
            finish(tasks_end::stopped);
            if (!thrown.exchange(true)) {
                other = std::current_exception();
            }
        }
    });
    if (other) {
        std::rethrow_exception(other);
    }
    if (cancel && cancel->load(std::memory_order_relaxed)) {
        finish(tasks_end::cancelled);
    }
    return static_cast<tasks_end>(end.load(std::memory_order_relaxed));
}

} // namespace varn

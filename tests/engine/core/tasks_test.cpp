// The task runner: every task runs once whatever the thread count, the caller's thread takes
// part, a cancel or a failing task stops what has not started, and a team that cannot have
// the threads it asks for still runs every part.
#include "core/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <sys/resource.h>
#include <thread>
#include <tuple>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VARN_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VARN_TEST_SANITIZED 1
#endif
#endif
#ifndef VARN_TEST_SANITIZED
#define VARN_TEST_SANITIZED 0
#endif
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#else
#define RUNNING_ON_VALGRIND 0
#endif

namespace {

using varn::tasks_end;

class TaskCounts : public testing::TestWithParam<std::tuple<unsigned, std::size_t>> {};

TEST_P(TaskCounts, EveryTaskRunsExactlyOnceOnAtMostTheThreadsAsked) {
    const auto [threads, count] = GetParam();
    std::unique_ptr<std::atomic<int>[]> runs(new std::atomic<int>[count + 1]());
    std::mutex lock;
    std::set<std::thread::id> seen;
    std::set<unsigned> members;
    const std::thread::id caller = std::this_thread::get_id();
    bool member_zero_is_caller = true;
    tasks_end end = varn::run_tasks(count, threads, nullptr, [&](std::size_t k, unsigned m) {
        runs[k].fetch_add(1);
        std::lock_guard<std::mutex> hold(lock);
        seen.insert(std::this_thread::get_id());
        members.insert(m);
        if (m == 0 && std::this_thread::get_id() != caller) {
            member_zero_is_caller = false;
        }
        return true;
    });
    EXPECT_EQ(end, tasks_end::done);
    for (std::size_t k = 0; k < count; ++k) {
        EXPECT_EQ(runs[k].load(), 1) << "task " << k;
    }
    EXPECT_EQ(runs[count].load(), 0);
    EXPECT_LE(seen.size(), threads == 0 ? 1u : threads);
    EXPECT_LE(seen.size(), count == 0 ? 1u : count);
    EXPECT_TRUE(member_zero_is_caller);
    for (unsigned m : members) {
        EXPECT_LT(m, threads == 0 ? 1u : threads);
    }
    if (threads <= 1 || count <= 1) {
        EXPECT_TRUE(seen.empty() || (seen.size() == 1 && *seen.begin() == caller));
    }
}

INSTANTIATE_TEST_SUITE_P(Runner, TaskCounts,
                         testing::Combine(testing::Values(0u, 1u, 2u, 3u, 8u, 16u, 40u),
                                          testing::Values(std::size_t{0}, std::size_t{1},
                                                          std::size_t{5}, std::size_t{2000})));

// How a run of 200 tasks ends when task 20 does something, with one thread (the tasks then
// run in order) and with several.
struct stop_case {
    const char *name;
    tasks_end expected;
    void (*at_20)(std::atomic<bool> &cancel); // may throw
    bool task_20_returns;
};

void PrintTo(const stop_case &c, std::ostream *os) {
    *os << c.name;
}

void set_flag(std::atomic<bool> &cancel) {
    cancel.store(true);
}
void nothing(std::atomic<bool> &) {}
void no_memory(std::atomic<bool> &) {
    throw std::bad_alloc();
}

const stop_case stop_cases[] = {
    {"Cancel", tasks_end::cancelled, set_flag, true},
    {"TaskFails", tasks_end::stopped, nothing, false},
    {"OutOfMemory", tasks_end::out_of_memory, no_memory, true},
};

class Stopping : public testing::TestWithParam<std::tuple<stop_case, unsigned>> {};

TEST_P(Stopping, TasksNotStartedStayUnstarted) {
    const auto [c, threads] = GetParam();
    constexpr std::size_t count = 200;
    std::atomic<bool> cancel{false};
    std::unique_ptr<std::atomic<int>[]> runs(new std::atomic<int>[count]());
    std::atomic<bool> twenty_done{false};
    tasks_end end = varn::run_tasks(count, threads, &cancel, [&](std::size_t k, unsigned) {
        if (k > 20 && threads > 1) {
            // The others wait for task 20, so that its end is seen before most tasks start.
            while (!twenty_done.load()) {
                std::this_thread::yield();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        runs[k].fetch_add(1);
        if (k != 20) {
            return true;
        }
        struct mark {
            std::atomic<bool> &done;
            ~mark() { done.store(true); }
        } marked{twenty_done};
        c.at_20(cancel);
        return c.task_20_returns;
    });
    EXPECT_EQ(end, c.expected);
    std::size_t ran = 0;
    for (std::size_t k = 0; k < count; ++k) {
        EXPECT_LE(runs[k].load(), 1);
        ran += static_cast<std::size_t>(runs[k].load());
    }
    EXPECT_EQ(runs[20].load(), 1);
    if (threads == 1) {
        EXPECT_EQ(ran, 21u); // tasks 0 to 20
    } else if (c.expected == tasks_end::cancelled) {
        // Each member may have started one more task before task 20 set the flag.
        EXPECT_LE(ran, 21u + threads);
    } else {
        // The members go on until task 20 has returned: a few tasks each at most.
        EXPECT_LT(ran, count / 2);
    }
}

INSTANTIATE_TEST_SUITE_P(Runner, Stopping,
                         testing::Combine(testing::ValuesIn(stop_cases), testing::Values(1u, 4u)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::to_string(std::get<1>(info.param));
                         });

TEST(Runner, ACancelBeforeTheRunStartsNoTask) {
    std::atomic<bool> cancel{true};
    std::atomic<int> runs{0};
    EXPECT_EQ(varn::run_tasks(100, 4, &cancel,
                              [&](std::size_t, unsigned) {
                                  ++runs;
                                  return true;
                              }),
              tasks_end::cancelled);
    EXPECT_EQ(runs.load(), 0);
}

// A cancel asked for during the last task still ends the run as cancelled.
TEST(Runner, ACancelDuringTheLastTaskIsNotLost) {
    std::atomic<bool> cancel{false};
    EXPECT_EQ(varn::run_tasks(10, 3, &cancel,
                              [&](std::size_t k, unsigned) {
                                  if (k == 9) {
                                      cancel = true;
                                  }
                                  return true;
                              }),
              tasks_end::cancelled);
}

TEST(Runner, AnyOtherExceptionReachesTheCallerAfterEveryThreadHasStopped) {
    std::atomic<int> running{0};
    auto run = [&] {
        varn::run_tasks(100, 4, nullptr, [&](std::size_t k, unsigned) {
            ++running;
            struct leave {
                std::atomic<int> &n;
                ~leave() { --n; }
            } left{running};
            if (k == 3) {
                throw std::runtime_error("task 3");
            }
            return true;
        });
    };
    EXPECT_THROW(run(), std::runtime_error);
    EXPECT_EQ(running.load(), 0);
}

// A team serves round after round: each member runs its part once a round, member 0 on the
// caller's thread, and a round sees what the other members wrote in the one before.
class Rounds : public testing::TestWithParam<bool> {};

TEST_P(Rounds, RunEveryMembersPartOnceARound) {
    varn::thread_team team(GetParam());
    const unsigned members = team.start(6);
    ASSERT_GE(members, 1u);
    ASSERT_LE(members, 6u);
    std::vector<int> value(members, 0), copy(members, 0);
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> zero_on_caller{true};
    for (int round = 0; round < 200; ++round) {
        team.run([&](unsigned m) {
            copy[m] = value[(m + 1) % members]; // the neighbour's, of the round before
            if (m == 0 && std::this_thread::get_id() != caller) {
                zero_on_caller = false;
            }
        });
        team.run([&](unsigned m) { value[m] = copy[m] + 1; });
    }
    for (unsigned m = 0; m < members; ++m) {
        EXPECT_EQ(value[m], 200) << "member " << m;
    }
    EXPECT_TRUE(zero_on_caller.load());
}

INSTANTIATE_TEST_SUITE_P(Team, Rounds, testing::Values(false, true), [](const auto &info) {
    return info.param ? "CloseRounds" : "SparseRounds";
});

TEST(Team, StartsAgainAfterItStopped) {
    varn::thread_team team;
    for (int time = 0; time < 3; ++time) {
        unsigned members = team.start(4);
        std::atomic<unsigned> ran{0};
        team.run([&](unsigned) { ++ran; });
        EXPECT_EQ(ran.load(), members);
        team.stop();
        EXPECT_EQ(team.members(), 1u);
    }
}

// Launched work runs beside the caller: here the helpers wait for the caller to go on, which
// it could not if it ran their parts itself.
TEST(Team, LaunchedPartsRunBesideTheCaller) {
    varn::thread_team team;
    const unsigned members = team.start(4);
    if (members < 2) {
        GTEST_SKIP() << "the system gave no thread";
    }
    struct shared {
        std::atomic<bool> go{false};
        std::atomic<unsigned> done{0};
        std::atomic<unsigned> bad_member{0};
    } s;
    team.launch(
        [](void *context, unsigned m) {
            auto &sh = *static_cast<shared *>(context);
            if (m == 0) {
                sh.bad_member = 1; // member 0 is the caller, which runs nothing launched
            }
            while (!sh.go.load()) {
                std::this_thread::yield();
            }
            ++sh.done;
        },
        &s);
    EXPECT_EQ(s.done.load(), 0u);
    s.go = true;
    team.wait();
    EXPECT_EQ(s.done.load(), members - 1);
    EXPECT_EQ(s.bad_member.load(), 0u);
}

TEST(MemoryUnits, CoverEveryAreaExactlyInUnits) {
    unsigned char a[1000], b[64], c[10];
    varn::memory_units units(100);
    units.add(a, sizeof a);
    units.add(b, 0); // nothing
    units.add(b, sizeof b);
    units.add(c, sizeof c);
    ASSERT_EQ(units.units(), 12u); // 10 + 1 + 1
    std::vector<std::pair<unsigned char *, std::size_t>> got;
    for (std::size_t u = 0; u < units.units(); ++u) {
        units.on_unit(u, [&](unsigned char *p, std::size_t n) { got.emplace_back(p, n); });
    }
    for (std::size_t u = 0; u < 10; ++u) {
        EXPECT_EQ(got[u], std::make_pair(a + 100 * u, std::size_t{100}));
    }
    EXPECT_EQ(got[10], std::make_pair(&b[0], std::size_t{64}));
    EXPECT_EQ(got[11], std::make_pair(&c[0], std::size_t{10}));
}

// Without room for a thread's stack the system gives no thread: the team then is the caller
// alone, and still runs every task.
TEST(Runner, WithoutThreadsEveryTaskRunsOnTheCaller) {
    if (VARN_TEST_SANITIZED || RUNNING_ON_VALGRIND) {
        GTEST_SKIP() << "the sanitizers and valgrind need address space of their own";
    }
    unsigned long pages = 0;
    if (FILE *f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%lu", &pages) != 1) {
            pages = 0;
        }
        std::fclose(f);
    }
    ASSERT_GT(pages, 0u);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &old), 0);
    // Some room for small allocations, none for an 8 MiB stack.
    rlimit tight = old;
    tight.rlim_cur = pages * 4096 + (std::size_t{1} << 20);
    ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
    std::atomic<int> runs{0};
    bool all_on_caller = true;
    const std::thread::id caller = std::this_thread::get_id();
    unsigned members = 0;
    tasks_end end;
    {
        varn::thread_team team;
        members = team.start(8);
        end = team.run_tasks(50, nullptr, [&](std::size_t, unsigned) {
            ++runs;
            all_on_caller = all_on_caller && std::this_thread::get_id() == caller;
            return true;
        });
    }
    setrlimit(RLIMIT_AS, &old);
    if (members > 1) {
        // Stacks that earlier threads of the process left behind are used again.
        GTEST_SKIP() << "the system gave threads within the limit";
    }
    EXPECT_EQ(members, 1u);
    EXPECT_EQ(end, tasks_end::done);
    EXPECT_EQ(runs.load(), 50);
    EXPECT_TRUE(all_on_caller);
}

} // namespace

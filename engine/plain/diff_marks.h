// Creating a patch: the threads that mark, ahead of the scan of a mapped modified file, the
// positions worth its looking at.
//
// Takes the built index and the mapped modified file; the run's thread starts and stops
// them, and the scan (on the run's thread) reads their marks. The marks leave out only
// positions with no live entry for their key, so the scan finds the same matches with them
// as without; where they are not there yet, the scan works its positions out itself.
#pragma once

#include "core/tasks.h"
#include "plain/diff_keys.h"
#include "plain/search_index.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace varn::detail {

// The positions of a mapped modified file where a live entry may hold the window's key,
// marked ahead of the scan by threads of their own: the filter passes and a live entry
// carries the key's bits. A position left unmarked has no live entry for its key, and never
// will, since entries are only ever removed; the scan looks at a marked one itself.
//
// The threads take stripes of positions in turn and keep the marks in a ring of stripes,
// so that they run at most a ring ahead of the scan (and their memory stays small). Where
// the scan catches up with them it works its positions out itself, so that threads too few
// or too slow never hold it up; a stripe it has passed is not marked any more.
class marker {
  public:
    marker() = default;
    marker(const marker &) = delete;
    marker &operator=(const marker &) = delete;
    ~marker() { stop(); }

    // Starts up to `threads` threads marking the windows of to[0 .. tolen). False (and nothing
    // running) when the system gives no threads or memory.
    bool start(const search_index &index, const unsigned char *to, std::uint32_t tolen,
               unsigned threads);
    // Asks the threads to stop and waits for them; the marks are then no longer to be used.
    void stop();

    // The scan is at `first` and would look at the marks up to `end` (at most a stripe
    // further): true when they are there, false when the threads have not got so far (the
    // scan then works those positions out itself). The stripes before first's are done with.
    bool reach(std::uint64_t first, std::uint64_t end) {
        auto passed = static_cast<std::uint32_t>(first / stripe);
        if (passed > passed_.load(std::memory_order_relaxed)) {
            {
                std::lock_guard<std::mutex> lock(lock_);
                // Release: the scan's reads of the stripes behind it come before a thread
                // that sees the new value marks over their places.
                passed_.store(passed, std::memory_order_release);
            }
            moved_.notify_all();
        }
        for (std::uint32_t k = passed; k * std::uint64_t{stripe} < end; ++k) {
            if (std::atomic_ref<std::uint32_t>(done_[k % ring_]).load(std::memory_order_acquire) !=
                k + 1) {
                return false;
            }
        }
        return true;
    }
    // Word w of the marks (positions 64 w .. 64 w + 63, bit p % 64 for position p), within
    // the range last reached.
    std::uint64_t word(std::uint64_t w) const {
        return bits_[(w / stripe_words) % ring_ * stripe_words + w % stripe_words];
    }

    static constexpr std::uint32_t stripe = 1u << 16; // positions a thread marks at a time

  private:
    static constexpr std::uint32_t ahead = 8; // stripes a thread marks ahead of the scan
    // How long a thread a ring ahead looks for the scan to move on before it sleeps, in
    // microseconds: the scan takes about a millisecond for a stripe of a large binary, and
    // each wake of a sleeping thread took the scan's own thread time (10 ms of swc's scan).
    static constexpr unsigned spin = 2000;
    static constexpr std::uint32_t stripe_words = stripe / 64;

    void work(unsigned t);
    void mark(std::uint32_t first, std::uint32_t count, std::uint64_t *bits, spent_keys &spent);

    const search_index *index_ = nullptr;
    const unsigned char *to_ = nullptr;
    std::uint32_t positions_ = 0; // windows wholly inside the file
    std::uint32_t stripes_ = 0;
    // The ring: a place for every thread's next `ahead` stripes, so that a place is reused
    // by the thread that used it last.
    std::uint32_t ring_ = 0;
    std::uint64_t *bits_ = nullptr;        // ring_ stripes of marks
    std::uint32_t *done_ = nullptr;        // per place: the stripe marked there, plus 1
    std::atomic<std::uint32_t> passed_{0}; // stripes the scan is done with
    std::mutex lock_;                      // for passed_ when a thread waits for it
    std::condition_variable moved_;
    std::atomic<bool> stop_{false};
    thread_team team_; // its helpers mark, the caller's thread scans
    bool launched_ = false;
    unsigned count_ = 0; // the team's helpers: the stripes are shared out among them
};

// The scan's marking threads: more than three do not keep up with it any better, since the
// scan's own reads of the original are what it waits for.
constexpr unsigned max_markers = 3;

} // namespace varn::detail

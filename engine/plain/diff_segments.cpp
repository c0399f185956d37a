/*
 * Worker threads draw segment numbers from a shared counter and scan each segment into its own
 * slot, while the search's thread collects the slots in order. An atomic stage per slot settles
 * who scans it: a thread moves it from open to taken, the search from open to own, and only one
 * exchange can win. A thread then ends its slot as found or failed.
 */
#include "plain/diff_segments.h"

#include <new>

namespace varn::detail {

namespace {

// A sink that lists the matches, of this file alone, so that the segment threads' scan is
// compiled for it here and inlined into their loop.
struct listing {
    match_list *list;
    const std::atomic<bool> *stop;
    template <class inputs> void advance(inputs &, std::uint64_t) {}
    bool visit(std::uint64_t, std::uint64_t) const {
        return !stop->load(std::memory_order_relaxed);
    }
    template <class inputs> bool matched(inputs &, const found_match &m) { return list->add(m); }
};

} // namespace

bool segment_scans::start(const search_index &index, const unsigned char *from,
                          const unsigned char *to, std::uint32_t fromlen, std::uint32_t tolen,
                          std::uint32_t positions, unsigned threads) {
    index_ = &index;
    in_ = mapped_inputs{from, to, nullptr, nullptr};
    fromlen_ = fromlen;
    tolen_ = tolen;
    positions_ = positions;
    // Rounds up, so a short last segment counts: 600000 positions make 3 segments of at most
    // 262144.
    count_ = (positions + segment - 1) / segment;
    states_ = new (std::nothrow) state[count_];
    if (!states_) {
        return false;
    }
    threads = threads < max_threads ? threads : max_threads;
    // The caller's thread is counted as a member, so a team of 1 has no helper to scan.
    if (team_.start(threads + 1) == 1) {
        stop();
        return false;
    }
    team_.launch([](void *self, unsigned) { static_cast<segment_scans *>(self)->work(); }, this);
    launched_ = true;
    return true;
}

void segment_scans::stop() {
    stop_.store(true, std::memory_order_relaxed);
    // The threads write into states_, so they must have ended before it is freed.
    if (launched_) {
        team_.wait();
        launched_ = false;
    }
    team_.stop();
    delete[] states_;
    states_ = nullptr;
}

void segment_scans::work() {
    small_tally removed;
    for (std::uint32_t j; (j = next_.fetch_add(1, std::memory_order_relaxed)) < count_;) {
        // Set anew each round, since a failed exchange overwrites it.
        int expected = open;
        if (stop_.load(std::memory_order_relaxed) ||
            !states_[j].stage.compare_exchange_strong(expected, taken)) {
            continue;
        }
        removed.clear();
        findings &f = states_[j].found;
        // One zeroed bit per position, in whole words: 4096 for a full segment.
        f.passing = static_cast<std::uint64_t *>(
            std::calloc((end(j) - begin(j) + 63) / 64, sizeof(std::uint64_t)));
        scanner sc(*index_, fromlen_, tolen_, removal_view(*index_, &removed));
        sc.note_passing(f.passing, begin(j));
        listing out{&f.matches, &stop_};
        std::uint64_t reached = 0;
        bool ok = f.passing && sc.scan(in_, nullptr, begin(j), end(j), out, &reached);
        {
            // Without the lock, the store and its notify could fall between take's check and its
            // sleep, and the wake-up would be lost.
            std::lock_guard<std::mutex> lock(lock_);
            states_[j].stage.store(ok ? found : failed, std::memory_order_release);
        }
        done_.notify_all();
    }
}

const segment_scans::findings *segment_scans::take(std::uint32_t j) {
    int expected = open;
    if (states_[j].stage.compare_exchange_strong(expected, own)) {
        return nullptr;
    }
    // Relies on the enum's order: found and failed lie above taken.
    auto ended = [&] { return states_[j].stage.load(std::memory_order_acquire) >= found; };
    if (!spin_until(ended, spin)) {
        std::unique_lock<std::mutex> lock(lock_);
        done_.wait(lock, ended);
    }
    return states_[j].stage.load(std::memory_order_relaxed) == found ? &states_[j].found : nullptr;
}

} // namespace varn::detail

/*
 * Tracks reads of a mapped file as bitmaps, one bit per 64 KiB region, and drops the mapped ranges
 * of regions that went cold. turn() finds the cold bits and either passes them straight to
 * give_back() or, with a helper thread, adds them to pending_ for work() to take. mark() sets bits
 * in now_ without the lock, so it must not overlap with turn().
 */
#include "plain/read_regions.h"

#include <cstring>

namespace varn {

read_regions::read_regions(const mapped_file &map, bool beside) : map_(map) {
    skew_ = reinterpret_cast<std::uintptr_t>(map.data()) & (region - 1);
    words_ = static_cast<std::size_t>(((skew_ + map.length()) >> region_bits) / 64 + 1);
    // Without a thread each turn gives its regions back itself.
    if (beside && team_.start(2) == 2) {
        team_.launch([](void *self, unsigned) { static_cast<read_regions *>(self)->work(); }, this);
    }
}

read_regions::~read_regions() {
    if (team_.members() > 1) {
        {
            std::lock_guard<std::mutex> lock(lock_);
            // Set under the lock, so the thread cannot miss it between testing its condition and
            // going to sleep.
            stopping_ = true;
        }
        wake_.notify_one();
        team_.wait();
        team_.stop();
    }
}

void read_regions::turn() {
    // The cold regions join those the thread has yet to give back, or take the place of the
    // bits just cleared.
    const bool beside = team_.members() > 1;
    std::uint64_t *cold = beside ? pending_ : now_;
    std::unique_lock<std::mutex> lock(lock_, std::defer_lock);
    if (beside) {
        lock.lock();
    }
    bool any = false;
    for (std::size_t w = 0; w < words_; ++w) {
        // With before 0110 and now 0010, only 0100 is cold.
        std::uint64_t c = before_[w] & ~now_[w];
        before_[w] = now_[w];
        now_[w] = 0;
        cold[w] |= c;
        any |= c != 0;
    }
    if (beside) {
        lock.unlock();
        if (any) {
            wake_.notify_one();
        }
    } else {
        give_back(cold);
    }
}

void read_regions::give_back(std::uint64_t *bits) const {
    constexpr std::size_t most = mapped_file::ranges_per_call;
    mapped_file::range runs[most];
    std::size_t n = 0;
    std::uint64_t first = 0; // of the run that `end` closes, once end > 0
    std::uint64_t end = 0;
    auto close = [&] {
        runs[n++] = mapped_file::range{offset_of(first), offset_of(end)};
        if (n == most) {
            map_.drop_ranges(runs, n);
            n = 0;
        }
    };
    for (std::size_t w = 0; w < words_; ++w) {
        for (std::uint64_t b = bits[w]; b; b &= b - 1) {
            std::uint64_t r = w * 64 + static_cast<std::uint64_t>(__builtin_ctzll(b));
            // Adjacent regions merge into one run: bits 3, 4, 5 and 9 give 3 to 6 and 9 to 10,
            // ends excluded. Region 0 equals the initial end, so it extends a run whose first is
            // already 0.
            if (end != r) {
                if (end > 0) {
                    close();
                }
                first = r;
            }
            end = r + 1;
        }
        bits[w] = 0;
    }
    if (end > 0) {
        close();
    }
    map_.drop_ranges(runs, n);
}

bool read_regions::any_pending() const {
    for (std::size_t w = 0; w < words_; ++w) {
        if (pending_[w]) {
            return true;
        }
    }
    return false;
}

void read_regions::work() {
    std::unique_lock<std::mutex> lock(lock_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || any_pending(); });
        if (stopping_) {
            return;
        }
        // Taking a private copy lets turn() add to pending_ while the ranges are dropped unlocked;
        // the wait's condition then finds those additions even if their notification came
        // meanwhile.
        std::memcpy(taken_, pending_, words_ * sizeof pending_[0]);
        std::memset(pending_, 0, words_ * sizeof pending_[0]);
        lock.unlock();
        give_back(taken_);
        lock.lock();
    }
}

} // namespace varn

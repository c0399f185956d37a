#include "plain/diff_marks.h"

#include "plain/crc32.h"

#include <cstdlib>
#include <cstring>

namespace varn::detail {

bool marker::start(const search_index &index, const unsigned char *to, std::uint32_t tolen,
                   unsigned threads) {
    index_ = &index;
    to_ = to;
    positions_ = tolen >= block_size ? tolen - (block_size - 1) : 0;
    stripes_ = (positions_ + stripe - 1) / stripe;
    threads = threads < max_threads ? threads : max_threads;
    count_ = threads > 0 ? team_.start(threads + 1) - 1 : 0;
    ring_ = count_ * ahead;
    if (count_ == 0) {
        return false;
    }
    // The marks only save the scan work: without memory for them the run goes on without
    // them, and says nothing.
    bits_ = static_cast<std::uint64_t *>(
        std::malloc(std::size_t{ring_} * stripe_words * sizeof(std::uint64_t)));
    done_ = static_cast<std::uint32_t *>(std::malloc(ring_ * sizeof(std::uint32_t)));
    if (!bits_ || !done_) {
        stop();
        return false;
    }
    std::memset(done_, 0, ring_ * sizeof(std::uint32_t));
    team_.launch([](void *self, unsigned m) { static_cast<marker *>(self)->work(m - 1); }, this);
    launched_ = true;
    return true;
}

void marker::stop() {
    {
        std::lock_guard<std::mutex> lock(lock_);
        stop_.store(true, std::memory_order_relaxed);
        passed_.store(stripes_, std::memory_order_relaxed); // none waits for the scan any more
    }
    moved_.notify_all();
    if (launched_) {
        team_.wait();
        launched_ = false;
    }
    team_.stop();
    std::free(bits_);
    bits_ = nullptr;
    std::free(done_);
    done_ = nullptr;
}

void marker::work(unsigned t) {
    spent_keys spent;
    for (std::uint32_t k = t; k < stripes_; k += count_) {
        // Its place in the ring is free once the scan is done with the stripe a ring back,
        // which this thread marked.
        auto place_free = [&] { return k < passed_.load(std::memory_order_acquire) + ring_; };
        if (!place_free() && !spin_until(place_free, spin)) {
            std::unique_lock<std::mutex> lock(lock_);
            moved_.wait(lock, place_free);
        }
        if (stop_.load(std::memory_order_relaxed)) {
            return;
        }
        if (k < passed_.load(std::memory_order_relaxed)) {
            continue; // the scan has gone past it without the marks
        }
        std::uint64_t *bits = bits_ + std::size_t{k % ring_} * stripe_words;
        std::memset(bits, 0, stripe_words * sizeof(std::uint64_t));
        std::uint32_t first = k * stripe;
        mark(first, positions_ - first < stripe ? positions_ - first : stripe, bits, spent);
        std::atomic_ref<std::uint32_t>(done_[k % ring_]).store(k + 1, std::memory_order_release);
    }
}

// Marks the positions first .. first + count - 1, in runs as the scan takes them: the keys
// rolled and the filter asked about all of a run at once, then the home slots of the keys
// that pass asked for ahead of their walks.
void marker::mark(std::uint32_t first, std::uint32_t count, std::uint64_t *bits,
                  spent_keys &spent) {
    constexpr std::uint32_t run = 256;
    constexpr std::uint32_t slot_ahead = 8;
    std::uint32_t keys[run];
    std::uint32_t hit[run];
    std::uint32_t hitkeys[run];
    std::uint32_t homes[run];
    const search_index &index = *index_;
    for (std::uint32_t base = first; base < first + count; base += run) {
        std::uint32_t n = first + count - base < run ? first + count - base : run;
        std::uint32_t hits = passing_windows(index, spent, to_ + base, n, keys, hit, hitkeys);
        for (std::uint32_t k = 0; k < hits; ++k) {
            homes[k] = index.home(hitkeys[k]);
            if (k < slot_ahead) {
                index.prefetch_slot(homes[k]);
            }
        }
        for (std::uint32_t k = 0; k < hits; ++k) {
            if (k + slot_ahead < hits) {
                index.prefetch_slot(homes[k + slot_ahead]);
            }
            std::uint32_t key = hitkeys[k];
            if (!search_index::free_slot(index.first_candidate(homes[k], index.tag(key)))) {
                std::uint32_t at = base - first + hit[k];
                bits[at / 64] |= std::uint64_t{1} << (at % 64);
            } else {
                spent.add(key);
            }
        }
    }
}

} // namespace varn::detail

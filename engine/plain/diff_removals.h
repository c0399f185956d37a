// Creating a patch: which index entries a scan takes as removed.
//
// A match shorter than 32 bytes removes its entry, so that a short piece of the original is
// used once. The search alone removes entries in the index itself; each scan of a segment
// keeps its removals in a set of its own, and the search, taking the segments' findings,
// keeps its own in a ledger beside those of the current segment's scan, to tell which
// findings hold. Each is used by the one thread that owns it; entries are removed in the
// index by the run's thread, while marking threads may read it. A removal that cannot be
// noted for want of memory fails the scan: the search's after a report, a segment's without
// one (the search then scans that segment itself).
#pragma once

#include "core/messages.h"
#include "core/report.h"
#include "plain/search_index.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace varn::detail {

// A count for each of a few 32-bit numbers (keys, slots), 0 for the others.
class small_tally {
  public:
    small_tally() = default;
    small_tally(const small_tally &) = delete;
    small_tally &operator=(const small_tally &) = delete;
    ~small_tally() { std::free(cells_); }

    bool contains(std::uint32_t key) const { return get(key) > 0; }
    std::int32_t get(std::uint32_t key) const {
        if (used_ == 0) {
            return 0;
        }
        for (std::uint32_t i = place(key);; i = (i + 1) & (capacity_ - 1)) {
            if (!cells_[i].used) {
                return 0;
            }
            if (cells_[i].key == key) {
                return cells_[i].count;
            }
        }
    }
    // False when there is no memory for it.
    bool add(std::uint32_t key, std::int32_t n) {
        if (2 * (used_ + 1) > capacity_ && !grow()) {
            return false;
        }
        put(key, n);
        return true;
    }
    void clear() {
        if (used_ > 0) {
            std::memset(cells_, 0, std::size_t{capacity_} * sizeof *cells_);
            used_ = 0;
        }
    }

  private:
    struct cell {
        std::uint32_t key;
        std::int32_t count;
        std::uint32_t used;
    };
    std::uint32_t place(std::uint32_t key) const { return (key * 0x9E3779B1u) >> shift_; }
    void put(std::uint32_t key, std::int32_t n) {
        std::uint32_t i = place(key);
        while (cells_[i].used && cells_[i].key != key) {
            i = (i + 1) & (capacity_ - 1);
        }
        if (!cells_[i].used) {
            cells_[i] = cell{key, 0, 1};
            ++used_;
        }
        cells_[i].count += n;
    }
    bool grow() {
        std::uint32_t capacity = capacity_ ? 2 * capacity_ : 1024;
        auto *cells = static_cast<cell *>(std::calloc(capacity, sizeof(cell)));
        if (!cells) {
            return false;
        }
        cell *old = cells_;
        std::uint32_t old_capacity = capacity_;
        cells_ = cells;
        capacity_ = capacity;
        shift_ = 32 - static_cast<std::uint32_t>(__builtin_ctz(capacity));
        used_ = 0;
        for (std::uint32_t i = 0; i < old_capacity; ++i) {
            if (old[i].used) {
                put(old[i].key, old[i].count);
            }
        }
        std::free(old);
        return true;
    }

    cell *cells_ = nullptr;
    std::uint32_t capacity_ = 0; // a power of two
    std::uint32_t shift_ = 32;
    std::uint32_t used_ = 0;
};

// What the search, taking the findings of the scans of segments in order, knows of removals:
// those it has made itself (the true ones), and those the scan of the current segment made
// up to where the search stands. A scan's finding at a position depends only on whether each
// entry whose window equals the position's is removed, so it holds where no entry of the
// position's key is removed in the one and not the other. Where the scan found nothing, it
// holds as well where the only such entries are removed for the search alone: with fewer
// live entries there is still none to match. For each key the ledger counts the true
// removals, and for the segment those that the scan made as well and those the scan alone
// made.
class removal_ledger {
  public:
    removal_ledger() = default;
    removal_ledger(const removal_ledger &) = delete;
    removal_ledger &operator=(const removal_ledger &) = delete;
    ~removal_ledger() { std::free(removed_); }
    // The ledger reports a lack of memory through r.
    bool allocate(run &r, std::uint32_t slots) {
        owner_ = &r;
        removed_ = static_cast<std::uint64_t *>(std::calloc(slots / 64 + 1, sizeof *removed_));
        return removed_ != nullptr;
    }

    bool removed(std::uint32_t slot) const { return (removed_[slot / 64] >> (slot % 64)) & 1u; }
    // The search removes the entry in `slot`, of `key`. False (reported) when there is no
    // memory to note it.
    bool remove(std::uint32_t slot, std::uint32_t key) {
        removed_[slot / 64] |= std::uint64_t{1} << (slot % 64);
        bool ok = true_.add(key, 1);
        if (ok && by_scan_.contains(slot)) {
            ok = both_.add(key, 1) && scan_only_.add(key, -1);
            --scan_only_count_;
        }
        return ok || out_of_memory();
    }
    // The scan of the segment removed it, before the position the search is at.
    bool scan_removed(std::uint32_t slot, std::uint32_t key) {
        bool ok = by_scan_.add(slot, 1);
        if (ok && removed(slot)) {
            ok = both_.add(key, 1);
        } else if (ok) {
            ok = scan_only_.add(key, 1);
            ++scan_only_count_;
        }
        return ok || out_of_memory();
    }
    void next_segment() {
        by_scan_.clear();
        both_.clear();
        scan_only_.clear();
        scan_only_count_ = 0;
    }

    // True when some entry of the key is removed for the scan alone: a finding of nothing
    // there may not hold.
    bool scan_alone(std::uint32_t key) const {
        return scan_only_count_ > 0 && scan_only_.get(key) > 0;
    }
    bool any_scan_alone() const { return scan_only_count_ > 0; }
    // True when some entry of the key is removed for the search and not for the scan, or the
    // other way round: a match found there may not hold.
    bool differs(std::uint32_t key) const {
        return true_.get(key) > both_.get(key) || scan_alone(key);
    }

  private:
    bool out_of_memory() {
        varn_error(*owner_, msg_out_of_memory, nullptr);
        return false;
    }

    run *owner_ = nullptr;
    std::uint64_t *removed_ = nullptr; // a bit per slot: removed by the search
    small_tally true_;                 // per key: the true removals
    small_tally both_;                 // the segment's removals that are true ones too
    small_tally scan_only_;            // the segment's removals that are not
    std::uint32_t scan_only_count_ = 0;
    small_tally by_scan_; // the segment's removals, by slot
};

// Which entries a scan takes as removed: the search on its own removes them in the index
// itself; scans side by side keep them in a set of their own, or (the search taking their
// findings) in its ledger.
class removal_view {
  public:
    explicit removal_view(const search_index &index) : index_(index) {}
    explicit removal_view(const search_index &index, small_tally *own) : index_(index), own_(own) {}
    explicit removal_view(const search_index &index, removal_ledger *ledger)
        : index_(index), ledger_(ledger) {}

    // Besides the entries removed in the index, which never are candidates.
    bool gone(std::uint32_t slot) const {
        return own_ ? own_->contains(slot) : ledger_ ? ledger_->removed(slot) : false;
    }
    // Removes the entry in `slot`, of `key`. False when there is no memory to note it.
    bool remove(std::uint32_t slot, std::uint32_t key) {
        if (own_) {
            return own_->add(slot, 1);
        }
        if (ledger_) {
            return ledger_->remove(slot, key);
        }
        index_.remove(slot);
        return true;
    }

  private:
    const search_index &index_;
    small_tally *own_ = nullptr;
    removal_ledger *ledger_ = nullptr;
};

} // namespace varn::detail

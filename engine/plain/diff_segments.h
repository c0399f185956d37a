// Creating a patch: the scans of segments of the modified file side by side, and the search's
// taking of their findings.
//
// Takes the built index and the two files mapped; the run uses them where it has threads to
// spare and segments enough (see search::scan_mapped). Threads of their own scan the
// segments, each as if nothing came before it, and only read the index. The search, on the
// run's thread, takes their findings in order, looks again itself wherever its own removals
// (kept in its ledger, not in the index) may make a finding not hold, and so hands its sink
// exactly the matches and visits its scan alone would have.
#pragma once

#include "core/tasks.h"
#include "plain/crc32.h"
#include "plain/diff_inputs.h"
#include "plain/diff_removals.h"
#include "plain/diff_scan.h"
#include "plain/search_index.h"
#include "plain/table.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>

namespace varn::detail {

// The matches of a segment, in order.
using match_list = grown_list<found_match>;

// Scans of the modified file's segments, side by side on threads of their own, each from
// the segment's start as if nothing came before it and with removals of its own: the
// search then takes their findings in order (take_segments), checking each against
// what it knows. Where the search comes to a segment no thread has begun, it scans it
// itself.
class segment_scans {
  public:
    static constexpr std::uint32_t segment = 1u << 18; // positions

    segment_scans() = default;
    segment_scans(const segment_scans &) = delete;
    segment_scans &operator=(const segment_scans &) = delete;
    ~segment_scans() { stop(); }

    // Starts up to `threads` threads on the `positions` positions of the mapped files. False
    // (and nothing running) when the system gives no threads or memory.
    bool start(const search_index &index, const unsigned char *from, const unsigned char *to,
               std::uint32_t fromlen, std::uint32_t tolen, std::uint32_t positions,
               unsigned threads);
    void stop();

    std::uint32_t count() const { return count_; }
    std::uint64_t begin(std::uint32_t j) const { return std::uint64_t{j} * segment; }
    std::uint64_t end(std::uint32_t j) const {
        return j + 1 < count_ ? std::uint64_t{j + 1} * segment : positions_;
    }
    // What the scan of a segment found: its matches, and a bit for each position it met whose
    // key the index's filter passes (a position whose key has no entry has none removed).
    struct findings {
        findings() = default;
        findings(const findings &) = delete;
        findings &operator=(const findings &) = delete;
        ~findings() { std::free(passing); }
        match_list matches;
        std::uint64_t *passing = nullptr;
    };
    // The findings of segment j, once they are there; nullptr when the search is to scan it
    // itself (no thread had begun it, or its thread failed).
    const findings *take(std::uint32_t j);
    void done_with(std::uint32_t j) {
        states_[j].found.matches.release();
        std::free(states_[j].found.passing);
        states_[j].found.passing = nullptr;
    }

  private:
    // How long the search looks for a segment's findings before it sleeps, in microseconds:
    // a segment's scan takes a few milliseconds, and a sleeping thread is slow to wake here.
    static constexpr unsigned spin = 2000;
    enum : int { open, taken, found, failed, own };
    struct state {
        std::atomic<int> stage{open};
        findings found;
    };
    void work();

    const search_index *index_ = nullptr;
    mapped_inputs in_{};
    std::uint32_t fromlen_ = 0;
    std::uint32_t tolen_ = 0;
    std::uint32_t positions_ = 0;
    std::uint32_t count_ = 0;
    state *states_ = nullptr;
    std::atomic<std::uint32_t> next_{0};
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::condition_variable done_;
    thread_team team_; // its helpers scan, the caller's thread takes their findings
    bool launched_ = false;
};

// The first position from `from` up to `end` where the scan's finding of nothing may not
// hold; end when there is none. Only a position whose key the filter passes can have entries:
// bit p - first of `passing` is set for those.
inline std::uint64_t first_in_doubt(const removal_ledger &ledger, const unsigned char *to,
                                    const std::uint64_t *passing, std::uint64_t first,
                                    std::uint64_t from, std::uint64_t end) {
    if (!ledger.any_scan_alone()) {
        return end;
    }
    for (std::uint64_t w = (from - first) / 64; first + w * 64 < end; ++w) {
        std::uint64_t bits = passing[w];
        if (first + w * 64 < from) {
            bits &= ~std::uint64_t{0} << (from - first - w * 64);
        }
        if (first + w * 64 + 64 > end) {
            bits &= ~(~std::uint64_t{0} << (end - first - w * 64));
        }
        for (; bits; bits &= bits - 1) {
            std::uint64_t p = first + w * 64 + static_cast<std::uint64_t>(__builtin_ctzll(bits));
            if (ledger.scan_alone(crc32_sliced(to + p))) {
                return p;
            }
        }
    }
    return end;
}

// Takes the findings of the segment from `begin` up to `end`, from position *at on, which it
// moves to the segment's end or the end of a match that reaches beyond it.
template <class sink>
bool take_findings(scanner &own, mapped_inputs &in, const segment_scans::findings &found,
                   std::uint64_t begin, std::uint64_t end, removal_ledger &ledger, sink &out,
                   std::uint64_t *at) {
    std::uint64_t s = *at;
    const match_list &m = found.matches;
    std::uint32_t k = 0; // the scan's next match
    while (s < end) {
        // The scan's matches behind s: their removals hold for the scan from there on.
        for (; k < m.size() && m[k].at < s; ++k) {
            if (m[k].length < reusable_match && !ledger.scan_removed(m[k].slot, m[k].key)) {
                return false;
            }
        }
        const std::uint64_t gap = k == 0 ? begin : std::uint64_t{m[k - 1].at} + m[k - 1].length;
        if (s < gap) {
            if (!own.scan(in, nullptr, s, gap < end ? gap : end, out, &s)) {
                return false;
            }
            continue;
        }
        // The scan visited every position from s up to its next match, and that match.
        const bool more = k < m.size();
        const std::uint64_t next = more ? m[k].at : end;
        const std::uint64_t p = first_in_doubt(ledger, in.to, found.passing, begin, s, next);
        if (p < next || (more && ledger.differs(m[k].key))) {
            if ((p > s && !out.visit(s, p - 1)) || !own.scan(in, nullptr, p, p + 1, out, &s)) {
                return false;
            }
            continue;
        }
        if (!more) {
            if (!out.visit(s, end - 1)) {
                return false;
            }
            s = end;
            break;
        }
        const found_match &match = m[k++];
        if (!out.visit(s, next) || !out.matched(in, match)) {
            return false;
        }
        if (match.length < reusable_match &&
            !(ledger.remove(match.slot, match.key) && ledger.scan_removed(match.slot, match.key))) {
            return false;
        }
        s = next + match.length;
    }
    *at = s;
    return true;
}

// Takes the segments' findings in order, handing the patch's matches and visits to `out`.
// A segment's scan began at the segment's start with no removals but its own; the search, at
// position s, knows the true ones. Where s lies in a stretch the scan visited up to its next
// match, the scan's findings hold (see removal_ledger) except at the positions where the scan
// alone removed an entry of the key, and at the match if its key's removals differ: the
// search looks at those itself. Where s lies inside a match of the scan that the search did
// not take, the scan visited nothing, so the search scans on itself until it comes out of
// that match. Either way the patch is the one the search alone writes.
//
// `own` is the search's scanner, which takes the removals as the ledger has them. Says in
// *reached where the search stopped: the end of the last segment, or of a match that reaches
// beyond it.
template <class sink>
bool take_segments(scanner &own, mapped_inputs &in, segment_scans &scans, removal_ledger &ledger,
                   sink &out, std::uint64_t *reached) {
    std::uint64_t s = 0;
    for (std::uint32_t j = 0; j < scans.count(); ++j) {
        const std::uint64_t end = scans.end(j);
        ledger.next_segment();
        const segment_scans::findings *found = scans.take(j);
        if (!found) {
            if (s < end && !own.scan(in, nullptr, s, end, out, &s)) {
                return false;
            }
            continue;
        }
        if (!take_findings(own, in, *found, scans.begin(j), end, ledger, out, &s)) {
            return false;
        }
        scans.done_with(j);
    }
    *reached = s;
    return true;
}

} // namespace varn::detail

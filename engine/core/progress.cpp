/*
 * Turns counts of finished units into whole percentages that never fall during a run. stage() sets
 * the range and the unit count; at() reports a higher percentage through varn_percent, then
 * recomputes next_, the threshold a stage's loop compares with. last_ carries over between stages,
 * so a stage whose range starts below it stays silent until it is passed. begin() clears it for
 * another run.
 */
#include "core/progress.h"

#include "core/report.h"
#include "core/run.h"

namespace varn {

void progress_meter::begin() {
    last_ = 0;
    shown_ = false;
    from_ = 0;
    to_ = 100;
    total_ = 0;
    how_ = rounding::linear;
    next_ = UINT64_MAX;
}

void progress_meter::stage(std::int32_t from, std::int32_t to, std::uint64_t total, rounding how) {
    from_ = from;
    to_ = to < from ? from : to;
    total_ = total;
    how_ = how;
    next_ = first_above(last_);
}

std::int32_t progress_meter::percent_of(std::uint64_t done) const {
    if (total_ == 0) {
        return to_;
    }
    done = done < total_ ? done : total_;
    if (how_ == rounding::single) {
        return static_cast<std::int32_t>(static_cast<float>(done) / static_cast<float>(total_) *
                                         100.0f);
    }
    // The product can exceed 64 bits when the total is large. With from 10, to 90 and total 3, one
    // unit gives 10 + 80 / 3 = 36.
    __extension__ using u128 = unsigned __int128;
    return from_ + static_cast<std::int32_t>(static_cast<u128>(to_ - from_) * done / total_);
}

// The percentage never falls as the units grow, so the first count above `percent` is found
// by halving.
std::uint64_t progress_meter::first_above(std::int32_t percent) const {
    if (percent_of(total_) <= percent) {
        return UINT64_MAX;
    }
    if (percent_of(0) > percent) {
        return 0;
    }
    std::uint64_t lo = 0, hi = total_; // the answer lies in (lo, hi]
    // The percentage at lo stays at or below `percent`, the one at hi above it. For 0..100 over
    // 1000 units and `percent` 5, this ends with lo 59 and hi 60.
    while (hi - lo > 1) {
        std::uint64_t mid = lo + (hi - lo) / 2;
        (percent_of(mid) > percent ? hi : lo) = mid;
    }
    return hi;
}

bool progress_meter::at(std::uint64_t done) {
    std::int32_t percent = percent_of(done);
    if (percent > last_) {
        last_ = percent;
        shown_ = true;
        varn_percent(r_, percent);
    }
    next_ = first_above(last_);
    return !r_.cancelled();
}

void progress_meter::show_start() {
    if (!shown_) {
        shown_ = true;
        last_ = last_ > from_ ? last_ : from_;
        varn_percent(r_, last_);
        next_ = first_above(last_);
    }
}

void progress_meter::finish() {
    if (last_ < 100) {
        last_ = 100;
        shown_ = true;
        next_ = UINT64_MAX;
        varn_percent(r_, 100);
    }
}

} // namespace varn

// The one progress meter of a run: it computes every percentage a run reports, never reports
// a lower one than before, ends at 100 when the run succeeds, and carries the cancel check.
//
// A run goes through stages, each taking it from one percentage to another over a count of
// units (bytes, blocks, segments). A stage's loop asks next() for the first count at which
// the percentage rises, and calls at() only there: the loop compares a count, nothing more.
#pragma once

#include <cstdint>

namespace varn {

struct run;

class progress_meter {
  public:
    // How a stage turns units into a percentage. `linear`: from + (to - from) * done / total,
    // in whole numbers, rounded down. `single`: the plain format's own, over 0..100 only:
    // done / total * 100 in single precision, truncated, as its percentages have always been.
    enum class rounding { linear, single };

    explicit progress_meter(run &r) : r_(r) {}
    progress_meter(const progress_meter &) = delete;
    progress_meter &operator=(const progress_meter &) = delete;

    // A new run: nothing reported yet (0 is taken as shown).
    void begin();
    // Starts a stage that takes the run from `from` to `to` percent over `total` units.
    void stage(std::int32_t from, std::int32_t to, std::uint64_t total,
               rounding how = rounding::linear);
    // `done` units of the stage are done: reports the percentage if it has risen. False when
    // a cancel has been asked for.
    bool at(std::uint64_t done);
    // The fewest units done at which the stage's percentage rises above the last one
    // reported; UINT64_MAX when it cannot within the stage.
    std::uint64_t next() const { return next_; }
    // Reports the stage's first percentage now, unless a percentage has been reported in the
    // run already: for a stage whose units are large (a compact apply's blocks), so that its
    // progress shows from its start.
    void show_start();
    // Reports 100 unless it has been reported already.
    void finish();
    std::int32_t last() const { return last_; }

  private:
    std::int32_t percent_of(std::uint64_t done) const;
    std::uint64_t first_above(std::int32_t percent) const;

    run &r_;
    std::int32_t last_ = 0;
    bool shown_ = false; // a percentage has been reported in this run
    std::int32_t from_ = 0;
    std::int32_t to_ = 100;
    std::uint64_t total_ = 0;
    rounding how_ = rounding::linear;
    std::uint64_t next_ = UINT64_MAX;
};

} // namespace varn

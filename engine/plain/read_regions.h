// The 64 KiB regions of a mapped original that the difference search has read lately, so
// that the pages of the others can be given back while it goes on.
//
// Two sets are kept: the regions read since the last turn, and those read in the turn
// before. A turn gives back the regions read the turn before and not since. A fault maps the
// pages of the 64 KiB around it that the page cache holds, so a region (of the address space,
// aligned as the system aligns them) is what one read brings in. A read left unmarked costs
// at most a fault later, never a wrong byte: pages given back come again from the page cache.
// Where a huge page maps part of the file, giving back a region gives back all of the huge
// page, which the next read maps again.
#pragma once

#include "core/io.h"
#include "core/tasks.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace varn {

class read_regions {
  public:
    // For the whole of `map`, which must stay mapped until this is gone. With `beside`, a
    // thread of its own gives the regions back: that costs about 5 microseconds a region
    // here, some 0.1 s of a scan over a 125 MiB original. A turn that finds regions while
    // the thread is still busy adds them to what it has yet to do.
    read_regions(const mapped_file &map, bool beside);
    read_regions(const read_regions &) = delete;
    read_regions &operator=(const read_regions &) = delete;
    ~read_regions(); // what the thread has not given back by then stays mapped

    // Byte c of the map has been read.
    void mark(std::uint64_t c) { read(region_of(c)); }
    // Bytes c to c + n, both included.
    void mark(std::uint64_t c, std::uint64_t n) {
        for (std::uint64_t r = region_of(c), last = region_of(c + n); r <= last; ++r) {
            read(r);
        }
    }
    void turn();

    static constexpr unsigned region_bits = 16;

  private:
    static constexpr std::uint64_t region = std::uint64_t{1} << region_bits;
    static constexpr std::size_t max_words = ((std::uint64_t{1} << 32) / region) / 64 + 2;

    std::uint64_t region_of(std::uint64_t c) const { return (c + skew_) >> region_bits; }
    void read(std::uint64_t r) { now_[r / 64] |= std::uint64_t{1} << (r % 64); }
    void give_back(std::uint64_t *bits) const; // and clears them
    // Where region r starts in the map (the first starts before it, at 0).
    std::uint64_t offset_of(std::uint64_t r) const {
        return (r << region_bits) > skew_ ? (r << region_bits) - skew_ : 0;
    }
    bool any_pending() const;
    void work();

    const mapped_file &map_;
    std::uint64_t skew_ = 0; // where the map starts in its first region
    std::size_t words_ = 0;
    std::uint64_t now_[max_words] = {};
    std::uint64_t before_[max_words] = {};
    std::uint64_t taken_[max_words] = {}; // the thread's, while it gives them back
    thread_team team_; // with a helper of its own when the regions are given back beside
    std::mutex lock_;
    std::condition_variable wake_;
    std::uint64_t pending_[max_words] = {}; // under lock_, like stopping_
    bool stopping_ = false;
};

} // namespace varn

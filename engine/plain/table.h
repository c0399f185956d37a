// The difference engine's allocation (tmalloc and its kin, reporting exhausted memory), the
// bucket count of the block index (table_size), work shared out a unit at a time, pages given
// back side by side, and a list for memory a run can do without. Large zeroed memory is
// core's (core/large_memory.h).
#pragma once

#include "core/run.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>

namespace varn {

// A bucket of the block index keeps the first 128 blocks that reach it.
constexpr std::uint32_t max_bucket_entries = 128;

// The bucket count for about `elements` buckets: the nearest suitable count at or below it
// when that is at least 90 % of it, else the next suitable count above; 0 gives 1.
std::uint32_t table_size(std::uint32_t elements);

// Allocation for the whole difference engine. Both report "Out of memory.\n" once on failure
// through the run, and return nullptr; trealloc(nullptr, size) allocates, and a failed trealloc
// leaves the old storage as it was.
void *tmalloc(run &r, std::size_t size);
void *trealloc(run &r, void *oldptr, std::size_t size);
// An allocation that may fail without a report (the run's allocation policy is asked all the
// same), for asking whether memory is plentiful.
void *tmalloc_quiet(run &r, std::size_t size);
// As tmalloc, aligned to a 64-byte line, for arrays read at random: large ones are backed by
// huge pages where the system allows, which spares the processor most of its address
// translations. Released with free like the others.
void *tmalloc_large(run &r, std::size_t size);
// A part of memory: of a large_memory block, or of a mapped file.
struct memory_area {
    const void *p;
    std::size_t bytes;
};
// Gives back the whole pages inside up to memory_units::most areas (a mapped file's then read
// as the file again), with up to `helpers` threads beside the calling one: freeing pages
// costs the system about as much as putting them in (the 23 MiB of an index took one thread
// 2-3 ms here, a tenth of a small pair's create). The threads take the pages a piece at a
// time, the calling thread too; it returns once every piece is given back and the helpers
// have ended. The areas stay mapped until their owners free them, cheaply.
void tgive_back(std::initializer_list<memory_area> areas, unsigned helpers);

// A list that doubles its room as it grows, for memory a run can do without: its memory
// comes from malloc without a report, so that a lack of it is an answer (add is false).
template <class T> class grown_list {
  public:
    grown_list() = default;
    grown_list(const grown_list &) = delete;
    grown_list &operator=(const grown_list &) = delete;
    ~grown_list() { std::free(items_); }

    bool add(const T &item) {
        if (count_ == room_) {
            std::uint32_t more = room_ ? 2 * room_ : 1024;
            void *grown = std::realloc(items_, std::size_t{more} * sizeof(T));
            if (!grown) {
                return false;
            }
            items_ = static_cast<T *>(grown);
            room_ = more;
        }
        items_[count_++] = item;
        return true;
    }
    std::uint32_t size() const { return count_; }
    const T &operator[](std::uint32_t i) const { return items_[i]; }
    void release() {
        std::free(items_);
        items_ = nullptr;
        count_ = room_ = 0;
    }

  private:
    T *items_ = nullptr;
    std::uint32_t count_ = 0;
    std::uint32_t room_ = 0;
};

} // namespace varn

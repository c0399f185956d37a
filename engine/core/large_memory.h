// Large zeroed memory of one run, the one way the engine takes it: fresh pages mapped
// anonymously, which come zeroed and cost nothing until touched, given back whole when they
// go. Large blocks in huge pages start on a huge page boundary (huge_page_bytes), so that
// where the system gives huge pages all of them can be backed by them (a fault then costs one
// page in 512, and reads at random need far fewer address translations); the slack in front
// and behind goes back at once. A huge page is dear the first time, where a virtual machine's
// host has taken back the memory the guest had freed: here 64 MiB of fresh huge pages took
// 85-175 ms to put in, against 24-35 ms in small pages (and 2-4 ms in huge pages freed only
// just before), so a caller that touches little of a block asks for small pages.
#pragma once

#include "core/allocation_policy.h"

#include <cstddef>

namespace varn {

class large_memory {
  public:
    large_memory() = default;
    large_memory(const large_memory &) = delete;
    large_memory &operator=(const large_memory &) = delete;
    ~large_memory() { release(); }

    // `bytes` zero bytes (at least one page), or false (nothing held, nothing reported) when
    // there is no memory for them or `policy` refuses them. With `huge_pages`, large ones are
    // backed by huge pages where the system allows; without, by small pages only, also where
    // the system would give huge ones unasked.
    bool allocate(std::size_t bytes, bool huge_pages = true, allocation_policy *policy = nullptr);
    void release();
    void *data() const { return data_; }
    std::size_t size() const { return size_; }

    // Maps the pages of [from, to) now, so that threads writing to different parts do not
    // each wait for the system to map them one fault at a time. Only a hint.
    void fault_in(std::size_t from, std::size_t to) const;

  private:
    void *data_ = nullptr;
    std::size_t mapped_ = 0; // bytes mapped from data_, whole pages
    std::size_t size_ = 0;
};

// Has the system put in the pages of [p, p + bytes) of such a block now, on the calling
// thread, rather than when they are first written. The contents stay as they are; only
// advice, so nothing is said when the system cannot.
void fault_in_pages(void *p, std::size_t bytes);
// Gives back the whole pages inside [p, p + bytes) of such a block (or of a private mapping
// of a file), which then read as zeros (as the file) again.
void give_back_pages(void *p, std::size_t bytes);

} // namespace varn

// Memory for a large table of one run: mapped anonymously, aligned to 2 MiB so that where the
// system gives huge pages it can map all of it with them (a fault then costs one page in 512),
// and given back whole when it goes.
#pragma once

#include <cstddef>

namespace varn {

class large_memory {
  public:
    large_memory() = default;
    large_memory(const large_memory &) = delete;
    large_memory &operator=(const large_memory &) = delete;
    ~large_memory() { release(); }

    // `bytes` zero bytes, or false (nothing held) when there is no memory for them.
    bool allocate(std::size_t bytes);
    void release();
    void *data() const { return data_; }
    std::size_t size() const { return size_; }

    // Maps the pages of [from, to) now, so that threads writing to different parts do not
    // each wait for the system to map them one fault at a time. Only a hint.
    void fault_in(std::size_t from, std::size_t to) const;

  private:
    void *data_ = nullptr;
    void *mapping_ = nullptr;
    std::size_t mapped_ = 0;
    std::size_t size_ = 0;
};

} // namespace varn

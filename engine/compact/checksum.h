// The compact patch's checksums: XXH3's 128-bit hash, stored in its canonical form (16
// bytes, big-endian), of a whole file or of a patch's bytes before its footer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace varn::compact {

void checksum(const void *data, std::size_t length, unsigned char out[16]);

// The same hash of bytes handed over piece by piece, in order.
class running_checksum {
  public:
    running_checksum();
    ~running_checksum();
    running_checksum(const running_checksum &) = delete;
    running_checksum &operator=(const running_checksum &) = delete;

    // False when there was no memory for the state: the hash cannot be had.
    bool ready() const { return state_ != nullptr; }
    void add(const void *data, std::size_t length);
    void result(unsigned char out[16]) const;

  private:
    void *state_;
};

} // namespace varn::compact

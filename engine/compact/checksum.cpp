#include "compact/checksum.h"

#include <xxhash.h>

namespace varn::compact {

void checksum(const void *data, std::size_t length, unsigned char out[16]) {
    XXH128_canonical_t c;
    XXH128_canonicalFromHash(&c, XXH3_128bits(data, length));
    for (std::size_t i = 0; i < 16; ++i) {
        out[i] = c.digest[i];
    }
}

running_checksum::running_checksum() : state_(XXH3_createState()) {
    if (state_) {
        XXH3_128bits_reset(static_cast<XXH3_state_t *>(state_));
    }
}

running_checksum::~running_checksum() {
    XXH3_freeState(static_cast<XXH3_state_t *>(state_));
}

void running_checksum::add(const void *data, std::size_t length) {
    if (state_ && length > 0) {
        XXH3_128bits_update(static_cast<XXH3_state_t *>(state_), data, length);
    }
}

void running_checksum::result(unsigned char out[16]) const {
    XXH128_canonical_t c;
    XXH128_canonicalFromHash(&c, state_ ? XXH3_128bits_digest(static_cast<XXH3_state_t *>(state_))
                                        : XXH128_hash_t{});
    for (std::size_t i = 0; i < 16; ++i) {
        out[i] = c.digest[i];
    }
}

} // namespace varn::compact

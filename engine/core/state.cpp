#include "core/state.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace varn {

FILE *fromfp = nullptr;
FILE *tofp = nullptr;
FILE *patchfp = nullptr;
char *fromname = nullptr;
char *toname = nullptr;
char *patchname = nullptr;
std::uint32_t patchlen = 0;
std::uint32_t ofilelen = 0;
std::uint32_t match_no = 0;
char tbuf[tbuf_size] = {};

void set_name(char *&name, const char *value) {
    std::free(name);
    name = value ? strdup(value) : nullptr;
}

void free_names() {
    for (char **name : {&fromname, &toname, &patchname}) {
        if (*name) {
            std::free(*name);
            *name = nullptr;
        }
    }
}

void reset_apply_state() {
    fromfp = tofp = patchfp = nullptr;
    free_names();
    patchlen = ofilelen = match_no = 0;
    std::memset(tbuf, 0, sizeof tbuf);
}

} // namespace varn

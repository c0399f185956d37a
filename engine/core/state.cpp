#include "core/state.h"

#include "core/messages.h"
#include "core/report.h"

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

namespace {

// Closes a stream the run owns; false when it had a read or write error.
bool close_stream(FILE *&fp) {
    bool ok = !std::ferror(fp);
    ok = std::fclose(fp) == 0 && ok;
    fp = nullptr;
    return ok;
}

} // namespace

std::int32_t close_apply_streams() {
    bool from_ok = close_stream(fromfp);
    bool to_ok = close_stream(tofp);
    bool patch_ok = close_stream(patchfp);
    if (!to_ok) {
        varn_error(msg_could_not_write, toname);
        return -1;
    }
    if (!from_ok || !patch_ok) {
        varn_error(msg_could_not_read, from_ok ? patchname : fromname);
        return -1;
    }
    return 0;
}

} // namespace varn

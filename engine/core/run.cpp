/*
 * Manages what a run owns: its three streams and three malloc'd names. A null stream pointer marks
 * a closed stream: close_streams and close_apply_streams set it, and result_of reads it to tell
 * what an entry point closed. The destructor can therefore follow either one without closing a
 * stream twice.
 */
#include "core/run.h"

#include "core/messages.h"
#include "core/report.h"

#include <cstdlib>
#include <cstring>

namespace varn {

run::~run() {
    close_streams(*this);
    free_names(*this);
}

void set_name(char *&name, const char *value) {
    std::free(name);
    // `value` must not point into the old copy, which is already freed here.
    name = value ? strdup(value) : nullptr;
}

void free_names(run &r) {
    for (char **name : {&r.fromname, &r.toname, &r.patchname}) {
        std::free(*name);
        *name = nullptr;
    }
}

result result_of(const run &r, std::int32_t status, const FILE *from, const FILE *to,
                 const FILE *patch) {
    result out;
    out.status = status == 0 ? 0 : -1;
    out.cancelled = status != 0 && r.cancelled();
    // The pointers passed in are only tested for null, since their streams may be closed by now.
    // With from and patch closed and to still open, this gives 1 | 4 = 5.
    out.closed = (from && !r.fromfp ? closed_from : 0u) | (to && !r.tofp ? closed_to : 0u) |
                 (patch && !r.patchfp ? closed_patch : 0u);
    return out;
}

unsigned close_streams(run &r) {
    unsigned closed = 0;
    const struct {
        FILE *&fp;
        unsigned bit;
    } streams[] = {{r.fromfp, closed_from}, {r.tofp, closed_to}, {r.patchfp, closed_patch}};
    for (const auto &s : streams) {
        if (s.fp) {
            std::fclose(s.fp);
            s.fp = nullptr;
            closed |= s.bit;
        }
    }
    return closed;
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

std::int32_t close_apply_streams(run &r) {
    // All three streams must be set on entry. They are all closed before any report, so a failure
    // leaves none open.
    bool from_ok = close_stream(r.fromfp);
    bool to_ok = close_stream(r.tofp);
    bool patch_ok = close_stream(r.patchfp);
    if (!to_ok) {
        varn_error(r, msg_could_not_write, r.toname);
        return -1;
    }
    if (!from_ok || !patch_ok) {
        varn_error(r, msg_could_not_read, from_ok ? r.patchname : r.fromname);
        return -1;
    }
    return 0;
}

} // namespace varn

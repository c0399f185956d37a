// Creating a patch of the format asked for.
#include "engine.h"

#include "core/io.h"
#include "core/messages.h"
#include "core/report.h"
#include "plain/diff.h"

namespace varn {

result create(run &r, patch_format format) {
    FILE *from = r.fromfp, *to = r.tofp, *patch = r.patchfp;
    // An input that another program changes or cuts short during the run fails it with
    // "Could not read", however it was read: a mapped one is read as it changes (a page cut
    // off reads as zeros), so the patch could describe neither version; one read whole shows
    // nothing of it otherwise.
    input_watch original(from), modified(to);
    std::int32_t status = format == patch_format::compact ? compact::varndiff(r) : varndiff(r);
    if (status == 0 && (original.changed() || modified.changed())) {
        const char *name = original.changed() ? r.fromname : r.toname;
        varn_error(r, msg_could_not_read, name ? name : "");
        status = -1;
    }
    return result_of(r, status, from, to, patch);
}

} // namespace varn

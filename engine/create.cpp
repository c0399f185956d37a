// Creating a patch of the format asked for.
#include "engine.h"

#include "plain/diff.h"

namespace varn {

result create(run &r, patch_format format) {
    FILE *from = r.fromfp, *to = r.tofp, *patch = r.patchfp;
    std::int32_t status = format == patch_format::compact ? compact::varndiff(r) : varndiff(r);
    return result_of(r, status, from, to, patch);
}

} // namespace varn

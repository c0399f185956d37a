#include "plain/diff_writer.h"

#include "core/io.h"
#include "core/messages.h"
#include "core/report.h"

namespace varn::detail {

namespace {

// A name as the trailer records it: the last path component, and '_' for every '|', which
// the trailer could not tell from its separators.
const char *recorded_name(char *name) {
    if (!name) {
        return "";
    }
    stripdir(name);
    for (char *c = name; *c; ++c) {
        if (*c == '|') {
            *c = '_';
        }
    }
    return name;
}

} // namespace

bool write_trailer(run &r, std::uint32_t flen) {
    const char *original = recorded_name(r.fromname);
    const char *modified = recorded_name(r.toname);
    int written = std::snprintf(r.tbuf, sizeof r.tbuf, "VarnPatch|%s|%s|%d|", original, modified,
                                static_cast<std::int32_t>(flen));
    // Names are last path components, a few hundred bytes at most: the text always fits.
    auto length = static_cast<std::size_t>(written) < sizeof r.tbuf ? written : tbuf_size - 1;
    std::fwrite(r.tbuf, 1, static_cast<std::size_t>(length), r.patchfp);
    std::fprintf(r.patchfp, "%-5d", length);
    bool written_ok = !std::ferror(r.patchfp);
    written_ok = std::fclose(r.patchfp) == 0 && written_ok;
    r.patchfp = nullptr;
    if (!written_ok) {
        varn_error(r, msg_could_not_write, r.patchname);
        return false;
    }
    return true;
}

} // namespace varn::detail

// Checking, describing and applying a patch of either format: the format is told by the
// patch's first bytes, here and nowhere else.
#include "engine.h"

#include "core/io.h"
#include "core/messages.h"
#include "core/report.h"
#include "folders/format.h"

#include <cstring>

namespace varn {

namespace {

inline constexpr const char msg_folder_patch[] =
    "\"%s\" is a folder patch: it applies to a folder, not to a file.\n";

// Whether the patch is a folder patch, which rebuilds a tree, not a file.
bool is_folder_patch_file(FILE *fp) {
    unsigned char head[sizeof folders::magic];
    bool is = fseeko(fp, 0, SEEK_SET) == 0 && std::fread(head, 1, sizeof head, fp) == sizeof head &&
              std::memcmp(head, folders::magic, sizeof head) == 0;
    std::clearerr(fp);
    fseeko(fp, 0, SEEK_SET);
    return is;
}

void describe_plain(const run &r, description *d) {
    d->format = patch_format::plain;
    d->original_name = recorded_original_name(r);
    d->modified_name = r.toname ? r.toname : "";
    d->original_length_known = r.ofilelen != 0;
    d->original_length = r.ofilelen;
    d->checked = false;
    d->patch_length = r.patchlen;
}

void describe_compact(description *d) {
    const compact_summary &s = d->compact;
    d->format = patch_format::compact;
    d->original_name = s.original_name;
    d->modified_name = s.modified_name;
    d->original_length_known = true;
    d->original_length = s.original_length;
    d->modified_length_known = true;
    d->modified_length = s.modified_length;
    d->checked = true;
    d->patch_length = s.patch_length;
}

} // namespace

result check(run &r, description *d) {
    *d = description{};
    FILE *patch = r.patchfp;
    if (!patch) {
        varn_error(r, msg_could_not_read, r.patchname ? r.patchname : "");
        return result_of(r, -1, nullptr, nullptr, nullptr);
    }
    if (is_folder_patch_file(patch)) {
        varn_error(r, msg_folder_patch, r.patchname ? r.patchname : "");
        return result_of(r, -1, nullptr, nullptr, patch);
    }
    if (is_compact_patch(patch)) {
        if (!compact::test_patch(r, &d->compact)) {
            return result_of(r, -1, nullptr, nullptr, patch);
        }
        describe_compact(d);
    } else {
        if (!test_patch(r)) {
            return result_of(r, -1, nullptr, nullptr, patch);
        }
        describe_plain(r, d);
    }
    return result_of(r, 0, nullptr, nullptr, patch);
}

result describe(run &r, description *d) {
    result checked = check(r, d);
    if (!checked.ok()) {
        return checked;
    }
    FILE *patch = r.patchfp;
    std::int32_t status = 0;
    if (d->format == patch_format::compact) {
        status = compact::summarize_patch(r, &d->compact);
    } else {
        status = summarize_patch(r, &d->plain);
        d->modified_length_known = status == 0;
        d->modified_length = d->plain.rebuilt_length;
    }
    return result_of(r, status, nullptr, nullptr, patch);
}

result apply(run &r, const description &d) {
    FILE *from = r.fromfp, *to = r.tofp, *patch = r.patchfp;
    // An original that another program changes or cuts short during the run fails it with
    // "Could not read", however it was read (mapped or whole): a plain patch carries no
    // checksum that would catch a file rebuilt from the changed bytes.
    input_watch original(from);
    std::int32_t status =
        d.format == patch_format::compact ? compact::varnpatch(r, d.compact) : varnpatch(r);
    if (status == 0 && original.changed()) {
        varn_error(r, msg_could_not_read, r.fromname ? r.fromname : "");
        status = -1;
    }
    if (status == 0) {
        r.progress.finish(); // a plain apply reports before each command only
    }
    return result_of(r, status, from, to, patch);
}

} // namespace varn

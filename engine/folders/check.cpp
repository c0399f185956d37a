// Checking and describing a folder patch.
#include "compact/checksum.h"
#include "compact/compact.h"
#include "core/report.h"
#include "folders/common.h"
#include "folders/folders.h"
#include "folders/listing.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <vector>
#include <zstd.h>

namespace varn {

using namespace folders;

// Checks a folder patch from the outside in and describes what it holds. check_folder works
// through the magic, the footer, the checksum of the whole file, the header, the compressed
// listing and last the embedded compact patch, so each step relies only on what earlier ones have
// proved. It fills the patch's summary and listing as it goes, which means a failed check can
// leave them partly filled. describe_folder runs that check first and then turns each listing
// entry into a line of the summary's list.
folder_patch::folder_patch() : listing(new folder_listing) {}
folder_patch::~folder_patch() {
    delete listing;
}

// Moves the stream: whatever its position was, it ends at the start, ready for the next reader.
bool is_folder_patch(FILE *fp) {
    unsigned char head[sizeof magic];
    if (!fp || fseeko(fp, 0, SEEK_SET) != 0) {
        return false;
    }
    bool is = std::fread(head, 1, sizeof head, fp) == sizeof head &&
              std::memcmp(head, magic, sizeof magic) == 0;
    // A file shorter than the magic sets the end-of-file flag, which must not linger for later
    // reads.
    std::clearerr(fp);
    fseeko(fp, 0, SEEK_SET);
    return is;
}

namespace {

// Reads a little-endian number whatever the machine's byte order, taking the highest byte first:
// 34 12 (hex) gives 0x12, then 0x12 << 8 | 0x34 = 0x1234. At most 8 bytes fit.
std::uint64_t le(const unsigned char *p, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) {
        v = v << 8 | p[i];
    }
    return v;
}

// Reports the message with the patch's name for its "%s" and rewinds the patch, so that a caller
// can return its result directly.
result fail(run &r, const char *message) {
    varn_error(r, message, r.patchname ? r.patchname : "");
    if (r.patchfp) {
        std::clearerr(r.patchfp);
        fseeko(r.patchfp, 0, SEEK_SET);
    }
    return result{-1, false, 0};
}

// A short read counts as a failure, so on true all n bytes are there.
bool read_at(FILE *fp, std::uint64_t at, void *to, std::size_t n) {
    return fseeko(fp, static_cast<off_t>(at), SEEK_SET) == 0 && std::fread(to, 1, n, fp) == n;
}

// Copies [at, at + length) of fp into the temporary file `to`.
bool copy_range(FILE *fp, std::uint64_t at, std::uint64_t length, int to) {
    if (fseeko(fp, static_cast<off_t>(at), SEEK_SET) != 0) {
        return false;
    }
    std::vector<unsigned char> buffer(1 << 20);
    while (length > 0) {
        // The last piece may be shorter: 2.5 MiB goes as 1, 1 and 0.5 MiB. A zero length copies
        // nothing and succeeds.
        std::size_t n = length < buffer.size() ? static_cast<std::size_t>(length) : buffer.size();
        if (std::fread(buffer.data(), 1, n, fp) != n || !write_all(to, buffer.data(), n)) {
            return false;
        }
        length -= n;
    }
    return true;
}

// Adds to the summary without clearing it, so check_folder must reset it first.
void count(folder_summary &s, const std::vector<entry> &entries) {
    for (const entry &e : entries) {
        switch (change_of(e)) {
        case folder_change::unchanged:
            ++s.unchanged;
            break;
        case folder_change::changed:
            ++s.changed;
            break;
        case folder_change::renamed:
            ++s.renamed;
            break;
        case folder_change::added:
            ++s.added;
            break;
        case folder_change::removed:
            ++s.removed;
            break;
        }
        // Each comparison adds 0 or 1. The new kind decides, so these totals describe the new tree
        // and a removed entry adds to none.
        s.files += e.new_kind == file;
        s.folders += e.new_kind == folder;
        s.links += e.new_kind == link;
        // The written and read byte totals are later compared with the two lengths of the embedded
        // patch.
        if (e.written_file()) {
            ++s.written_files;
            s.written_bytes += e.length;
        }
        if (e.read) {
            ++s.read_files;
            s.read_bytes += e.old_length;
        }
    }
}

} // namespace

result check_folder(run &r, folder_patch *p) {
    folder_summary &s = p->summary;
    // Clearing the summary and the listing first lets the same folder_patch be checked again
    // without mixing in old results.
    s = folder_summary{};
    folder_listing &l = *p->listing;
    l.entries.clear();
    l.embedded.reset();
    l.embedded_summary = compact_summary{};
    FILE *fp = r.patchfp;
    if (!fp) {
        varn_error(r, msg_cannot_read, r.patchname ? r.patchname : "");
        return result{-1, false, 0};
    }
    if (fseeko(fp, 0, SEEK_END) != 0) {
        return fail(r, msg_cannot_read);
    }
    off_t end = ftello(fp);
    if (end < 0) {
        return fail(r, msg_cannot_read);
    }
    const auto size = static_cast<std::uint64_t>(end);
    s.patch_length = size;
    unsigned char head[header_bytes];
    if (size < sizeof magic || !read_at(fp, 0, head, sizeof magic) ||
        std::memcmp(head, magic, sizeof magic) != 0) {
        return fail(r, msg_invalid);
    }
    // The footer first, the same in every version: a cut or damaged patch is told from one of
    // a later version.
    unsigned char footer[footer_bytes];
    // The size test comes first because size - footer_bytes is unsigned and would wrap for a tiny
    // file.
    if (size < header_bytes + footer_bytes ||
        !read_at(fp, size - footer_bytes, footer, footer_bytes) ||
        std::memcmp(footer + sum_bytes, end_marker, sizeof end_marker) != 0) {
        return fail(r, msg_cut);
    }
    {
        compact::running_checksum hash;
        if (!hash.ready() || fseeko(fp, 0, SEEK_SET) != 0) {
            return fail(r, msg_cannot_read);
        }
        std::vector<unsigned char> buffer(1 << 20);
        // The sum covers everything before the footer, which itself holds the expected sum.
        std::uint64_t left = size - footer_bytes;
        while (left > 0) {
            if (r.cancelled()) {
                return result{-1, true, 0};
            }
            std::size_t n = left < buffer.size() ? static_cast<std::size_t>(left) : buffer.size();
            if (std::fread(buffer.data(), 1, n, fp) != n) {
                return fail(r, msg_cannot_read);
            }
            hash.add(buffer.data(), n);
            left -= n;
        }
        hash.result(s.patch_sum);
        if (std::memcmp(s.patch_sum, footer, sum_bytes) != 0) {
            return fail(r, msg_damaged);
        }
    }
    if (!read_at(fp, 0, head, header_bytes)) {
        return fail(r, msg_cannot_read);
    }
    s.version = static_cast<std::uint16_t>(le(head + at_version, 2));
    // Tested before the rest of the header, whose layout a later version may have changed. Unknown
    // flags count as a later version too.
    if (s.version > version || le(head + at_flags, 2) != 0) {
        return fail(r, msg_newer);
    }
    unsigned char header_sum[16];
    compact::checksum(head, at_header_sum, header_sum);
    std::uint64_t count_of = le(head + at_entry_count, 8);
    s.unlisted = le(head + at_unlisted, 8);
    s.listing_raw = le(head + at_listing_raw, 8);
    s.listing_stored = le(head + at_listing_stored, 8);
    s.embedded_length = le(head + at_patch_length, 8);
    std::memcpy(s.tree_sum, head + at_tree_sum, sum_bytes);
    // Only an older version can still differ here. Both stored lengths are held to the file size
    // before they are added, so a huge field cannot wrap the total round to a match; the parts
    // must then fill the file exactly.
    if (s.version != version || le(head + at_header_length, 4) != header_bytes ||
        std::memcmp(header_sum, head + at_header_sum, sum_bytes) != 0 ||
        s.listing_raw > max_listing || (s.listing_raw == 0) != (s.listing_stored == 0) ||
        s.listing_stored > size || s.embedded_length > size ||
        header_bytes + s.listing_stored + s.embedded_length + footer_bytes != size) {
        return fail(r, msg_invalid);
    }
    s.entries = count_of;
    // max_listing, tested above, bounds this allocation.
    std::vector<unsigned char> raw(static_cast<std::size_t>(s.listing_raw));
    if (s.listing_raw > 0) {
        std::vector<unsigned char> stored(static_cast<std::size_t>(s.listing_stored));
        if (!read_at(fp, header_bytes, stored.data(), stored.size())) {
            return fail(r, msg_cannot_read);
        }
        // The stored bytes must be one whole zstd frame with nothing after it, and the frame must
        // state the same raw size as the header.
        if (ZSTD_findFrameCompressedSize(stored.data(), stored.size()) != stored.size() ||
            ZSTD_getFrameContentSize(stored.data(), stored.size()) != s.listing_raw) {
            return fail(r, msg_invalid);
        }
        std::size_t got = ZSTD_decompress(raw.data(), raw.size(), stored.data(), stored.size());
        if (ZSTD_isError(got) || got != raw.size()) {
            return fail(r, msg_invalid);
        }
    }
    if (!decode(raw.data(), raw.size(), count_of, &l.entries)) {
        return fail(r, msg_invalid);
    }
    count(s, l.entries);
    // Unlisted items are known only by their number: 3 listed as unchanged and 40 unlisted make
    // 43.
    s.unchanged += s.unlisted;
    // The embedded patch is there exactly when a file is written; it rebuilds the written
    // files one after another from the read ones one after another.
    if ((s.embedded_length == 0) != (s.written_files == 0) ||
        (s.written_files == 0 && s.read_files != 0)) {
        return fail(r, msg_invalid);
    }
    if (s.embedded_length > 0) {
        // The embedded patch gets a file of its own, where it starts at offset 0. The listing
        // keeps the descriptor after the check.
        l.embedded.reset(temporary_file());
        if (!l.embedded ||
            !copy_range(fp, header_bytes + s.listing_stored, s.embedded_length, l.embedded.get())) {
            return fail(r, msg_cannot_read);
        }
        // A stage from 0 to 0 gives the test no share of the outer percentage, while its progress
        // calls still carry a cancel inwards.
        nested_run nested(r, 0, 0);
        run &inner = nested.get();
        set_name(inner.patchname, r.patchname);
        inner.patchfp = stream_on(l.embedded.get(), "rb");
        if (!inner.patchfp || !is_compact_patch(inner.patchfp)) {
            // The console's line state goes back before the outer run reports anything.
            nested.done();
            return fail(r, inner.patchfp ? msg_invalid : msg_cannot_read);
        }
        std::int32_t ok = compact::test_patch(inner, &l.embedded_summary);
        nested.done();
        if (!ok) {
            std::clearerr(fp);
            fseeko(fp, 0, SEEK_SET);
            return result{-1, false, 0};
        }
        // Read files of 100 and 50 bytes, for example, need an original length of exactly 150.
        if (l.embedded_summary.original_length != s.read_bytes ||
            l.embedded_summary.modified_length != s.written_bytes) {
            return fail(r, msg_invalid);
        }
    }
    std::clearerr(fp);
    fseeko(fp, 0, SEEK_SET);
    return result{0, false, 0};
}

result describe_folder(run &r, folder_patch *p) {
    result checked = check_folder(r, p);
    if (!checked.ok()) {
        return checked;
    }
    for (const entry &e : p->listing->entries) {
        folder_change c;
        c.change = change_of(e);
        c.path = e.path;
        // A removed entry has no new kind, so its old one is shown: a removed folder is still 'd'.
        unsigned k = e.new_kind != none ? e.new_kind : e.old_kind;
        c.kind = k == folder ? 'd' : k == link ? 'l' : 'f';
        c.mode = e.new_kind == none ? 0 : e.mode;
        c.target = e.target;
        c.written = e.written_file() || e.written_link();
        c.length = e.written_file() ? e.length : 0;
        p->summary.list.push_back(std::move(c));
    }
    return checked;
}

} // namespace varn

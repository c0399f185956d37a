/*
 * Assembles a folder patch from records taken in the order given, without checking paths, order or
 * kinds, so that malformed listings still get matching checksums. One pass over the records grows
 * four buffers: the listing, a description of the new tree that is only hashed, and the old and
 * the written file bytes. The listing is then compressed, the file bytes go through the engine's
 * compact writer, and both are joined behind the header.
 */
#include "folder_writer.h"

#include "compact/compact.h"
#include "core/run.h"

#include <cstdio>
#include <stdexcept>
#include <unistd.h>
#include <xxhash.h>
#include <zstd.h>

namespace folder_test {

namespace {

// Seven bits a byte, lowest first, with 0x80 set while more follow: 300 becomes AC 02. Zero still
// takes one byte.
void leb(std::string &out, std::uint64_t v) {
    do {
        unsigned char b = v & 0x7F;
        v >>= 7;
        out.push_back(static_cast<char>(v ? b | 0x80 : b));
    } while (v);
}

void le(std::string &out, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) {
        out.push_back(static_cast<char>(v >> (8 * i)));
    }
}

std::string slurp(FILE *fp) {
    std::string s;
    std::rewind(fp);
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0) {
        s.append(buf, n);
    }
    return s;
}

// The engine's compact writer, for the embedded patch.
std::string compact_patch(const std::string &original, const std::string &modified) {
    varn::run r;
    varn::set_name(r.fromname, "old files");
    varn::set_name(r.toname, "new files");
    varn::set_name(r.patchname, "embedded");
    r.fromfp = std::tmpfile();
    r.tofp = std::tmpfile();
    FILE *patch = std::tmpfile();
    std::fwrite(original.data(), 1, original.size(), r.fromfp);
    std::fwrite(modified.data(), 1, modified.size(), r.tofp);
    std::fflush(r.fromfp);
    std::fflush(r.tofp);
    std::rewind(r.fromfp);
    std::rewind(r.tofp);
    // A duplicate descriptor, so the temporary file stays open through patch even once the run's
    // own stream is closed. The two share one file offset, which is why slurp rewinds first.
    r.patchfp = fdopen(dup(fileno(patch)), "wb");
    if (varn::compact::varndiff(r) != 0) {
        throw std::runtime_error("compact::varndiff failed");
    }
    std::string bytes = slurp(patch);
    std::fclose(patch);
    return bytes;
}

} // namespace

std::string checksum(const std::string &bytes) {
    XXH128_canonical_t c;
    XXH128_canonicalFromHash(&c, XXH3_128bits(bytes.data(), bytes.size()));
    return std::string(reinterpret_cast<const char *>(c.digest), 16);
}

std::string write_patch(const std::vector<record> &records) {
    std::string listing, tree, originals, written;
    const std::string *previous = nullptr;
    for (const record &e : records) {
        std::size_t shared = 0;
        // Only what differs from the previous path is stored: after "lib/a.so", "lib/b.so" becomes
        // 4, 4, "b.so".
        while (previous && shared < previous->size() && shared < e.path.size() &&
               (*previous)[shared] == e.path[shared]) {
            ++shared;
        }
        leb(listing, shared);
        leb(listing, e.path.size() - shared);
        listing += e.path.substr(shared);
        bool read = !e.old_bytes.empty();
        // Old kind in bits 0 and 1, new kind in bits 2 and 3: a changed file whose old bytes are
        // read gives 1 | 4 | 0x40 = 0x45.
        unsigned flags = e.old_kind | e.new_kind << 2 | (e.same ? 0x10 : 0) |
                         (e.mode_same ? 0x20 : 0) | (read ? 0x40 : 0) | (e.renamed ? 0x80 : 0);
        listing.push_back(static_cast<char>(flags));
        if (e.new_kind == 1 || e.new_kind == 2) {
            leb(listing, e.mode);
        }
        if (e.new_kind == 1 && !e.same) {
            leb(listing, e.contents.size());
            // A false sum goes into the listing alone; the tree's checksum below still covers the
            // real contents.
            listing += e.listed_sum.empty() ? checksum(e.contents) : e.listed_sum;
            written += e.contents;
        }
        if (e.new_kind == 3 && !e.same) {
            leb(listing, e.target.size());
            listing += e.target;
        }
        if (read) {
            leb(listing, e.old_bytes.size());
            listing += checksum(e.old_bytes);
            originals += e.old_bytes;
        }
        // Removed entries are no part of the new tree. A file marked same still adds its contents
        // here, though the listing omits them.
        if (e.new_kind != 0) {
            le(tree, e.path.size(), 8);
            tree += e.path;
            tree.push_back(static_cast<char>(e.new_kind));
            le(tree, e.new_kind == 3 ? 0 : e.mode, 4);
            if (e.new_kind == 1) {
                le(tree, e.contents.size(), 8);
                tree += e.contents;
            } else if (e.new_kind == 3) {
                le(tree, e.target.size(), 8);
                tree += e.target;
            }
        }
        previous = &e.path;
    }
    std::string stored;
    if (!listing.empty()) {
        stored.resize(ZSTD_compressBound(listing.size()));
        stored.resize(
            ZSTD_compress(stored.data(), stored.size(), listing.data(), listing.size(), 3));
    }
    std::string embedded = written.empty() ? std::string() : compact_patch(originals, written);
    std::string patch = "\x89VRNF\r\n\x1a";
    le(patch, 1, 2);
    le(patch, 0, 2);
    // The bytes before the listing: 16 up to and including this field, five 8-byte numbers and two
    // 16-byte checksums make 88.
    le(patch, 88, 4);
    le(patch, records.size(), 8);
    le(patch, 0, 8); // no unchanged path left out
    le(patch, listing.size(), 8);
    le(patch, stored.size(), 8);
    le(patch, embedded.size(), 8);
    patch += checksum(tree);
    // Each checksum covers all that precedes it, so these appends cannot be reordered.
    patch += checksum(patch);
    patch += stored;
    patch += embedded;
    patch += checksum(patch);
    // The length is given because the text starts with a NUL and would otherwise come out empty.
    patch += std::string("\0VRNFEND", 8);
    return patch;
}

} // namespace folder_test

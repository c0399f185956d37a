/*
 * Turns a folder patch's entries into the listing's bytes and back. Encoding writes a path as the
 * length it shares with the path before, the rest of its bytes and a flag byte, then just the
 * fields those flags call for. Decoding reads the same fields in the same order through a
 * bounds-checked cursor and stops at the first record that breaks a rule, so a change to one side
 * needs the same change to the other. Both lean on the strict order of path_less, which puts a
 * folder before its contents: a parent, if listed at all, is already indexed when its children
 * arrive.
 */
#include "folders/listing.h"

#include <cstring>
#include <string_view>
#include <unordered_map>

namespace varn::folders {

namespace {

// Seven bits a byte, lowest first, with the high bit set on all but the last: 300 becomes AC 02,
// and 0 is still one byte.
void put_number(std::string *out, std::uint64_t v) {
    while (v >= 0x80) {
        out->push_back(static_cast<char>((v & 0x7F) | 0x80));
        v >>= 7;
    }
    out->push_back(static_cast<char>(v));
}

// bytes must be at most 8, as a shift by 64 or more is undefined.
void put_le(std::string *out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out->push_back(static_cast<char>(v >> (8 * i)));
    }
}

// A cursor over bytes it does not own, which must outlive it. A read that fails in bytes, text or
// byte leaves the cursor where it was; a failed number may have moved it.
class reader {
  public:
    reader(const unsigned char *p, std::size_t n) : p_(p), end_(p + n) {}
    bool number(std::uint64_t *v) {
        std::uint64_t value = 0;
        // Ten bytes at most, at shifts 0 to 63. The tenth has room for one bit, and the test on it
        // also refuses a continuation bit there.
        for (int shift = 0; shift < 70; shift += 7) {
            if (p_ == end_) {
                return false;
            }
            unsigned char b = *p_++;
            if (shift == 63 && b > 1) {
                return false; // more than 64 bits
            }
            value |= std::uint64_t{b & 0x7Fu} << shift;
            if (!(b & 0x80)) {
                *v = value;
                return true;
            }
        }
        return false;
    }
    bool bytes(void *to, std::size_t n) {
        // Compares with what is left instead of forming p_ + n, which could run past the buffer
        // for a large n.
        if (static_cast<std::size_t>(end_ - p_) < n) {
            return false;
        }
        std::memcpy(to, p_, n);
        p_ += n;
        return true;
    }
    bool text(std::string *to, std::size_t n) {
        if (static_cast<std::size_t>(end_ - p_) < n) {
            return false;
        }
        to->append(reinterpret_cast<const char *>(p_), n);
        p_ += n;
        return true;
    }
    bool byte(unsigned *v) {
        if (p_ == end_) {
            return false;
        }
        *v = *p_++;
        return true;
    }
    bool done() const { return p_ == end_; }

  private:
    const unsigned char *p_;
    const unsigned char *end_;
};

// Counts bytes, not components, so the shared part may end inside a name.
std::size_t shared_prefix(const std::string &a, const std::string &b) {
    std::size_t n = 0;
    while (n < a.size() && n < b.size() && a[n] == b[n]) {
        ++n;
    }
    return n;
}

// A view into path, valid as long as its bytes are. "a/b/c" gives "a/b"; a path without a slash
// gives an empty view, which stands for the root.
std::string_view parent_of(std::string_view path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// Whether a folder that holds `parent` (itself not listed, so a folder of both trees) is
// listed as anything but a folder of both: then `parent` could not stay a folder.
bool has_unlisted_ancestor_removed(const std::vector<entry> &entries,
                                   const std::unordered_map<std::string_view, std::size_t> &index,
                                   std::string_view parent) {
    for (std::string_view up = parent_of(parent); !up.empty(); up = parent_of(up)) {
        auto found = index.find(up);
        if (found != index.end()) {
            const entry &a = entries[found->second];
            // The nearest listed ancestor settles it: its own place in both trees was checked when
            // it was decoded.
            return a.old_kind != folder || a.new_kind != folder;
        }
    }
    return false;
}

} // namespace

// Contents need not follow their folder directly: "a-b" sorts between "a" and "a/b", because '-'
// is a lower byte than '/'.
bool path_less(const std::string &a, const std::string &b) {
    return std::memcmp(a.data(), b.data(), std::min(a.size(), b.size())) < 0 ||
           (std::memcmp(a.data(), b.data(), std::min(a.size(), b.size())) == 0 &&
            a.size() < b.size());
}

bool valid_path(const std::string &path) {
    if (path.empty() || path.size() > max_path || path.find('\0') != std::string::npos) {
        return false;
    }
    std::size_t start = 0;
    while (true) {
        std::size_t slash = path.find('/', start);
        std::size_t end = slash == std::string::npos ? path.size() : slash;
        std::string_view part(path.data() + start, end - start);
        // An empty part covers a leading slash, a trailing one and a doubled one: "/a", "a/" and
        // "a//b" all fail here.
        if (part.empty() || part == "." || part == "..") {
            return false;
        }
        if (slash == std::string::npos) {
            return true;
        }
        start = slash + 1;
    }
}

std::string encode(const std::vector<entry> &entries) {
    std::string out;
    const std::string *previous = nullptr;
    for (const entry &e : entries) {
        // After "src/a.c", the path "src/b.c" is written as 4, 3 and "b.c".
        std::size_t shared = previous ? shared_prefix(*previous, e.path) : 0;
        put_number(&out, shared);
        put_number(&out, e.path.size() - shared);
        out.append(e.path, shared, std::string::npos);
        // A file in both trees, rewritten from its old contents with its mode kept, gets 1 | 4 |
        // 0x20 | 0x40 = 0x65.
        unsigned flags = e.old_kind | e.new_kind << 2 | (e.same ? flag_same : 0) |
                         (e.mode_same ? flag_mode_same : 0) | (e.read ? flag_read : 0) |
                         (e.renamed ? flag_renamed : 0);
        out.push_back(static_cast<char>(flags));
        // The mode is written even when mode_same is set; links and removed entries have none.
        if (e.new_kind == file || e.new_kind == folder) {
            put_number(&out, e.mode);
        }
        if (e.written_file()) {
            put_number(&out, e.length);
            out.append(reinterpret_cast<const char *>(e.sum), sizeof e.sum);
        }
        if (e.written_link()) {
            put_number(&out, e.target.size());
            out += e.target;
        }
        if (e.read) {
            put_number(&out, e.old_length);
            out.append(reinterpret_cast<const char *>(e.old_sum), sizeof e.old_sum);
        }
        previous = &e.path;
    }
    return out;
}

// After a failure *entries still holds the records read so far, which must not be used.
bool decode(const unsigned char *raw, std::size_t length, std::uint64_t count,
            std::vector<entry> *entries) {
    entries->clear();
    reader in(raw, length);
    // Every path's index, to find the folder an entry lies in.
    std::unordered_map<std::string_view, std::size_t> index;
    // The paths' bytes must stay put while the map looks at them: reserve for the whole count,
    // which every record needs at least three bytes of.
    if (count > length / 3) {
        return false;
    }
    // The count is bounded by the input's length by now, so a false one cannot ask for more memory
    // than that allows.
    entries->reserve(static_cast<std::size_t>(count));
    index.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
        entry e;
        std::uint64_t shared = 0, rest = 0;
        if (!in.number(&shared) || !in.number(&rest)) {
            return false;
        }
        const std::string *previous = entries->empty() ? nullptr : &entries->back().path;
        // rest is tested alone first, so that the sum below it cannot wrap around.
        if (shared > (previous ? previous->size() : 0) || rest > max_path ||
            shared + rest > max_path) {
            return false;
        }
        if (previous) {
            e.path.assign(*previous, 0, static_cast<std::size_t>(shared));
        }
        unsigned flags = 0;
        if (!in.text(&e.path, static_cast<std::size_t>(rest)) || !in.byte(&flags)) {
            return false;
        }
        // Strictly after the one before, so a path listed twice is refused too.
        if (!valid_path(e.path) || (previous && !path_less(*previous, e.path))) {
            return false;
        }
        e.old_kind = flags & 3;
        e.new_kind = flags >> 2 & 3;
        e.same = flags & flag_same;
        e.mode_same = flags & flag_mode_same;
        e.read = flags & flag_read;
        e.renamed = flags & flag_renamed;
        if (e.old_kind == none && e.new_kind == none) {
            return false;
        }
        // Same contents need the same kind in both trees, and a folder of both is the same.
        if (e.same !=
            (e.old_kind == e.new_kind && e.new_kind != none && (e.same || e.new_kind == folder))) {
            // Reached when same is set though the kinds differ, or is missing on a folder of both
            // trees. A file or link in both may have it or not.
            return false;
        }
        bool has_mode = e.new_kind == file || e.new_kind == folder;
        bool mode_comparable = has_mode && e.old_kind == e.new_kind;
        // Only a file or folder that kept its kind has an old mode to compare with.
        if (e.mode_same && !mode_comparable) {
            return false;
        }
        if (e.read && e.old_kind != file) {
            return false;
        }
        if (e.renamed && !e.written_file()) {
            return false;
        }
        std::uint64_t v = 0;
        if (has_mode) {
            if (!in.number(&v) || v > mode_bits) {
                return false;
            }
            e.mode = static_cast<std::uint32_t>(v);
        }
        if (e.written_file()) {
            if (!in.number(&e.length) || !in.bytes(e.sum, sizeof e.sum)) {
                return false;
            }
        }
        if (e.written_link()) {
            // An empty target is refused, as is one with a NUL, which no link can hold.
            if (!in.number(&v) || v == 0 || v > max_target ||
                !in.text(&e.target, static_cast<std::size_t>(v)) ||
                e.target.find('\0') != std::string::npos) {
                return false;
            }
        }
        if (e.read) {
            if (!in.number(&e.old_length) || !in.bytes(e.old_sum, sizeof e.old_sum)) {
                return false;
            }
        }
        // Each entry lies in a folder of its tree: the tree's root, a folder listed before, or
        // one not listed, which stays a folder in both trees. So no entry is made inside a
        // link or a file, nor read from inside one.
        std::string_view parent = parent_of(e.path);
        if (!parent.empty()) {
            auto found = index.find(parent);
            if (found == index.end()) {
                if (has_unlisted_ancestor_removed(*entries, index, parent)) {
                    return false;
                }
                // parent looks into e.path, so it must not be used after this move.
                entries->push_back(std::move(e));
                // The key views the stored path, not e's, which ends with this round.
                index.emplace(entries->back().path, entries->size() - 1);
                continue;
            }
            const entry &p = (*entries)[found->second];
            // Each tree is checked on its own. Where a folder became a link, a removed file inside
            // it passes, since its old parent was a folder; a new file there is refused.
            if ((e.new_kind != none && p.new_kind != folder) ||
                (e.old_kind != none && p.old_kind != folder)) {
                return false;
            }
        }
        entries->push_back(std::move(e));
        index.emplace(entries->back().path, entries->size() - 1);
    }
    // Bytes left over after the last record make the listing invalid.
    return in.done();
}

// renamed counts only for a path new to the tree; an existing path rewritten from another old file
// is reported as changed.
folder_change::what change_of(const entry &e) {
    if (e.new_kind == none) {
        return folder_change::removed;
    }
    if (e.old_kind == none) {
        return e.renamed ? folder_change::renamed : folder_change::added;
    }
    return e.same && e.mode_same ? folder_change::unchanged : folder_change::changed;
}

// Replaces what *out held. The length in front marks where the path ends: folder "a" with mode
// 0755 gives 01 and seven zero bytes, 'a', 02, then ED 01 00 00.
void tree_entry_prefix(const entry &e, std::string *out) {
    out->clear();
    put_le(out, e.path.size(), 8);
    *out += e.path;
    out->push_back(static_cast<char>(e.new_kind));
    put_le(out, e.new_kind == link ? 0 : e.mode, 4);
}

} // namespace varn::folders

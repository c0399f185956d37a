#include "compact/exe_plan.h"

#include "compact/exe_elf.h"
#include "compact/exe_transform.h"
#include "compact/exe_x86.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

namespace varn::compact {

namespace {

// Shorter alignments than this are too often a match by chance (a common instruction
// sequence, a run of padding) to say where anything moved.
constexpr std::uint64_t min_anchor = 32;
// How much each kind of observation counts in plan_address_map: a reference of code seen in
// both files (its instruction's place and its target), an address held in aligned data, the
// start of an aligned range; and the weight below which a run of observations that agree is
// not worth its anchor. Measured on the bench's pairs (bench/README.md).
constexpr std::uint64_t code_weight = 2, data_weight = 1, range_weight = 1;
constexpr std::uint64_t min_run_weight = 10;

// A range of the original's addresses that moved by delta.
struct moved_range {
    std::uint64_t from = 0;
    std::uint64_t length = 0;
    std::int64_t delta = 0;
};

// The load that holds file offset `at`, or nullptr.
const elf_load *load_of(const std::vector<elf_load> &loads, std::uint64_t at) {
    auto it = std::upper_bound(loads.begin(), loads.end(), at,
                               [](std::uint64_t x, const elf_load &l) { return x < l.offset; });
    if (it == loads.begin()) {
        return nullptr;
    }
    --it;
    return at - it->offset < it->file_size ? &*it : nullptr;
}

// The offset of the first load that starts after `at`, or UINT64_MAX.
std::uint64_t next_load(const std::vector<elf_load> &loads, std::uint64_t at) {
    auto it = std::upper_bound(loads.begin(), loads.end(), at,
                               [](std::uint64_t x, const elf_load &l) { return x < l.offset; });
    return it == loads.end() ? UINT64_MAX : it->offset;
}

// Appends the parts of s that `taken` (sorted, disjoint) leaves free.
void add_free_parts(const std::vector<moved_range> &taken, moved_range s,
                    std::vector<moved_range> *out) {
    std::uint64_t at = s.from, end = s.from + s.length;
    auto it = std::upper_bound(taken.begin(), taken.end(), at,
                               [](std::uint64_t x, const moved_range &t) { return x < t.from; });
    if (it != taken.begin() && std::prev(it)->from + std::prev(it)->length > at) {
        --it;
    }
    for (; at < end; ++it) {
        std::uint64_t stop = it == taken.end() ? end : std::min(end, it->from);
        if (stop > at) {
            out->push_back({at, stop - at, s.delta});
        }
        if (it == taken.end()) {
            break;
        }
        at = std::max(at, it->from + it->length);
    }
}

// Sorts the ranges and cuts each where an earlier one (by start, the longer first) already
// covers it.
std::vector<moved_range> disjoint(std::vector<moved_range> pieces) {
    std::sort(pieces.begin(), pieces.end(), [](const moved_range &a, const moved_range &b) {
        return a.from != b.from ? a.from < b.from : a.length > b.length;
    });
    std::vector<moved_range> out;
    for (moved_range s : pieces) {
        if (!out.empty()) {
            std::uint64_t taken = out.back().from + out.back().length;
            if (s.from + s.length <= taken) {
                continue;
            }
            if (s.from < taken) {
                s.length -= taken - s.from;
                s.from = taken;
            }
        }
        out.push_back(s);
    }
    return out;
}

// The ranges of the original's addresses that the alignments say moved, within loadable
// segments of both files.
std::vector<moved_range> aligned_ranges(const elf_image &before, const elf_image &after,
                                        const std::vector<alignment> &aligned) {
    std::vector<moved_range> pieces;
    for (const alignment &a : aligned) {
        if (a.length < min_anchor) {
            continue;
        }
        std::uint64_t k = 0;
        while (k < a.length) {
            const elf_load *x = load_of(before.loads, a.from + k);
            const elf_load *y = load_of(after.loads, a.to + k);
            if (!x || !y) {
                std::uint64_t skip = std::max(x ? 1 : next_load(before.loads, a.from + k) - a.from,
                                              y ? 1 : next_load(after.loads, a.to + k) - a.to);
                if (skip <= k || skip >= a.length) {
                    break;
                }
                k = skip;
                continue;
            }
            std::uint64_t n = std::min({a.length - k, x->offset + x->file_size - (a.from + k),
                                        y->offset + y->file_size - (a.to + k)});
            std::uint64_t from = x->address + (a.from + k - x->offset);
            std::uint64_t to = y->address + (a.to + k - y->offset);
            pieces.push_back({from, n, static_cast<std::int64_t>(to - from)});
            k += n;
        }
    }
    return disjoint(std::move(pieces));
}

// A run of observed addresses that moved alike, and how many observations say so.
struct run_of {
    std::uint64_t from = 0;
    std::int64_t delta = 0;
    std::uint64_t weight = 0;
};

// Where the references of aligned instructions say things went: for each reference of the
// original whose instruction an alignment carries to an instruction that starts with the
// same bytes up to the displacement, the delta of the instruction's last byte and the delta
// of its target (where the modified file's displacement there points).
std::vector<run_of> observations(const inputs &in, const elf_image &before, const elf_image &after,
                                 const std::vector<alignment> &aligned) {
    std::vector<alignment> by_from;
    for (const alignment &a : aligned) {
        if (a.length >= min_anchor) {
            by_from.push_back(a);
        }
    }
    std::sort(by_from.begin(), by_from.end(), [](const alignment &a, const alignment &b) {
        return a.from != b.from ? a.from < b.from : a.length > b.length;
    });
    std::vector<run_of> seen;
    for (const elf_section &s : before.code) {
        const unsigned char *code = in.original + s.offset;
        x86_references(
            code, s.file_size, [&](std::size_t start, std::size_t field, std::size_t end) {
                std::uint64_t at = s.offset + start, n = end - start;
                auto it = std::upper_bound(
                    by_from.begin(), by_from.end(), at,
                    [](std::uint64_t x, const alignment &a) { return x < a.from; });
                if (it == by_from.begin()) {
                    return;
                }
                --it;
                if (at + n > it->from + it->length) {
                    return;
                }
                std::uint64_t to = it->to + (at - it->from);
                const elf_load *y = load_of(after.loads, to);
                if (!y || to + n > y->offset + y->file_size ||
                    std::memcmp(code + start, in.modified + to, field - start) != 0) {
                    return;
                }
                auto old_value = static_cast<std::int32_t>(load32(code + field));
                auto new_value =
                    static_cast<std::int32_t>(load32(in.modified + to + (field - start)));
                std::uint64_t old_end = s.address + end;
                std::uint64_t new_end = y->address + (to + n - y->offset);
                std::uint64_t target =
                    old_end + static_cast<std::uint64_t>(std::int64_t{old_value});
                std::uint64_t new_target =
                    new_end + static_cast<std::uint64_t>(std::int64_t{new_value});
                seen.push_back(
                    {old_end - 1, static_cast<std::int64_t>(new_end - old_end), code_weight});
                seen.push_back(
                    {target, static_cast<std::int64_t>(new_target - target), code_weight});
            });
    }
    // And the addresses held in aligned data.
    data_addresses(before, in.original, [&](std::uint64_t at) {
        auto it = std::upper_bound(by_from.begin(), by_from.end(), at,
                                   [](std::uint64_t x, const alignment &a) { return x < a.from; });
        if (it == by_from.begin()) {
            return;
        }
        --it;
        if (at + 8 > it->from + it->length) {
            return;
        }
        std::uint64_t v = load64(in.original + at);
        std::uint64_t w = load64(in.modified + it->to + (at - it->from));
        if (after.holds(w)) {
            seen.push_back({v, static_cast<std::int64_t>(w - v), data_weight});
        }
    });
    // And the start addresses of the frame descriptions, which count from themselves: their
    // place and their target both say where things went.
    struct unwinding {
        const inputs &in;
        const elf_image &before, &after;
        const std::vector<alignment> &by_from;
        std::vector<run_of> &seen;
    } u{in, before, after, by_from, seen};
    unwind_fields(
        before, in.original,
        [](void *context, std::uint64_t at, std::uint64_t base) {
            auto &w = *static_cast<unwinding *>(context);
            auto it =
                std::upper_bound(w.by_from.begin(), w.by_from.end(), at,
                                 [](std::uint64_t x, const alignment &a) { return x < a.from; });
            if (it == w.by_from.begin()) {
                return;
            }
            --it;
            std::uint64_t to = it->to + (at - it->from);
            const elf_load *x = load_of(w.before.loads, at);
            const elf_load *y = load_of(w.after.loads, to);
            if (at + 4 > it->from + it->length || !x || !y || to + 4 > y->offset + y->file_size ||
                x->address + (at - x->offset) != base) {
                return;
            }
            std::uint64_t new_base = y->address + (to - y->offset);
            auto v = static_cast<std::int32_t>(load32(w.in.original + at));
            auto nv = static_cast<std::int32_t>(load32(w.in.modified + to));
            std::uint64_t target = base + static_cast<std::uint64_t>(std::int64_t{v});
            std::uint64_t new_target = new_base + static_cast<std::uint64_t>(std::int64_t{nv});
            w.seen.push_back({base, static_cast<std::int64_t>(new_base - base), code_weight});
            w.seen.push_back({target, static_cast<std::int64_t>(new_target - target), code_weight});
        },
        &u);
    return seen;
}

// Merges neighbouring runs of the same delta.
std::vector<run_of> merged(const std::vector<run_of> &runs) {
    std::vector<run_of> out;
    for (const run_of &r : runs) {
        if (!out.empty() && out.back().delta == r.delta) {
            out.back().weight += r.weight;
        } else {
            out.push_back(r);
        }
    }
    return out;
}

} // namespace

address_map plan_address_map(const inputs &in, const std::vector<alignment> &aligned) {
    elf_image before, after;
    if (!read_elf_x86_64(in.original, in.original_length, &before) ||
        !read_elf_x86_64(in.modified, in.modified_length, &after) || before.code.empty() ||
        after.code.empty()) {
        return {};
    }
    std::vector<run_of> seen = observations(in, before, after, aligned);
    // The start of each range an alignment (or a section that keeps its name) moves.
    std::vector<moved_range> ranges = aligned_ranges(before, after, aligned);
    std::map<std::string, const elf_section *> named;
    for (const elf_section &s : after.sections) {
        if (!s.name.empty()) {
            named.emplace(s.name, &s);
        }
    }
    std::vector<moved_range> filled = ranges;
    for (const elf_section &s : before.sections) {
        auto it = named.find(s.name);
        if (s.name.empty() || s.size == 0 || it == named.end()) {
            continue;
        }
        add_free_parts(
            ranges, {s.address, s.size, static_cast<std::int64_t>(it->second->address - s.address)},
            &filled);
    }
    for (const moved_range &r : disjoint(std::move(filled))) {
        seen.push_back({r.from, r.delta, range_weight});
    }
    std::sort(seen.begin(), seen.end(), [](const run_of &a, const run_of &b) {
        return a.from != b.from ? a.from < b.from : a.delta < b.delta;
    });
    // Each address takes the delta most of its observations give (the least among equals).
    std::vector<run_of> runs;
    for (std::size_t i = 0; i < seen.size();) {
        std::uint64_t best_weight = 0;
        std::size_t j = i;
        std::int64_t best = 0;
        while (j < seen.size() && seen[j].from == seen[i].from) {
            std::size_t k = j;
            std::uint64_t w = 0;
            while (k < seen.size() && seen[k].from == seen[j].from &&
                   seen[k].delta == seen[j].delta) {
                w += seen[k++].weight;
            }
            if (w > best_weight) {
                best_weight = w;
                best = seen[j].delta;
            }
            j = k;
        }
        runs.push_back({seen[i].from, best, best_weight});
        i = j;
    }
    // An anchor costs about as many bytes as the correction of a reference or two: a run that
    // fewer observations support is left to its neighbours.
    runs = merged(runs);
    for (unsigned pass = 0; pass < 2; ++pass) {
        std::vector<run_of> kept;
        for (const run_of &r : runs) {
            if (r.weight >= min_run_weight) {
                kept.push_back(r);
            }
        }
        runs = merged(kept);
    }
    address_map map;
    std::int64_t delta = 0;
    for (const run_of &r : runs) {
        if (r.delta != delta) {
            map.push_back({r.from, r.delta});
            delta = r.delta;
        }
    }
    return map;
}

} // namespace varn::compact

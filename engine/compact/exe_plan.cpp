#include "compact/exe_plan.h"

#include "compact/exe_elf.h"
#include "compact/exe_transform.h"
#include "compact/exe_wasm.h"
#include "compact/exe_x86.h"
#include "core/large_memory.h"
#include "core/tasks.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <new>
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

// The observations are made on several threads, the code a piece of this many bytes at a
// time, and sorted a bucket of addresses at a time.
constexpr std::size_t code_piece = std::size_t{1} << 20;
constexpr std::size_t address_buckets = 1024;
// An alignment says where a module's constants went only where it is this long: the first
// search's shorter ones fall where code changed, and pair constants of different meanings
// (bench/README.md).
constexpr std::uint64_t wasm_min_aligned = 128;
// The bodies of a module are observed on several threads, a group of this many bytes a task.
constexpr std::uint64_t wasm_piece = std::uint64_t{256} << 10;

// The bucket of an address of the original: the first below its loadable segments, the last
// above them, and those between cutting them into equal parts, so that the buckets follow the
// addresses' order and every observation of one address falls into the same one.
struct address_split {
    std::uint64_t low = 0;
    std::uint64_t width = UINT64_MAX;

    explicit address_split(const elf_image &image) {
        if (!image.addresses.empty()) {
            low = image.addresses.front().first;
            width = (image.addresses.back().second - low) / (address_buckets - 2) + 1;
        }
    }
    std::size_t operator()(std::uint64_t a) const {
        if (a < low) {
            return 0;
        }
        std::uint64_t k = (a - low) / width;
        return k < address_buckets - 2 ? static_cast<std::size_t>(k) + 1 : address_buckets - 1;
    }
};

// The last of `by_from` (sorted by start, the longer first) that starts at or before `at`,
// or nullptr.
const alignment *aligned_at(const std::vector<alignment> &by_from, std::uint64_t at) {
    auto it = std::upper_bound(by_from.begin(), by_from.end(), at,
                               [](std::uint64_t x, const alignment &a) { return x < a.from; });
    return it == by_from.begin() ? nullptr : &*std::prev(it);
}

// Where the aligned parts of the files say things went, as tasks that can run side by side:
// each hands its observations to put(from, delta, weight), and makes the same ones each time
// it runs. They are
//   - for each reference of the original whose instruction an alignment carries to an
//     instruction that starts with the same bytes up to the displacement, the delta of the
//     instruction's last byte and the delta of its target (where the modified file's
//     displacement there points), a piece of code a task;
//   - the addresses held in aligned data;
//   - the start addresses of the frame descriptions, which count from themselves: their place
//     and their target both say where things went;
//   - the ranges that alignments and sections that keep their name move (`ranges`).
class observer {
  public:
    observer(const inputs &in, const elf_image &before, const elf_image &after,
             const std::vector<alignment> &aligned, std::vector<moved_range> ranges,
             unsigned threads)
        : in_(in), before_(before), after_(after), ranges_(std::move(ranges)) {
        for (const alignment &a : aligned) {
            if (a.length >= min_anchor) {
                by_from_.push_back(a);
            }
        }
        std::sort(by_from_.begin(), by_from_.end(), [](const alignment &a, const alignment &b) {
            return a.from != b.from ? a.from < b.from : a.length > b.length;
        });
        for (const elf_section &s : before.code) {
            std::vector<std::size_t> starts =
                x86_piece_starts(in.original + s.offset, s.file_size, code_piece, threads);
            for (std::size_t k = 0; k + 1 < starts.size(); ++k) {
                std::size_t end = k + 2 < starts.size() ? (k + 1) * code_piece : s.file_size;
                pieces_.push_back({&s, starts[k], end});
            }
        }
    }

    std::size_t tasks() const { return first_piece + pieces_.size(); }

    template <class Put> void task(std::size_t k, Put put) const {
        if (k == data_task) {
            data(put);
        } else if (k == unwind_task) {
            unwinding(put);
        } else if (k == ranges_task) {
            for (const moved_range &r : ranges_) {
                put(r.from, r.delta, range_weight);
            }
        } else {
            code(pieces_[k - first_piece], put);
        }
    }

  private:
    static constexpr std::size_t data_task = 0, unwind_task = 1, ranges_task = 2, first_piece = 3;

    struct piece {
        const elf_section *section;
        std::size_t from, to;
    };

    template <class Put> void code(const piece &c, Put &put) const {
        const elf_section &s = *c.section;
        const unsigned char *code = in_.original + s.offset;
        x86_references_range(
            code, s.file_size, c.from, c.to,
            [&](std::size_t start, std::size_t field, std::size_t end) {
                std::uint64_t at = s.offset + start, n = end - start;
                const alignment *a = aligned_at(by_from_, at);
                if (!a || at + n > a->from + a->length) {
                    return;
                }
                std::uint64_t to = a->to + (at - a->from);
                const elf_load *y = load_of(after_.loads, to);
                if (!y || to + n > y->offset + y->file_size ||
                    std::memcmp(code + start, in_.modified + to, field - start) != 0) {
                    return;
                }
                auto old_value = static_cast<std::int32_t>(load32(code + field));
                auto new_value =
                    static_cast<std::int32_t>(load32(in_.modified + to + (field - start)));
                std::uint64_t old_end = s.address + end;
                std::uint64_t new_end = y->address + (to + n - y->offset);
                std::uint64_t target =
                    old_end + static_cast<std::uint64_t>(std::int64_t{old_value});
                std::uint64_t new_target =
                    new_end + static_cast<std::uint64_t>(std::int64_t{new_value});
                put(old_end - 1, static_cast<std::int64_t>(new_end - old_end), code_weight);
                put(target, static_cast<std::int64_t>(new_target - target), code_weight);
            });
    }

    template <class Put> void data(Put &put) const {
        data_addresses(before_, in_.original, [&](std::uint64_t at) {
            const alignment *a = aligned_at(by_from_, at);
            if (!a || at + 8 > a->from + a->length) {
                return;
            }
            std::uint64_t v = load64(in_.original + at);
            std::uint64_t w = load64(in_.modified + a->to + (at - a->from));
            if (after_.holds(w)) {
                put(v, static_cast<std::int64_t>(w - v), data_weight);
            }
        });
    }

    template <class Put> void unwinding(Put &put) const {
        struct sink {
            const observer &o;
            Put &put;
        } c{*this, put};
        unwind_fields(
            before_, in_.original,
            [](void *p, std::uint64_t at, std::uint64_t base) {
                auto &w = *static_cast<sink *>(p);
                const observer &o = w.o;
                const alignment *a = aligned_at(o.by_from_, at);
                if (!a) {
                    return;
                }
                std::uint64_t to = a->to + (at - a->from);
                const elf_load *x = load_of(o.before_.loads, at);
                const elf_load *y = load_of(o.after_.loads, to);
                if (at + 4 > a->from + a->length || !x || !y || to + 4 > y->offset + y->file_size ||
                    x->address + (at - x->offset) != base) {
                    return;
                }
                std::uint64_t new_base = y->address + (to - y->offset);
                auto v = static_cast<std::int32_t>(load32(o.in_.original + at));
                auto nv = static_cast<std::int32_t>(load32(o.in_.modified + to));
                std::uint64_t target = base + static_cast<std::uint64_t>(std::int64_t{v});
                std::uint64_t new_target = new_base + static_cast<std::uint64_t>(std::int64_t{nv});
                w.put(base, static_cast<std::int64_t>(new_base - base), code_weight);
                w.put(target, static_cast<std::int64_t>(new_target - target), code_weight);
            },
            &c);
    }

    const inputs &in_;
    const elf_image &before_, &after_;
    std::vector<moved_range> ranges_;
    std::vector<alignment> by_from_;
    std::vector<piece> pieces_;
};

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

// Sorts the observations of one bucket and writes their runs, merged, over them from
// `first` on; returns their end. Each address takes the delta most of its observations give
// (the least among equals).
run_of *bucket_runs(run_of *first, run_of *last) {
    std::sort(first, last, [](const run_of &a, const run_of &b) {
        return a.from != b.from ? a.from < b.from : a.delta < b.delta;
    });
    run_of *out = first; // never past the observations still to read
    for (const run_of *i = first; i < last;) {
        std::uint64_t best_weight = 0;
        const run_of *j = i;
        std::int64_t best = 0;
        while (j < last && j->from == i->from) {
            const run_of *k = j;
            std::uint64_t w = 0;
            while (k < last && k->from == j->from && k->delta == j->delta) {
                w += (k++)->weight;
            }
            if (w > best_weight) {
                best_weight = w;
                best = j->delta;
            }
            j = k;
        }
        if (out != first && (out - 1)->delta == best) {
            (out - 1)->weight += best_weight;
        } else {
            *out++ = {i->from, best, best_weight};
        }
        i = j;
    }
    return out;
}

// The anchors of `runs` (sorted by address, neighbours of one delta merged). An anchor costs
// about as many bytes as the correction of a reference or two: a run that fewer observations
// support is left to its neighbours.
address_map anchors_of(std::vector<run_of> runs) {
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

} // namespace

address_map plan_address_map(const inputs &in, const std::vector<alignment> &aligned,
                             unsigned threads) {
    elf_image before, after;
    if (!read_elf_x86_64(in.original, in.original_length, &before) ||
        !read_elf_x86_64(in.modified, in.modified_length, &after) || before.code.empty() ||
        after.code.empty()) {
        return {};
    }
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
    const observer o(in, before, after, aligned, disjoint(std::move(filled)), threads);
    const address_split split(before);
    // The observations are counted by task and bucket, then made again into their places: a
    // bucket's in the order of the tasks, the buckets in the order of the addresses. They
    // are the most memory a plan takes (tens of bytes a reference), so they are held once.
    const std::size_t tasks = o.tasks();
    std::vector<std::size_t> at(tasks * address_buckets, 0);
    auto checked = [](tasks_end e) {
        if (e != tasks_end::done) {
            throw std::bad_alloc();
        }
    };
    checked(run_tasks(tasks, threads, nullptr, [&](std::size_t t, unsigned) {
        std::size_t *count = &at[t * address_buckets];
        o.task(t, [&](std::uint64_t from, std::int64_t, std::uint64_t) { ++count[split(from)]; });
        return true;
    }));
    std::vector<std::size_t> bucket_start(address_buckets + 1, 0);
    std::size_t total = 0;
    for (std::size_t b = 0; b < address_buckets; ++b) {
        bucket_start[b] = total;
        for (std::size_t t = 0; t < tasks; ++t) {
            std::size_t n = at[t * address_buckets + b];
            at[t * address_buckets + b] = total;
            total += n;
        }
    }
    bucket_start[address_buckets] = total;
    large_memory seen_memory;
    if (!seen_memory.allocate((total ? total : 1) * sizeof(run_of))) {
        throw std::bad_alloc();
    }
    auto *seen = static_cast<run_of *>(seen_memory.data());
    checked(run_tasks(tasks, threads, nullptr, [&](std::size_t t, unsigned) {
        std::size_t *next = &at[t * address_buckets];
        o.task(t, [&](std::uint64_t from, std::int64_t delta, std::uint64_t weight) {
            seen[next[split(from)]++] = {from, delta, weight};
        });
        return true;
    }));
    std::vector<run_of *> bucket_end(address_buckets);
    checked(run_tasks(address_buckets, threads, nullptr, [&](std::size_t b, unsigned) {
        bucket_end[b] = bucket_runs(seen + bucket_start[b], seen + bucket_start[b + 1]);
        return true;
    }));
    std::vector<run_of> runs;
    for (std::size_t b = 0; b < address_buckets; ++b) {
        for (const run_of *x = seen + bucket_start[b]; x < bucket_end[b]; ++x) {
            if (!runs.empty() && runs.back().delta == x->delta) {
                runs.back().weight += x->weight;
            } else {
                runs.push_back(*x);
            }
        }
    }
    seen_memory.release();
    return anchors_of(std::move(runs));
}

wasm_maps plan_wasm_maps(const inputs &in, const std::vector<alignment> &aligned,
                         unsigned threads) {
    wasm_code before, after;
    if (!read_wasm(in.original, in.original_length, &before) ||
        !read_wasm(in.modified, in.modified_length, &after)) {
        return {};
    }
    std::vector<alignment> by_from;
    for (const alignment &a : aligned) {
        if (a.length >= wasm_min_aligned) {
            by_from.push_back(a);
        }
    }
    std::sort(by_from.begin(), by_from.end(), [](const alignment &a, const alignment &b) {
        return a.from != b.from ? a.from < b.from : a.length > b.length;
    });
    // The bodies, a group of about wasm_piece bytes a task.
    std::vector<std::uint64_t> groups{before.bodies};
    std::uint64_t at = before.bodies, begin = 0, end = 0;
    for (; at < before.end && wasm_body(in.original, before, at, &begin, &end); at = end) {
        if (end - groups.back() >= wasm_piece) {
            groups.push_back(end);
        }
    }
    if (groups.back() != at) {
        groups.push_back(at);
    }
    const std::size_t tasks = groups.size() - 1;
    // Each field that an alignment carries whole, with its opcode, to a field of the same kind
    // observes where its value went.
    std::vector<std::vector<run_of>> seen(2 * tasks);
    auto observe = [&](std::size_t t) {
        std::uint64_t begin = 0, end = 0;
        for (std::uint64_t b = groups[t];
             b < groups[t + 1] && wasm_body(in.original, before, b, &begin, &end); b = end) {
            wasm_fields(in.original, end, wasm_instructions(in.original, begin, end), end,
                        [&](wasm_field kind, std::uint64_t field, unsigned length) {
                            const alignment *a = aligned_at(by_from, field - 1);
                            if (!a || field + length > a->from + a->length) {
                                return;
                            }
                            std::uint64_t to = a->to + (field - a->from);
                            unsigned n =
                                wasm_field_length(kind, in.modified, in.modified_length, to);
                            if (n == 0 || in.modified[to - 1] != in.original[field - 1]) {
                                return;
                            }
                            std::uint64_t v = wasm_value(kind, in.original + field, length);
                            std::uint64_t w = wasm_value(kind, in.modified + to, n);
                            seen[2 * t + (kind == wasm_field::call ? 1 : 0)].push_back(
                                {v, static_cast<std::int64_t>(w - v), 1});
                        });
        }
    };
    if (run_tasks(tasks, threads, nullptr, [&](std::size_t t, unsigned) {
            observe(t);
            return true;
        }) != tasks_end::done) {
        throw std::bad_alloc();
    }
    wasm_maps maps;
    for (unsigned domain = 0; domain < 2; ++domain) {
        std::vector<run_of> all;
        for (std::size_t t = 0; t < tasks; ++t) {
            all.insert(all.end(), seen[2 * t + domain].begin(), seen[2 * t + domain].end());
            std::vector<run_of>().swap(seen[2 * t + domain]);
        }
        all.resize(static_cast<std::size_t>(bucket_runs(all.data(), all.data() + all.size()) -
                                            all.data()));
        (domain == 0 ? maps.constants : maps.functions) = anchors_of(std::move(all));
    }
    return maps;
}

} // namespace varn::compact

#include "diff.h"

#include "cache.h"
#include "crc32.h"
#include "io.h"
#include "messages.h"
#include "patch.h"
#include "report.h"
#include "search_index.h"
#include "state.h"

#include <cstdlib>
#include <cstring>
#include <tuple>

namespace varn {

std::uint32_t indexsize = initial_indexsize;

std::uint32_t index_step(std::uint32_t flen, std::uint32_t budget) {
    // Single precision where the products and the quotient are rounded; patches depend on
    // the exact step, so these roundings are part of the format's history.
    float x = static_cast<float>(static_cast<float>(flen) * 0.0625f) * 17.0f;
    float limit = static_cast<float>(budget);
    if (x * 16.0f < limit) {
        return 1;
    }
    float scaled = (x / limit) * 16.0f;
    return static_cast<std::uint32_t>(static_cast<double>(scaled) + 1.0);
}

namespace {

constexpr std::uint32_t chunk_size = 4096;
constexpr std::uint32_t min_match = block_size;
constexpr std::uint32_t reusable_match = 32; // shorter matches remove their index entry

// Indexes the original's positions from `base` to base + count - 1. Each 4096-byte chunk of
// the file starts its own pattern of every step-th position, so position 0 of every chunk is
// indexed whatever the step. data[0] is the byte at `base`, and data reaches 15 bytes beyond
// count, with zeros behind the end of the file.
//
// The windows of the last 15 positions of a full chunk reach into the next chunk: they are
// filled with the file's following bytes (zeros only behind the end of the file), so every
// indexed window is the true 16 bytes of the original there and can be found.
//
// Returns false after a reported failure or on a cancel request.
bool index_range(search_index::sink &out, const unsigned char *data, std::uint32_t base,
                 std::uint32_t count, std::uint32_t step) {
    constexpr std::uint32_t cancel_every = 1u << 20;
    if (step == 1) {
        std::uint32_t key = crc32_sliced(data);
        for (std::uint32_t k = 0; k < count; ++k) {
            out.add(base + k, key);
            key = crc32_roll(key, data[k], data[k + block_size]);
            if ((k & (cancel_every - 1)) == cancel_every - 1 && cancel_requested()) {
                return false;
            }
        }
        return true;
    }
    for (std::uint32_t chunk = 0; chunk < count; chunk += chunk_size) {
        std::uint32_t n = count - chunk < chunk_size ? count - chunk : chunk_size;
        for (std::uint32_t k = 0; k < n; k += step) {
            out.add(base + chunk + k, crc32_sliced(data + chunk + k));
        }
        if ((chunk & (cancel_every - 1)) == 0 && cancel_requested()) {
            return false;
        }
    }
    return true;
}

// Indexes an original that its cache does not hold whole, reading it in pieces of whole
// chunks, each with the 15 bytes that follow it.
bool index_stream(search_index::sink &out, std::uint32_t flen, std::uint32_t step) {
    constexpr std::uint32_t piece = 256 * chunk_size;
    auto *buf = static_cast<unsigned char *>(tmalloc(piece + block_size));
    if (!buf) {
        return false;
    }
    bool ok = true;
    for (std::uint32_t base = 0; ok && base < flen; base += piece) {
        std::uint32_t count = flen - base < piece ? flen - base : piece;
        std::uint32_t want =
            flen - base < piece + block_size - 1 ? flen - base : piece + block_size - 1;
        std::memset(buf, 0, piece + block_size);
        if (fseeko(fromfp, static_cast<off_t>(base), SEEK_SET) != 0 ||
            std::fread(buf, 1, want, fromfp) != want) {
            varn_error(msg_could_not_read, fromname);
            ok = false;
        } else {
            ok = index_range(out, buf, base, count, step);
        }
    }
    std::free(buf);
    return ok;
}

struct original_source {
    const unsigned char *whole; // the original in memory, or nullptr to read it from fromfp
    std::uint32_t flen;
    std::uint32_t step;
};

bool index_original(void *context, search_index::sink &out) {
    const auto *source = static_cast<const original_source *>(context);
    return source->whole ? index_range(out, source->whole, 0, source->flen, source->step)
                         : index_stream(out, source->flen, source->step);
}

// The percentage of the scan at position s, rounded as the progress has always been: single
// precision, truncated.
std::int32_t percent_at(std::uint64_t s, std::uint32_t tolen) {
    return static_cast<std::int32_t>(static_cast<float>(s) / static_cast<float>(tolen) * 100.0f);
}

// The first position after s whose percentage differs from s's; UINT64_MAX when there is
// none before tolen. The percentage never falls as s grows.
std::uint64_t next_percent_change(std::uint64_t s, std::uint32_t tolen) {
    std::int32_t now = percent_at(s, tolen);
    if (percent_at(tolen - 1u, tolen) == now) {
        return UINT64_MAX;
    }
    std::uint64_t lo = s, hi = tolen - 1u; // percent(lo) == now, percent(hi) != now
    while (hi - lo > 1) {
        std::uint64_t mid = lo + (hi - lo) / 2;
        (percent_at(mid, tolen) == now ? lo : hi) = mid;
    }
    return hi;
}

// The number of leading bytes in which a and b agree, of the first n.
std::uint32_t common_prefix(const unsigned char *a, const unsigned char *b, std::uint32_t n) {
    std::uint32_t i = 0;
    while (n - i >= 8) {
        std::uint64_t x = 0, y = 0;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        if (x != y) {
            return i + static_cast<std::uint32_t>(__builtin_ctzll(x ^ y) / 8);
        }
        i += 8;
    }
    while (i < n && a[i] == b[i]) {
        ++i;
    }
    return i;
}

// One run of the search. Owns the index and the filter; the caches and streams belong to
// the engine state.
class search {
  public:
    std::int32_t run();

  private:
    bool prepare();
    bool build_index();
    bool load_modified();
    bool scan();
    bool finish();

    bool report_progress(std::uint64_t s);
    bool candidates(std::uint64_t s, const unsigned char *window, TBLentry *entries,
                    std::uint32_t count, std::uint32_t key);
    bool extend(std::uint64_t from_off, std::uint64_t to_off, std::uint64_t *agreed);
    bool write_addition(std::uint32_t from, std::uint32_t length, bool tail);
    void write_match();
    bool copy_modified(std::uint32_t from, std::uint32_t length);

    search_index index_;
    std::uint32_t flen_ = 0;
    std::uint32_t step_ = 1;
    std::uint32_t fromlen_ = 0;
    std::uint32_t tolen_ = 0;
    const unsigned char *from_whole_ = nullptr; // the original in memory, or nullptr

    // The best match at the current scan position.
    std::uint32_t bestoffset_ = 0;
    std::uint32_t bestlen_ = 0;
    TBLentry *bestentry_ = nullptr;

    std::uint32_t tail_from_ = 0; // where the bytes behind the last match start

    std::int32_t last_percent_ = 0;
    std::uint64_t next_percent_at_ = 0;
};

bool search::prepare() {
    match_no = 0;
    std::memset(tbuf, 0, sizeof tbuf);
    std::uint32_t modified_length = 0;
    // Inputs of 4 GiB or more are refused before any work: every offset is 32-bit.
    if (!stream_length(fromfp, fromname, &flen_) ||
        !stream_length(tofp, toname, &modified_length)) {
        return false;
    }
    if (fseeko(fromfp, 0, SEEK_SET) != 0) {
        varn_error(msg_could_not_read, fromname);
        return false;
    }
    if (dirty_caches) {
        varn_message(msg_cleaning_caches, nullptr);
        cleanup_cache(&fromcache);
        cleanup_cache(&tocache);
    }
    indexsize += indexsize / 2;
    step_ = index_step(flen_, indexsize);
    return true;
}

// The original is loaded into its cache here, while the index is built: held whole, it is
// read once and indexed from memory.
bool search::build_index() {
    varn_progress_message(msg_building_indexes, nullptr);
    if (file2cache(fromfp, &fromcache, &fromlen_, fromname) != 0) {
        return false;
    }
    from_whole_ = cache_whole_file(&fromcache);
    // One bucket per 12 bytes of the smaller of the original and the budget, 12 bytes being
    // what a bucket of the index table takes.
    std::uint32_t budget = flen_ < indexsize ? flen_ : indexsize;
    std::uint64_t chunks = (std::uint64_t{fromlen_} + chunk_size - 1) / chunk_size;
    original_source source{from_whole_, fromlen_, step_};
    bool ok = index_.build(budget / 12, chunks * ((chunk_size + step_ - 1) / step_), index_original,
                           &source, fromname);
    if (!ok) {
        cleanup_cache(&fromcache);
        from_whole_ = nullptr;
    }
    return ok;
}

bool search::load_modified() {
    varn_progress_message(msg_loading_files, nullptr);
    if (file2cache(tofp, &tocache, &tolen_, toname) != 0) {
        cleanup_cache(&fromcache);
        from_whole_ = nullptr;
        return false;
    }
    dirty_caches = 1;
    varn_progress_message(msg_analysing, nullptr);
    return true;
}

bool search::report_progress(std::uint64_t s) {
    std::int32_t percent = percent_at(s, tolen_);
    if (percent != last_percent_) {
        last_percent_ = percent;
        varn_percent(percent);
        if (cancel_requested()) {
            return false;
        }
    }
    next_percent_at_ = next_percent_change(s, tolen_);
    return true;
}

bool search::extend(std::uint64_t from_off, std::uint64_t to_off, std::uint64_t *agreed) {
    std::uint64_t limit = 0;
    if (from_off < fromlen_ && to_off < tolen_) {
        limit = fromlen_ - from_off < tolen_ - to_off ? fromlen_ - from_off : tolen_ - to_off;
    }
    std::uint64_t n = 0;
    while (n < limit) {
        std::uint32_t avail_from = 0, avail_to = 0;
        const unsigned char *a = nullptr;
        if (from_whole_) {
            a = from_whole_ + from_off + n;
            avail_from = static_cast<std::uint32_t>(limit - n);
        } else if (!(a = cache_span(&fromcache, static_cast<std::uint32_t>(from_off + n), 1,
                                    &avail_from))) {
            return false;
        }
        const unsigned char *b =
            cache_span(&tocache, static_cast<std::uint32_t>(to_off + n), 1, &avail_to);
        if (!b) {
            return false;
        }
        std::uint64_t m = limit - n;
        m = avail_from < m ? avail_from : m;
        m = avail_to < m ? avail_to : m;
        std::uint32_t k = common_prefix(a, b, static_cast<std::uint32_t>(m));
        n += k;
        if (k < m) {
            break;
        }
    }
    *agreed = n;
    return true;
}

// Walks the bucket's entries in the order they were added (ascending offset in the
// original) and keeps the longest verified match.
bool search::candidates(std::uint64_t s, const unsigned char *window, TBLentry *entries,
                        std::uint32_t count, std::uint32_t key) {
    unsigned char t[block_size];
    std::memcpy(t, window, block_size); // reads of the modified file below may refill its block
    bestoffset_ = bestlen_ = 0;
    bestentry_ = nullptr;
    // Ask for every candidate's bytes at once: a crowded bucket then waits for memory once,
    // not once per candidate.
    if (from_whole_ && count > 1) {
        for (std::uint32_t i = 0; i < count; ++i) {
            if (entries[i].key == key && entries[i].offset != 0) {
                __builtin_prefetch(from_whole_ + entries[i].offset - 1);
            }
        }
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        TBLentry &entry = entries[i];
        if (entry.offset == 0 || entry.key != key) {
            continue;
        }
        std::uint32_t c = entry.offset - 1;
        // A candidate inside the best match so far is not tried (c == bestoffset is).
        if (bestoffset_ < c && c < std::uint64_t{bestoffset_} + bestlen_) {
            continue;
        }
        const unsigned char *f =
            from_whole_ ? from_whole_ + c : readfromcache(&fromcache, c, block_size);
        if (!f) {
            return false;
        }
        if (std::memcmp(f, t, block_size) != 0) {
            continue;
        }
        // The first pair compared is the window's last byte, which always agrees; a window
        // that runs past the end of either file thus stays at 15 and never matches.
        std::uint64_t agreed = 0;
        if (!extend(std::uint64_t{c} + block_size - 1, s + block_size - 1, &agreed)) {
            return false;
        }
        auto len = static_cast<std::uint32_t>(block_size - 1 + agreed);
        if (len > bestlen_) {
            bestlen_ = len;
            bestoffset_ = c;
            bestentry_ = &entry;
        }
        if (s + block_size - 1 + agreed >= tolen_) {
            break; // the match reaches the end of the modified file: none can be longer
        }
    }
    return true;
}

bool search::copy_modified(std::uint32_t from, std::uint32_t length) {
    while (length > 0) {
        std::uint32_t avail = 0;
        const unsigned char *p = cache_span(&tocache, from, 1, &avail);
        if (!p) {
            return false;
        }
        std::uint32_t n = avail < length ? avail : length;
        std::fwrite(p, 1, n, patchfp);
        from += n;
        length -= n;
    }
    return true;
}

// An addition in its smallest length form; the tail behind the last match always takes the
// 4-byte form.
bool search::write_addition(std::uint32_t from, std::uint32_t length, bool tail) {
    if (!tail && length <= 0xFF) {
        std::putc(cmd_offset8, patchfp);
        std::putc(static_cast<int>(length), patchfp);
    } else if (!tail && length <= 0xFFFF) {
        std::putc(cmd_offset16, patchfp);
        write_short(patchfp, static_cast<std::uint16_t>(length));
    } else {
        std::putc(0, patchfp);
        write_int(patchfp, length);
    }
    return copy_modified(from, length);
}

void search::write_match() {
    unsigned cmd = cmd_match;
    cmd |= bestoffset_ <= 0xFF ? cmd_offset8 : bestoffset_ <= 0xFFFF ? cmd_offset16 : 0;
    cmd |= bestlen_ <= 0xFF ? cmd_length8 : bestlen_ <= 0xFFFF ? cmd_length16 : 0;
    std::putc(static_cast<int>(cmd), patchfp);
    for (auto [value, wide, narrow] : {std::tuple{bestoffset_, cmd_offset16, cmd_offset8},
                                       std::tuple{bestlen_, cmd_length16, cmd_length8}}) {
        if (cmd & narrow) {
            std::putc(static_cast<int>(value), patchfp);
        } else if (cmd & wide) {
            write_short(patchfp, static_cast<std::uint16_t>(value));
        } else {
            write_int(patchfp, value);
        }
    }
}

bool search::scan() {
    // Keys are rolled ahead in runs through the block that holds the scan position, and
    // what each position will need from memory is asked for ahead of it, in stages: its
    // filter word well ahead, then (the word being there, and the key passing) its bucket's
    // line, then its entries; the candidates ask for their bytes of the original themselves.
    // The scan then seldom waits for memory. A run starts short after a match, which moves
    // the scan on, and grows while nothing matches.
    constexpr std::uint32_t filter_ahead = 32;
    constexpr std::uint32_t bucket_ahead = 16;
    constexpr std::uint32_t entries_ahead = 8;
    constexpr std::uint32_t shortest_run = 16;
    constexpr std::uint32_t longest_run = 512;
    std::uint32_t keys[longest_run];
    bool passes[longest_run]; // the key passed the filter
    search_index::place places[longest_run];
    TBLentry *held[longest_run]; // the entries of a bucket that may hold the key, else nullptr
    std::uint32_t counts[longest_run];
    std::uint32_t run = shortest_run;

    auto find_bucket = [&](std::uint32_t j) {
        passes[j] = index_.may_hold(keys[j]);
        if (passes[j]) {
            places[j] = index_.locate(keys[j]);
            index_.prefetch_bucket(places[j]);
        }
    };
    auto find_entries = [&](std::uint32_t j) {
        held[j] = nullptr;
        if (passes[j]) {
            held[j] = index_.entries(places[j], &counts[j]);
            __builtin_prefetch(held[j]);
        }
    };

    std::uint64_t s = 0;
    std::uint32_t lastoffset = 0;
    last_percent_ = 0;
    next_percent_at_ = tolen_ ? next_percent_change(0, tolen_) : UINT64_MAX;
    while (s < tolen_) {
        // The windows from s on: straight from the block that holds them; the last 15 run
        // past the end of the file and read zeros there, one at a time.
        std::uint32_t avail = 0;
        bool whole = s + block_size <= tolen_;
        const unsigned char *p =
            whole ? cache_span(&tocache, static_cast<std::uint32_t>(s), block_size, &avail)
                  : readfromcache(&tocache, static_cast<std::uint32_t>(s), block_size);
        if (!p) {
            return false;
        }
        std::uint32_t n = whole ? avail - (block_size - 1) : 1;
        n = n < run ? n : run;
        keys[0] = crc32_sliced(p);
        for (std::uint32_t j = 1; j < n; ++j) {
            keys[j] = crc32_roll(keys[j - 1], p[j - 1], p[j - 1 + block_size]);
        }
        for (std::uint32_t j = 0; j < n && j < filter_ahead; ++j) {
            index_.prefetch_filter(keys[j]);
        }
        for (std::uint32_t j = 0; j < n && j < bucket_ahead; ++j) {
            find_bucket(j);
        }
        for (std::uint32_t j = 0; j < n && j < entries_ahead; ++j) {
            find_entries(j);
        }
        std::uint32_t j = 0;
        bool matched = false;
        for (; j < n; ++j) {
            if (j + filter_ahead < n) {
                index_.prefetch_filter(keys[j + filter_ahead]);
            }
            if (j + bucket_ahead < n) {
                find_bucket(j + bucket_ahead);
            }
            if (j + entries_ahead < n) {
                find_entries(j + entries_ahead);
            }
            if (s + j >= next_percent_at_ && !report_progress(s + j)) {
                return false;
            }
            // A key the filter turns away has no entry: as good as an empty bucket.
            if (!held[j] || counts[j] == 0) {
                continue;
            }
            // Only a candidate that extends reads the modified file again, and it is a
            // match: when the scan goes on here, p still points into its block.
            if (!candidates(s + j, p + j, held[j], counts[j], keys[j])) {
                return false;
            }
            if (bestlen_ >= min_match) {
                matched = true;
                break;
            }
        }
        if (!matched) {
            s += n;
            run = run * 2 < longest_run ? run * 2 : longest_run;
            continue;
        }
        s += j;
        if (s > lastoffset) {
            auto addition = static_cast<std::uint32_t>(s - lastoffset);
            if (!write_addition(lastoffset, addition, false)) {
                return false;
            }
        }
        write_match();
        if (bestlen_ < reusable_match) {
            bestentry_->offset = 0; // short matches are used once
        }
        ++match_no;
        s += bestlen_;
        lastoffset = static_cast<std::uint32_t>(s);
        run = shortest_run;
    }
    tail_from_ = lastoffset;
    return true;
}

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

bool search::finish() {
    if (match_no == 0) {
        std::fclose(patchfp); // no trailer: nothing of this patch is usable
        patchfp = nullptr;
        varn_error(msg_nothing_in_common, nullptr);
        return false;
    }
    if (tail_from_ < tolen_ && !write_addition(tail_from_, tolen_ - tail_from_, true)) {
        return false;
    }
    // A read error may have ended a read early without failing it: the patch would then
    // not rebuild the modified file.
    if (std::ferror(fromfp) || std::ferror(tofp)) {
        varn_error(msg_could_not_read, std::ferror(fromfp) ? fromname : toname);
        return false;
    }
    const char *original = recorded_name(fromname);
    const char *modified = recorded_name(toname);
    int written = std::snprintf(tbuf, sizeof tbuf, "VarnPatch|%s|%s|%d|", original, modified,
                                static_cast<std::int32_t>(flen_));
    // Names are last path components, a few hundred bytes at most: the text always fits.
    auto length = static_cast<std::size_t>(written) < sizeof tbuf ? written : tbuf_size - 1;
    std::fwrite(tbuf, 1, static_cast<std::size_t>(length), patchfp);
    std::fprintf(patchfp, "%-5d", length);
    bool written_ok = !std::ferror(patchfp);
    written_ok = std::fclose(patchfp) == 0 && written_ok;
    patchfp = nullptr;
    if (!written_ok) {
        varn_error(msg_could_not_write, patchname);
        return false;
    }
    index_.release();
    varn_percent(100);
    varn_message("\n", nullptr);
    return true;
}

std::int32_t search::run() {
    if (!prepare() || !build_index() || !load_modified() || !scan() || !finish()) {
        index_.release(); // before the run returns, on every path
        return -1;
    }
    return 0;
}

} // namespace

std::int32_t varndiff() {
    search run;
    return run.run();
}

} // namespace varn

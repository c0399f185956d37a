// Creating a patch: the run, stage by stage, on the calling thread. prepare measures the
// inputs and raises the budget; build_index maps the two files, or caches the original, and
// indexes it (diff_index.h); load_modified caches the modified file where it is not mapped;
// the scan (diff_scan.h) runs here, beside it for mapped files the marking threads
// (diff_marks.h) or the scans of segments (diff_segments.h); finish writes the tail and the
// trailer (diff_writer.h) and gives the memory back.
#include "plain/diff.h"

#include "core/io.h"
#include "core/messages.h"
#include "core/report.h"
#include "core/run.h"
#include "core/threads.h"
#include "plain/cache.h"
#include "plain/crc32.h"
#include "plain/diff_index.h"
#include "plain/diff_inputs.h"
#include "plain/diff_marks.h"
#include "plain/diff_removals.h"
#include "plain/diff_scan.h"
#include "plain/diff_segments.h"
#include "plain/diff_writer.h"
#include "plain/read_regions.h"
#include "plain/search_index.h"
#include "plain/session.h"
#include "plain/table.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>

namespace varn {

unsigned search_threads(const run &r) {
    unsigned n = thread_count(r.threads);
    return n < max_threads ? n : max_threads;
}

namespace detail {
namespace {

// How far the scan goes between giving back pages of large mapped files: the modified
// file's behind it each time (they are not read again but for the bytes of an addition). An
// original held whole stays whole: all of it given back every 16 MiB of the scan, most of it
// came back within milliseconds, and swc's create (52 MB binaries) peaked at 83 MiB either
// way, but took 5 % longer.
constexpr std::uint32_t release_every = 1u << 20;
// A longer original is not held whole. The scan reads some part of nearly every 64 KiB of an
// original within a few MiB of the modified file (of a 125 MiB binary, 80 % of the regions
// within 36 ms and all within a quarter of a second), so held whole beside the index (8 bytes
// a block) it took more memory than the peers: 158 MiB to xdelta3's 151. Of a longer one, the
// regions not read since the release before the last are given back at each release, and it
// is mapped where no huge page can map it (else a region given back would take its whole
// huge page with it): 136 MiB, for 3-5 % more time. A 93 MiB original held whole peaked at
// 145-150 MiB (xdelta3: 150) once the page cache held it in 2 MiB pieces; given back, at
// 110-114 MiB, for about 5 % more time.
constexpr std::uint64_t hold_original_up_to = std::uint64_t{64} << 20;
// Originals up to this length are scanned in segments side by side. On larger ones, native
// binaries with their hundreds of thousands of short matches, too many of the segments'
// matches are not the search's (an earlier segment used their entries) and the search's
// checking and scanning of its own cost more than the segments save: measured on binaries
// of 27 MB, 0.45 s became 0.6 s, where originals of 9-12 MB gained up to a fifth.
constexpr std::uint32_t segments_up_to = 16u << 20;
// Threads that help give back the pages of the index and of the mapped files at the end, at
// most: with seven, typescript's create (23 MiB of slots, two 9 MB files) took 24.8 ms
// instead of 28.2, esbuild's 48.4 instead of 50.4 (60 runs of each, side by side); with three,
// a little more.
constexpr unsigned release_helpers = 7;

// One run of the search. Owns the index, the mappings and the output buffer; the streams and
// the names are the run's, the caches its session's.
class search {
  public:
    explicit search(varn::run &r) : r_(r), session_(r.owner ? *r.owner : own_session_) {}
    std::int32_t go();

  private:
    bool prepare();
    bool build_index();
    bool load_modified();
    template <class inputs> bool scan(inputs &in, marker *marks);
    bool scan_mapped(mapped_inputs &in);
    template <class inputs> bool finish(inputs &in);
    // A page of a mapped input that could not be read was read as zeros: reported, and true.
    bool inputs_lost() {
        if (!from_map_.lost() && !to_map_.lost()) {
            return false;
        }
        varn_error(r_, msg_could_not_read, from_map_.lost() ? r_.fromname : r_.toname);
        return true;
    }

    bool visit(std::uint64_t first, std::uint64_t last);
    bool visit_rest(std::uint64_t s);
    template <class inputs> void advance(inputs &in, std::uint64_t s);

    // The sink that writes what a scan finds into the patch.
    struct writing {
        search &to;
        template <class inputs> void advance(inputs &in, std::uint64_t s) { to.advance(in, s); }
        bool visit(std::uint64_t first, std::uint64_t last) { return to.visit(first, last); }
        template <class inputs> bool matched(inputs &in, const found_match &m) {
            return to.commands_.match(in, m.at, m.offset, m.length);
        }
    };

    varn::run &r_;
    session own_session_; // for a run outside any session
    session &session_;
    search_index index_;
    mapped_file from_map_;
    mapped_file to_map_;
    command_writer commands_;
    std::uint32_t flen_ = 0;
    std::uint32_t step_ = 1;
    std::uint32_t fromlen_ = 0;
    std::uint32_t tolen_ = 0;
    std::uint32_t positions_ = 0;               // windows wholly inside the modified file
    const unsigned char *from_whole_ = nullptr; // the original held whole by its cache

    std::uint64_t release_at_ = release_every;
};

bool search::prepare() {
    r_.match_no = 0;
    r_.progress.begin();
    std::memset(r_.tbuf, 0, sizeof r_.tbuf);
    // Inputs of 4 GiB or more are refused before any work: every offset is 32-bit.
    if (!stream_length(r_, r_.fromfp, r_.fromname, &flen_) ||
        !stream_length(r_, r_.tofp, r_.toname, &tolen_)) {
        return false;
    }
    if (fseeko(r_.fromfp, 0, SEEK_SET) != 0) {
        varn_error(r_, msg_could_not_read, r_.fromname);
        return false;
    }
    if (session_.dirty_caches) {
        varn_message(r_, msg_cleaning_caches, nullptr);
        cleanup_cache(&session_.fromcache);
        cleanup_cache(&session_.tocache);
    }
    session_.indexsize += session_.indexsize / 2;
    step_ = index_step(flen_, session_.indexsize);
    return true;
}

// Two regular files are mapped and read from memory. Otherwise the original is loaded into
// its cache here, while the index is built: held whole, it is read once and indexed from
// memory.
bool search::build_index() {
    varn_progress_message(r_, msg_building_indexes, nullptr);
    original_source source{nullptr, false, flen_, step_, nullptr};
    if (from_map_.map(r_.fromfp, flen_, r_.guard, flen_ > hold_original_up_to) &&
        to_map_.map(r_.tofp, tolen_, r_.guard)) {
        fromlen_ = flen_;
        source.data = from_map_.data();
        if (std::uint64_t{flen_} + tolen_ > release_above) {
            source.mapping = &from_map_;
        }
    } else {
        from_map_.unmap();
        to_map_.unmap();
        if (file2cache(r_, r_.fromfp, &session_.fromcache, true, &fromlen_, r_.fromname) != 0) {
            return false;
        }
        from_whole_ = cache_whole_file(&session_.fromcache);
        source = original_source{from_whole_, true, fromlen_, step_, nullptr};
    }
    // The smaller of the original and the budget.
    std::uint32_t budget = flen_ < session_.indexsize ? flen_ : session_.indexsize;
    if (!build_search_index(r_, index_, source, budget, tolen_)) {
        cleanup_cache(&session_.fromcache);
        from_whole_ = nullptr;
        return false;
    }
    return true;
}

bool search::load_modified() {
    varn_progress_message(r_, msg_loading_files, nullptr);
    if (!to_map_.data() &&
        file2cache(r_, r_.tofp, &session_.tocache, false, &tolen_, r_.toname) != 0) {
        cleanup_cache(&session_.fromcache);
        from_whole_ = nullptr;
        return false;
    }
    commands_.open(r_, r_.patchfp);
    session_.dirty_caches = true;
    varn_progress_message(r_, msg_analysing, nullptr);
    // The percentage of the modified file scanned, in single precision, truncated, as the
    // progress has always been rounded.
    r_.progress.stage(0, 100, tolen_, progress_meter::rounding::single);
    return true;
}

// Every position from `first` to `last` is visited: each percentage whose first position
// lies there is reported at its first visited position.
bool search::visit(std::uint64_t first, std::uint64_t last) {
    while (r_.progress.next() <= last) {
        std::uint64_t at = r_.progress.next();
        if (!r_.progress.at(at > first ? at : first)) {
            return false;
        }
    }
    return true;
}

// The positions from s to the end, once the scan is done: the last 15 windows run past the
// end of the file, so they are visited and never match.
bool search::visit_rest(std::uint64_t s) {
    return s >= tolen_ || visit(s, tolen_ - 1u);
}

// Gives back pages of large mapped files now and then as the scan goes (see release_every).
template <class inputs> void search::advance(inputs &in, std::uint64_t s) {
    if (s >= release_at_) {
        in.release(commands_.written());
        release_at_ = s + release_every;
    }
}

template <class inputs> bool search::scan(inputs &in, marker *marks) {
    scanner own(index_, fromlen_, tolen_, removal_view(index_));
    writing out{*this};
    std::uint64_t s = 0;
    if (!own.scan(in, marks, 0, positions_, out, &s)) {
        return false;
    }
    return visit_rest(s);
}

// The scan of two mapped files, with the threads it can have: segments scanned side by side,
// where there are segments enough and the original is small enough (see segments_up_to);
// else threads beside this one marking the positions worth looking at, when the modified
// file is long enough to be worth them. The threads are gone when it returns.
bool search::scan_mapped(mapped_inputs &in) {
    const unsigned threads = search_threads(r_);
    if (threads > 1 && positions_ >= 4 * segment_scans::segment && fromlen_ <= segments_up_to) {
        removal_ledger ledger;
        segment_scans scans;
        if (ledger.allocate(r_, index_.slots()) &&
            scans.start(index_, in.from, in.to, fromlen_, tolen_, positions_, threads)) {
            scanner own(index_, fromlen_, tolen_, removal_view(index_, &ledger));
            writing out{*this};
            std::uint64_t s = 0;
            return take_segments(own, in, scans, ledger, out, &s) && visit_rest(s);
        }
    }
    marker marks;
    unsigned markers = threads - 1 < max_markers ? threads - 1 : max_markers;
    bool marked =
        markers > 0 && tolen_ >= marker::stripe && marks.start(index_, in.to, tolen_, markers);
    return scan(in, marked ? &marks : nullptr);
}

template <class inputs> bool search::finish(inputs &in) {
    if (inputs_lost()) {
        return false;
    }
    if (r_.match_no == 0) {
        commands_.finish();
        std::fclose(r_.patchfp); // no trailer: nothing of this patch is usable
        r_.patchfp = nullptr;
        varn_error(r_, msg_nothing_in_common, nullptr);
        return false;
    }
    if (!commands_.tail(in, tolen_)) {
        return false;
    }
    commands_.finish();
    if (inputs_lost()) {
        return false;
    }
    // A read error may have ended a read early without failing it: the patch would then
    // not rebuild the modified file.
    if (std::ferror(r_.fromfp) || std::ferror(r_.tofp)) {
        varn_error(r_, msg_could_not_read, std::ferror(r_.fromfp) ? r_.fromname : r_.toname);
        return false;
    }
    if (!write_trailer(r_, flen_)) {
        return false;
    }
    tgive_back({index_.table_area(),
                index_.filter_area(),
                {from_map_.data(), from_map_.length()},
                {to_map_.data(), to_map_.length()}},
               search_threads(r_) - 1 < release_helpers ? search_threads(r_) - 1 : release_helpers);
    index_.release();
    from_map_.unmap();
    to_map_.unmap();
    r_.progress.finish();
    varn_message(r_, "\n", nullptr);
    return true;
}

std::int32_t search::go() {
    bool ok = prepare() && build_index() && load_modified();
    positions_ = tolen_ >= block_size ? tolen_ - (block_size - 1) : 0;
    if (ok && to_map_.data()) {
        mapped_inputs in{from_map_.data(), to_map_.data(), &from_map_, &to_map_};
        std::optional<read_regions> regions;
        if (fromlen_ > hold_original_up_to) {
            in.regions = &regions.emplace(from_map_, search_threads(r_) > 1);
        }
        ok = scan_mapped(in);
        // The thread that gives back the original's regions is done with before the original
        // is unmapped: a give-back after that could meet another mapping at its addresses.
        in.regions = nullptr;
        regions.reset();
        ok = ok && finish(in);
    } else if (ok) {
        cached_inputs in{&session_.fromcache, &session_.tocache, from_whole_, fromlen_, {}};
        ok = scan(in, nullptr) && finish(in);
    }
    index_.release(); // before the run returns, on every path
    return ok ? 0 : -1;
}

} // namespace
} // namespace detail

std::int32_t varndiff(run &r) {
    detail::search search(r);
    return search.go();
}

} // namespace varn

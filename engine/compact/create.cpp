// Creating a compact patch: both files read whole, the alignments found (by the quick pass's
// runs where the files are mostly the same, else against an index of the whole original),
// then the blocks coded and compressed side by side and written in order.
#include "compact/checksum.h"
#include "compact/compact.h"
#include "compact/encode.h"
#include "compact/exe_plan.h"
#include "compact/exe_transform.h"
#include "compact/exe_wasm.h"
#include "compact/quick_pass.h"
#include "compact/search.h"
#include "compact/sparse_index.h"
#include "core/io.h"
#include "core/large_memory.h"
#include "core/memory_budget.h"
#include "core/messages.h"
#include "core/report.h"
#include "core/run.h"
#include "core/tasks.h"
#include "core/threads.h"
#include "core/write_buffer.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <new>

namespace varn {

using namespace compact;

namespace {

// The zstd level of every stream.
constexpr int compression_level = 19;

std::string name_or_empty(const char *name) {
    return name ? std::string(name) : std::string();
}

// The patch's bytes go out through the run's output buffer, summed on the way for the footer.
class patch_out {
  public:
    explicit patch_out(FILE *fp) : fp_(fp), out_(fp) {}
    bool ready() const { return sum_.ready(); }
    void put(const unsigned char *p, std::size_t n) {
        if (n > 0 && ok_) {
            sum_.add(p, n);
            ok_ = out_.put(p, n);
        }
    }
    void put(const bytes &b) { put(b.data(), b.size()); }
    bool finish() {
        unsigned char sum[sum_bytes];
        sum_.result(sum);
        put(sum, sizeof sum);
        put(end_marker, sizeof end_marker);
        ok_ = out_.finish() && ok_;
        return ok_ && std::fflush(fp_) == 0 && !std::ferror(fp_);
    }

  private:
    FILE *fp_;
    output_buffer out_;
    running_checksum sum_;
    bool ok_ = true;
};

// Codes the blocks on `threads` threads. False when memory ran out (*out_of_memory) or a
// cancel was asked. With `give_back` set, the pages of both files that a block read go back behind
// it.
bool emit_blocks(run &r, const inputs &in, const std::vector<alignment> &aligned,
                 std::uint32_t block_size, unsigned threads, std::vector<block_streams> *blocks,
                 std::size_t from, std::size_t count, bool *out_of_memory,
                 const mapped_file *const give_back[2] = nullptr) {
    tasks_end ended = run_tasks(count, threads, &r.cancel, [&](std::size_t task, unsigned) {
        std::size_t j = from + task;
        std::uint64_t begin = std::uint64_t{block_size} * j;
        std::uint64_t end = std::min(in.modified_length, begin + block_size);
        // The alignments that reach into this block.
        auto first = std::lower_bound(
            aligned.begin(), aligned.end(), begin,
            [](const alignment &a, std::uint64_t at) { return a.to + a.length <= at; });
        auto last =
            std::lower_bound(first, aligned.end(), end,
                             [](const alignment &a, std::uint64_t at) { return a.to < at; });
        emit_block(in, begin, end, aligned.data() + (first - aligned.begin()),
                   static_cast<std::size_t>(last - first), &(*blocks)[j]);
        if (give_back) {
            for (auto a = first; a != last; ++a) {
                give_back[0]->drop(a->from, a->from + a->length);
            }
            give_back[1]->drop(begin, end);
        }
        return true;
    });
    *out_of_memory = ended == tasks_end::out_of_memory;
    return ended == tasks_end::done;
}

// The memory that compressing streams may take at once; a stream waits until what it needs
// is free, but one always runs.
class memory_gate {
  public:
    explicit memory_gate(std::uint64_t budget) : budget_(budget) {}
    void take(std::uint64_t bytes) {
        std::unique_lock<std::mutex> lock(lock_);
        freed_.wait(lock, [&] { return used_ == 0 || used_ + bytes <= budget_; });
        used_ += bytes;
    }
    void give(std::uint64_t bytes) {
        {
            std::lock_guard<std::mutex> lock(lock_);
            used_ -= bytes;
        }
        freed_.notify_all();
    }

  private:
    std::mutex lock_;
    std::condition_variable freed_;
    std::uint64_t budget_;
    std::uint64_t used_ = 0;
};

// One stream of a candidate's blocks.
struct stream_ref {
    block_streams *block;
    unsigned k;
    unsigned set; // the candidate's place in the list it came from
    std::uint64_t raw() const { return block->raw[k].size(); }
};

// Every stream of the `count` blocks from `first` of each of `sets`, the largest first: the
// longest stream bounds the stage, so it starts first.
std::vector<stream_ref> streams_of(std::initializer_list<std::vector<block_streams> *> sets,
                                   std::size_t first, std::size_t count) {
    std::vector<stream_ref> streams;
    unsigned at = 0;
    for (std::vector<block_streams> *set : sets) {
        for (std::size_t j = first; j < first + count; ++j) {
            for (unsigned k = 0; k < stream_count; ++k) {
                streams.push_back({&(*set)[j], k, at});
            }
        }
        ++at;
    }
    std::stable_sort(streams.begin(), streams.end(),
                     [](const stream_ref &x, const stream_ref &y) { return x.raw() > y.raw(); });
    return streams;
}

// Runs work(n) for every stream n of `streams` on `threads` threads, each within the memory
// a stream of its size takes at `level` and all within `budget` bytes, reporting the progress
// from `from` to `to` percent. work returns false when zstd had no memory. False when memory
// ran out (*out_of_memory) or a cancel was asked.
template <class Work>
bool gated_streams(run &r, const std::vector<stream_ref> &streams, int level, unsigned threads,
                   std::uint64_t budget, bool *out_of_memory, std::int32_t from, std::int32_t to,
                   Work &&work) {
    std::uint64_t total = 0;
    for (const stream_ref &s : streams) {
        total += s.raw();
    }
    memory_gate gate(budget);
    std::atomic<std::uint64_t> done{0};
    r.progress.stage(from, to, total);
    tasks_end ended = run_tasks(streams.size(), threads, &r.cancel, [&](std::size_t n, unsigned t) {
        std::uint64_t raw = streams[n].raw();
        std::uint64_t need = compression_memory(raw, level);
        gate.take(need);
        bool ok = work(n);
        gate.give(need);
        if (!ok) {
            throw std::bad_alloc(); // zstd had no memory for its context or its tables
        }
        done += raw;
        // Only one thread reports: the meter is the run's, not the threads'. The runner looks
        // at the cancel flag before every task.
        return t != 0 || r.progress.at(done);
    });
    *out_of_memory = ended == tasks_end::out_of_memory;
    return ended == tasks_end::done;
}

// Compresses every stream of the `count` blocks from `first` of each of `sets`, giving back
// the raw streams; as gated_streams.
bool compress_blocks(run &r, std::initializer_list<std::vector<block_streams> *> sets,
                     std::size_t first, std::size_t count, unsigned threads, std::uint64_t budget,
                     bool *out_of_memory, std::int32_t from, std::int32_t to) {
    std::vector<stream_ref> streams = streams_of(sets, first, count);
    return gated_streams(r, streams, compression_level, threads, budget, out_of_memory, from, to,
                         [&](std::size_t n) {
                             block_streams &b = *streams[n].block;
                             unsigned k = streams[n].k;
                             if (!compress_stream(&b, k, compression_level)) {
                                 return false;
                             }
                             bytes().swap(b.raw[k]);
                             return true;
                         });
}

// The checksum of a file's bytes; with `give_back`, summed a piece at a time with the pages of
// each piece given back behind it, the progress of the run's stage at `base` plus the bytes
// summed. False when there is no memory for the state, or a cancel was asked.
bool sum_file(run &r, const input_bytes &file, bool give_back, std::uint64_t base,
              unsigned char out[sum_bytes]) {
    if (!give_back) {
        checksum(file.data(), file.length(), out);
        return true;
    }
    constexpr std::uint64_t piece = std::uint64_t{16} << 20;
    running_checksum sum;
    if (!sum.ready()) {
        return false;
    }
    for (std::uint64_t at = 0; at < file.length(); at += piece) {
        std::uint64_t n = std::min(piece, file.length() - at);
        sum.add(file.data() + at, n);
        file.map().drop(at, at + n);
        if (!r.progress.at(base + at + n)) {
            return false;
        }
    }
    sum.result(out);
    return true;
}

// What the dense search takes for an original of `length` bytes: its index, and the
// original's pages, all touched while it is built.
std::uint64_t dense_memory(std::uint64_t length) {
    return length / 2 * 11;
}

std::uint64_t stored_size(const std::vector<block_streams> &blocks) {
    std::uint64_t n = 0;
    for (const block_streams &b : blocks) {
        n += block_table;
        for (const bytes &st : b.stored) {
            n += st.size();
        }
    }
    return n;
}

// Whether the raw streams of `candidate` with `extra` more bytes are so much smaller than
// those of `other` that compressing both could not turn the order round: every stream at
// most 85 % of the other's, the whole at most 75 %.
bool clearly_smaller(const std::vector<block_streams> &candidate, std::uint64_t extra,
                     const std::vector<block_streams> &other) {
    std::uint64_t a[stream_count] = {}, b[stream_count] = {};
    for (const block_streams &x : candidate) {
        for (unsigned k = 0; k < stream_count; ++k) {
            a[k] += x.raw[k].size();
        }
    }
    for (const block_streams &x : other) {
        for (unsigned k = 0; k < stream_count; ++k) {
            b[k] += x.raw[k].size();
        }
    }
    std::uint64_t ta = extra, tb = 0;
    for (unsigned k = 0; k < stream_count; ++k) {
        if (a[k] * 100 > b[k] * 85 + 4096 * 100) {
            return false;
        }
        ta += a[k];
        tb += b[k];
    }
    return ta * 4 <= tb * 3;
}

// Which of the two candidates, without and with the transform, a patch is made of; `both`
// while that is open: both are then compressed and the smaller kept.
enum class choice { plain, transformed, both };

// The zstd level at which the candidates are tried against each other: some fifty times
// faster than compression_level, and on the bench's pairs it puts the two candidates' sizes
// in nearly the same ratio as that level does (bench/README.md).
constexpr int trial_level = 3;

// Tries the streams of both candidates at trial_level, `extra` bytes more for the
// transformed one: one that comes out at most 90 % of the other is taken, which leaves a
// wide margin for the levels to disagree; between two closer than that, the choice is left
// open (choice::both). False as gated_streams.
bool try_candidates(run &r, std::vector<block_streams> *plain,
                    std::vector<block_streams> *transformed, std::uint64_t extra, unsigned threads,
                    std::uint64_t budget, bool *out_of_memory, std::int32_t from, std::int32_t to,
                    choice *chosen) {
    std::vector<stream_ref> streams = streams_of({plain, transformed}, 0, plain->size());
    std::vector<std::uint64_t> lengths(streams.size());
    if (!gated_streams(r, streams, trial_level, threads, budget, out_of_memory, from, to,
                       [&](std::size_t n) {
                           const stream_ref &s = streams[n];
                           return stored_length(s.block->raw[s.k], trial_level, &lengths[n]);
                       })) {
        return false;
    }
    std::uint64_t size[2] = {0, extra};
    for (std::size_t n = 0; n < streams.size(); ++n) {
        size[streams[n].set] += lengths[n];
    }
    *chosen = size[1] * 10 <= size[0] * 9   ? choice::transformed
              : size[0] * 10 <= size[1] * 9 ? choice::plain
                                            : choice::both;
    return true;
}

// The alignments of `in`'s modified file into *aligned: where `quick` is set on entry and the
// quick pass's runs leave little uncovered, from them (*quick stays set), else from *index
// built over the whole original (*quick cleared). With `announce`, the run's status says the
// files are being analysed once the search proper starts. As find_alignments otherwise.
bool search_original(run &r, const inputs &in, dense_index *index, unsigned threads,
                     const mapped_file *modified_map, std::vector<alignment> *aligned, bool *quick,
                     bool announce, bool *out_of_memory) {
    const bool tried = *quick && in.original_length >= quick_minimum;
    if (tried) {
        if (announce) {
            varn_progress_message(r, msg_analysing, nullptr);
        }
        if (!find_quick_alignments(r, in, threads, modified_map, aligned, quick, out_of_memory)) {
            return false;
        }
        if (*quick) {
            return true;
        }
    }
    *quick = false;
    if (!index->build(in.original, in.original_length, threads)) {
        *out_of_memory = true;
        return false;
    }
    if (r.cancelled()) {
        return false;
    }
    if (announce && !tried) {
        varn_progress_message(r, msg_analysing, nullptr);
    }
    return find_alignments(r, in, *index, threads, modified_map, aligned, out_of_memory);
}

// The original's copy transformed for executables (exe_transform.h) or WebAssembly modules
// (exe_wasm.h), and the alignments of the modified file against it; used() only where both
// files are of a kind a transform knows and it rewrote some field.
struct transformed_original {
    large_memory copy;
    std::vector<alignment> aligned;
    transform_record record;

    bool used() const { return record.kind != transform_none; }
    inputs inputs_of(const inputs &in) const {
        inputs t = in;
        t.original = static_cast<const unsigned char *>(copy.data());
        return t;
    }
    // Plans the map (of a module, the maps) from the first search's alignments, makes the copy
    // and, for an executable, searches again with *index rebuilt over it, or through the quick
    // pass where the first search was (`quick`); the first index goes before the plan. The pages of
    // `maps` (the original's and the modified file's, where mapped) are given back while the copy
    // is indexed and searched: neither is read again until the blocks are coded. False when memory
    // ran out (*out_of_memory) or a cancel was asked.
    bool make(run &r, const inputs &in, const std::vector<alignment> &first, bool quick,
              dense_index *index, unsigned threads, const mapped_file *const maps[2],
              bool *out_of_memory) {
        index->release();
        // An ELF file of x86-64 is planned as one; any other original as a WebAssembly module.
        // Each plan gives nothing at once for a file of another kind.
        unsigned char kind = transform_x86_64_elf;
        address_map map = plan_address_map(in, first, threads);
        wasm_maps wasm;
        if (map.empty()) {
            wasm = plan_wasm_maps(in, first, threads);
            if (wasm.constants.empty() && wasm.functions.empty()) {
                return true;
            }
            kind = transform_wasm;
        }
        bytes parameters =
            kind == transform_wasm ? encode_wasm_maps(wasm) : encode_address_map(map);
        if (parameters.size() > max_transform_raw || !copy.allocate(in.original_length)) {
            return true; // without the transform: it is only ever a saving
        }
        auto *c = static_cast<unsigned char *>(copy.data());
        // On the run's threads: putting in a copy's fresh pages costs more than the copying.
        constexpr std::uint64_t copied = std::uint64_t{8} << 20;
        run_tasks((in.original_length + copied - 1) / copied, threads, nullptr,
                  [&](std::size_t k, unsigned) {
                      std::uint64_t at = k * copied;
                      std::memcpy(c + at, in.original + at,
                                  std::min(copied, in.original_length - at));
                      return true;
                  });
        std::uint64_t changed =
            kind == transform_wasm
                ? rewrite_wasm(in.original, in.original_length, wasm, c, threads)
                : rewrite_references(in.original, in.original_length, map, c, threads);
        if (changed == 0) {
            copy.release();
            return true;
        }
        if (!pack_transform(kind, parameters, compression_level, &record)) {
            throw std::bad_alloc();
        }
        // A module's copy differs from the original only in its fields, each of the same
        // length: the first search's alignments hold against it as they stand, and a second
        // search would find much the same for the cost of the first.
        if (kind == transform_wasm) {
            aligned = first;
            return true;
        }
        maps[0]->drop(0, in.original_length);
        maps[1]->drop(0, in.modified_length);
        return search_original(r, inputs_of(in), index, threads, maps[1], &aligned, &quick, false,
                               out_of_memory);
    }
    void release() {
        std::vector<alignment>().swap(aligned);
        copy.release();
    }
};

std::int32_t create(run &r) {
    r.progress.begin();
    std::uint64_t flen = 0, tlen = 0;
    if (!stream_length(r, r.fromfp, r.fromname, &flen) ||
        !stream_length(r, r.tofp, r.toname, &tlen)) {
        return -1;
    }
    varn_progress_message(r, msg_loading_files, nullptr);
    input_bytes original, modified;
    if (!original.load(r, r.fromfp, flen, r.fromname) ||
        !modified.load(r, r.tofp, tlen, r.toname)) {
        return -1;
    }
    inputs in{original.data(), flen, modified.data(), tlen};
    r.took_quick_pass = false;
    unsigned threads = thread_count(r.threads);

    varn_progress_message(r, msg_building_indexes, nullptr);
    // The first percentage, on the calling thread as the work starts: the stages report from
    // that thread only as its own tasks end, which may come late on a loaded machine.
    r.progress.show_start();
    // The dense index where it fits the memory the run may take (and its positions fit 32
    // bits), else the sparse one, which gives the files' pages back as it reads them.
    // A machine that does not say what it has is taken to have 4 GiB.
    const std::uint64_t machine = default_memory_budget();
    const std::uint64_t budget = r.memory ? r.memory : machine ? machine : std::uint64_t{2} << 30;
    const bool dense = flen <= max_file_length && dense_memory(flen) <= budget;
    // A large modified file is summed, and later coded and compressed, a piece at a time.
    const bool in_turns = tlen > (std::uint64_t{1} << 30);
    // Where the files are large, summing them and building the index take the first tenth.
    if (!dense || in_turns) {
        r.progress.stage(0, 10, 2 * flen + tlen);
    }
    unsigned char original_sum[sum_bytes], modified_sum[sum_bytes];
    if (!sum_file(r, original, !dense, 0, original_sum) ||
        !sum_file(r, modified, !dense || in_turns, flen, modified_sum)) {
        if (!r.cancelled()) {
            varn_error(r, msg_out_of_memory, nullptr);
        }
        return -1;
    }
    // The search reads the modified file a segment at a time: its pages need not stay.
    modified.map().drop(0, tlen);
    const mapped_file *const maps[2] = {&original.map(), &modified.map()};
    std::vector<alignment> aligned;
    bool out_of_memory = false;
    transformed_original exe;
    if (dense) {
        dense_index index;
        bool quick = true;
        if (!search_original(r, in, &index, threads, &modified.map(), &aligned, &quick, true,
                             &out_of_memory)) {
            if (out_of_memory) {
                varn_error(r, msg_out_of_memory, nullptr);
            }
            return -1;
        }
        r.took_quick_pass = quick;
        // Where both files are executables the transform knows: a second search, against the
        // original's copy with its references moved as the first search says the code moved.
        // The two candidates are compared whole, so a modified file coded in turns is written
        // without the transform.
        if (!in_turns && !exe.make(r, in, aligned, quick, &index, threads, maps, &out_of_memory)) {
            if (out_of_memory) {
                varn_error(r, msg_out_of_memory, nullptr);
            }
            return -1;
        }
        // The index goes here: what the blocks need from here on is the alignments.
    } else {
        // No transform here: its copy of the original and a second index over it are what
        // this original's size or the budget leaves no room for, so the patch is of version 1.
        sparse_index index;
        if (!index.build(r, in.original, flen, sparse_index::step_for(flen, budget / 4),
                         &original.map(), flen + tlen)) {
            if (!r.cancelled()) {
                varn_error(r, msg_out_of_memory, nullptr);
            }
            return -1;
        }
        varn_progress_message(r, msg_analysing, nullptr);
        if (!find_sparse_alignments(r, in, index, threads, budget, &original.map(), &modified.map(),
                                    &aligned, &out_of_memory)) {
            if (out_of_memory) {
                varn_error(r, msg_out_of_memory, nullptr);
            }
            return -1;
        }
    }
    std::uint32_t block_size = choose_block_size(tlen, r.block_size);
    std::vector<block_streams> blocks((tlen + block_size - 1) / block_size);
    std::vector<block_streams> exe_blocks(exe.used() ? blocks.size() : 0);
    // A block being coded holds the pages it read of both files, up to twice its size: under
    // a budget, only so many are coded at once.
    const unsigned emitting = dense ? threads
                                    : static_cast<unsigned>(std::clamp<std::uint64_t>(
                                          budget / (8 * std::uint64_t{block_size}), 1, threads));
    // The index has gone: compressing may take as much as the index took, or 64 MiB for a
    // small original.
    std::uint64_t compressing = std::max<std::uint64_t>(
        std::uint64_t{64} << 20, dense ? 4 * flen : std::min<std::uint64_t>(4 * flen, budget / 4));
    // A large modified file is coded and compressed some blocks at a time, so that the raw
    // streams of only those are held, and its pages go back behind them; a smaller one all at
    // once. The streams are the same either way. The transform is only tried where all go at
    // once.
    const std::size_t turn = in_turns ? std::size_t{2} * threads : blocks.size();
    choice chosen = choice::plain;
    for (std::size_t first = 0; first < blocks.size() || first == 0; first += turn) {
        std::size_t count = std::min(turn, blocks.size() - first);
        if (!emit_blocks(r, in, aligned, block_size, emitting, &blocks, first, count,
                         &out_of_memory, dense && !in_turns ? nullptr : maps) ||
            (exe.used() && !emit_blocks(r, exe.inputs_of(in), exe.aligned, block_size, emitting,
                                        &exe_blocks, first, count, &out_of_memory))) {
            if (out_of_memory) {
                varn_error(r, msg_out_of_memory, nullptr);
            }
            return -1;
        }
        if (first + count == blocks.size()) {
            std::vector<alignment>().swap(aligned);
            exe.release();
            // Both files have been read for the last time.
            original.release();
            modified.release();
            if (original.lost() || modified.lost()) {
                varn_error(r, msg_could_not_read, original.lost() ? r.fromname : r.toname);
                return -1;
            }
        }
        const auto at = [&](std::size_t j) {
            return static_cast<std::int32_t>(60 + 39 * static_cast<std::uint64_t>(j) /
                                                      std::max<std::size_t>(blocks.size(), 1));
        };
        std::int32_t from = at(first);
        const std::int32_t to = first + count == blocks.size() ? 99 : at(first + count);
        // The transform is kept only where it makes the patch smaller. Where its raw streams
        // are clearly the smaller, the others are not compressed to be sure; else both are
        // tried at a fast level, and compressed in full only where that leaves it open.
        if (exe.used()) {
            chosen = choice::transformed;
            if (!clearly_smaller(exe_blocks, exe.record.data.size(), blocks)) {
                const std::int32_t tried = from + (to - from) / 10;
                if (!try_candidates(r, &blocks, &exe_blocks,
                                    transform_entry + exe.record.data.size(), threads, compressing,
                                    &out_of_memory, from, tried, &chosen)) {
                    if (out_of_memory) {
                        varn_error(r, msg_out_of_memory, nullptr);
                    }
                    return -1;
                }
                from = tried;
            }
            if (chosen == choice::transformed) {
                blocks.swap(exe_blocks);
            }
            if (chosen != choice::both) {
                std::vector<block_streams>().swap(exe_blocks);
            }
        }
        if (!(chosen == choice::both
                  ? compress_blocks(r, {&blocks, &exe_blocks}, first, count, threads, compressing,
                                    &out_of_memory, from, to)
                  : compress_blocks(r, {&blocks}, first, count, threads, compressing,
                                    &out_of_memory, from, to))) {
            if (out_of_memory) {
                varn_error(r, msg_out_of_memory, nullptr);
            }
            return -1;
        }
        if (blocks.empty()) {
            break;
        }
    }
    transform_record transform;
    if (chosen == choice::transformed ||
        (chosen == choice::both &&
         stored_size(exe_blocks) + transform_entry + exe.record.data.size() <
             stored_size(blocks))) {
        if (chosen == choice::both) {
            blocks.swap(exe_blocks);
        }
        transform = std::move(exe.record);
    }
    std::vector<block_streams>().swap(exe_blocks);

    patch_out out(r.patchfp);
    if (!out.ready()) {
        varn_error(r, msg_out_of_memory, nullptr);
        return -1;
    }
    out.put(make_header(in, block_size, original_sum, modified_sum, name_or_empty(r.fromname),
                        name_or_empty(r.toname), transform));
    for (const block_streams &b : blocks) {
        unsigned char table[block_table];
        make_block_table(b, table);
        out.put(table, sizeof table);
        for (const bytes &s : b.stored) {
            out.put(s);
        }
    }
    bool written = out.finish();
    bool closed = std::fclose(r.patchfp) == 0;
    r.patchfp = nullptr;
    if (!written || !closed) {
        varn_error(r, msg_could_not_write, r.patchname);
        return -1;
    }
    r.progress.finish();
    return 0;
}

} // namespace

std::int32_t compact::varndiff(run &r) {
    try {
        return create(r);
    } catch (const std::bad_alloc &) {
        varn_error(r, msg_out_of_memory, nullptr);
        return -1;
    }
}

} // namespace varn

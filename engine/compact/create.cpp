// Creating a compact patch: both files read whole, the original indexed, the alignments
// found, then the blocks coded and compressed side by side and written in order.
#include "compact/checksum.h"
#include "compact/compact.h"
#include "compact/encode.h"
#include "compact/search.h"
#include "core/io.h"
#include "core/messages.h"
#include "core/report.h"
#include "core/state.h"
#include "core/threads.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

namespace varn {

using namespace compact;

namespace {

// The zstd level of every stream.
constexpr int compression_level = 19;

std::string name_or_empty(const char *name) {
    return name ? std::string(name) : std::string();
}

// The patch's bytes go out through here, summed on the way for the footer.
class patch_out {
  public:
    explicit patch_out(FILE *fp) : fp_(fp) {}
    bool ready() const { return sum_.ready(); }
    void put(const unsigned char *p, std::size_t n) {
        if (n > 0 && ok_) {
            sum_.add(p, n);
            ok_ = fwrite_unlocked(p, 1, n, fp_) == n;
        }
    }
    void put(const bytes &b) { put(b.data(), b.size()); }
    bool finish() {
        unsigned char sum[sum_bytes];
        sum_.result(sum);
        put(sum, sizeof sum);
        put(end_marker, sizeof end_marker);
        return ok_ && std::fflush(fp_) == 0 && !std::ferror(fp_);
    }

  private:
    FILE *fp_;
    running_checksum sum_;
    bool ok_ = true;
};

// Codes and compresses the blocks on `threads` threads; the calling thread reports the
// progress from `from` to `to` percent. False when memory ran out or a cancel was asked.
bool code_blocks(const inputs &in, const std::vector<alignment> &aligned, std::uint32_t block_size,
                 unsigned threads, std::vector<block_streams> *blocks, bool *out_of_memory,
                 std::int32_t from, std::int32_t to) {
    std::size_t count = blocks->size();
    std::atomic<std::size_t> next{0}, done{0};
    std::atomic<bool> failed{false}, memory{false};
    auto work = [&](unsigned t) {
        try {
            for (std::size_t j; !failed && (j = next.fetch_add(1)) < count;) {
                std::uint64_t begin = std::uint64_t{block_size} * j;
                std::uint64_t end = std::min(in.modified_length, begin + block_size);
                // The alignments that reach into this block.
                auto first = std::lower_bound(
                    aligned.begin(), aligned.end(), begin,
                    [](const alignment &a, std::uint64_t at) { return a.to + a.length <= at; });
                auto last = std::lower_bound(
                    first, aligned.end(), end,
                    [](const alignment &a, std::uint64_t at) { return a.to < at; });
                block_streams &b = (*blocks)[j];
                emit_block(in, begin, end, aligned.data() + (first - aligned.begin()),
                           static_cast<std::size_t>(last - first), &b);
                if (!compress_block(&b, compression_level)) {
                    memory = true;
                    failed = true;
                }
                for (bytes &raw : b.raw) {
                    bytes().swap(raw);
                }
                ++done;
                if (t == 0) {
                    varn_percent(from + static_cast<std::int32_t>((to - from) * done / count));
                    if (cancel_requested()) {
                        failed = true;
                    }
                }
            }
        } catch (const std::bad_alloc &) {
            memory = true;
            failed = true;
        }
    };
    std::vector<std::thread> helpers;
    for (unsigned t = 1; t < threads && t < count; ++t) {
        try {
            helpers.emplace_back(work, t);
        } catch (const std::system_error &) {
            break;
        }
    }
    work(0);
    for (std::thread &h : helpers) {
        h.join();
    }
    *out_of_memory = memory;
    return !failed;
}

std::int32_t create() {
    std::uint32_t flen = 0, tlen = 0;
    if (!stream_length(fromfp, fromname, &flen) || !stream_length(tofp, toname, &tlen)) {
        return -1;
    }
    varn_progress_message(msg_loading_files, nullptr);
    input_bytes original, modified;
    if (!original.load(fromfp, flen, fromname) || !modified.load(tofp, tlen, toname)) {
        return -1;
    }
    inputs in{original.data(), flen, modified.data(), tlen};
    unsigned threads = thread_count();

    varn_progress_message(msg_building_indexes, nullptr);
    unsigned char original_sum[sum_bytes], modified_sum[sum_bytes];
    checksum(in.original, flen, original_sum);
    checksum(in.modified, tlen, modified_sum);
    dense_index index;
    if (!index.build(in.original, flen, threads)) {
        varn_error(msg_out_of_memory, nullptr);
        return -1;
    }
    if (cancel_requested()) {
        return -1;
    }

    varn_progress_message(msg_analysing, nullptr);
    std::vector<alignment> aligned;
    bool cancelled = false;
    if (!find_alignments(in, index, threads, &aligned, &cancelled)) {
        if (!cancelled) {
            varn_error(msg_out_of_memory, nullptr);
        }
        return -1;
    }
    std::uint32_t block_size = choose_block_size(tlen);
    std::vector<block_streams> blocks((tlen + block_size - 1) / block_size);
    bool out_of_memory = false;
    if (!code_blocks(in, aligned, block_size, threads, &blocks, &out_of_memory, 60, 99)) {
        if (out_of_memory) {
            varn_error(msg_out_of_memory, nullptr);
        }
        return -1;
    }
    if (original.lost() || modified.lost()) {
        varn_error(msg_could_not_read, original.lost() ? fromname : toname);
        return -1;
    }

    patch_out out(patchfp);
    if (!out.ready()) {
        varn_error(msg_out_of_memory, nullptr);
        return -1;
    }
    out.put(make_header(in, block_size, original_sum, modified_sum, name_or_empty(fromname),
                        name_or_empty(toname)));
    for (const block_streams &b : blocks) {
        unsigned char table[block_table];
        for (unsigned k = 0; k < stream_count; ++k) {
            unsigned char *e = table + k * stream_entry;
            e[0] = b.coding[k];
            put32(e + 1, b.raw_length[k]);
            put32(e + 5, static_cast<std::uint32_t>(b.stored[k].size()));
        }
        out.put(table, sizeof table);
        for (const bytes &s : b.stored) {
            out.put(s);
        }
    }
    bool written = out.finish();
    bool closed = std::fclose(patchfp) == 0;
    patchfp = nullptr;
    if (!written || !closed) {
        varn_error(msg_could_not_write, patchname);
        return -1;
    }
    return 0;
}

} // namespace

std::int32_t compact_diff() {
    try {
        return create();
    } catch (const std::bad_alloc &) {
        varn_error(msg_out_of_memory, nullptr);
        return -1;
    }
}

} // namespace varn

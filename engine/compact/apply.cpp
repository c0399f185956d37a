// Checking, applying and describing a compact patch.
#include "compact/checksum.h"
#include "compact/compact.h"
#include "compact/decode.h"
#include "compact/format.h"
#include "core/io.h"
#include "core/messages.h"
#include "core/report.h"
#include "core/state.h"
#include "core/threads.h"
#include "core/write_buffer.h"

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace varn {

using namespace compact;

namespace {

compact_summary checked;

bool fail(const char *msg, const char *name) {
    varn_error(msg, name);
    return false;
}

// The whole patch in memory, checked: whole, matching its checksum, of this version, its
// header and every block's table well-formed and filling the file exactly. Fills *s and
// *blocks (when not nullptr). False after a report.
bool check_patch(const input_bytes &patch, compact_summary *s, std::vector<block_info> *blocks) {
    const unsigned char *p = patch.data();
    std::uint64_t length = patch.length();
    if (length < sizeof magic || std::memcmp(p, magic, sizeof magic) != 0) {
        return fail(msg_compact_invalid, patchname);
    }
    if (length < sizeof magic + footer_bytes ||
        std::memcmp(p + length - sizeof end_marker, end_marker, sizeof end_marker) != 0) {
        return fail(msg_compact_cut, patchname);
    }
    // The footer and what its checksum covers are the same in every version, so that a
    // damaged patch is told from one of a later version.
    unsigned char sum[sum_bytes];
    checksum(p, length - footer_bytes, sum);
    if (std::memcmp(sum, p + length - footer_bytes, sum_bytes) != 0 || patch.lost()) {
        return fail(patch.lost() ? msg_could_not_read : msg_compact_damaged, patchname);
    }
    if (length - footer_bytes < at_flags + 2) {
        return fail(msg_compact_invalid, patchname);
    }
    std::uint16_t v = get16(p + at_version);
    if (v > version || get16(p + at_flags) != 0) {
        return fail(msg_compact_newer, patchname);
    }
    std::uint64_t at = 0;
    if (v != version || read_header(p, length, s, &at)) {
        return fail(msg_compact_invalid, patchname);
    }
    for (auto &n : s->raw) {
        n = 0;
    }
    for (auto &n : s->stored) {
        n = 0;
    }
    if (blocks) {
        blocks->clear();
        blocks->reserve(s->block_count);
    }
    for (std::uint32_t j = 0; j < s->block_count; ++j) {
        block_info b;
        if (read_block(p, length, at, j, *s, &b)) {
            return fail(msg_compact_invalid, patchname);
        }
        for (unsigned k = 0; k < stream_count; ++k) {
            s->raw[k] += b.streams[k].raw;
            s->stored[k] += b.streams[k].stored_length;
        }
        at = b.end;
        if (blocks) {
            blocks->push_back(b);
        }
    }
    if (at != length - footer_bytes) {
        return fail(msg_compact_invalid, patchname);
    }
    return true;
}

bool load_patch(input_bytes &patch) {
    std::uint32_t size = 0;
    return stream_length(patchfp, patchname, &size) && patch.load(patchfp, size, patchname);
}

bool close_stream(FILE *&fp) {
    bool ok = !std::ferror(fp);
    ok = std::fclose(fp) == 0 && ok;
    fp = nullptr;
    return ok;
}

// Decodes blocks ahead of the caller on helper threads, each into a slot of a small ring,
// and hands them over in order. A slot is decoded again only once the caller has given it
// back, so the memory in use is the ring's, whatever the patch's size.
class block_pipeline {
  public:
    block_pipeline(const input_bytes &patch, const std::vector<block_info> &blocks,
                   const input_bytes &original)
        : patch_(patch), blocks_(blocks), original_(original) {}
    block_pipeline(const block_pipeline &) = delete;
    block_pipeline &operator=(const block_pipeline &) = delete;
    ~block_pipeline() { stop(); }

    // Starts up to `helpers` threads. False when there is no memory for the ring.
    bool start(unsigned helpers, std::uint32_t block_size) {
        unsigned count = helpers > 0 ? helpers + 1 : 1;
        slots_.resize(count);
        for (slot &s : slots_) {
            if (!(s.out = static_cast<unsigned char *>(std::malloc(block_size ? block_size : 1)))) {
                return false;
            }
        }
        for (unsigned t = 0; t < helpers; ++t) {
            try {
                threads_.emplace_back(&block_pipeline::work, this);
            } catch (const std::system_error &) {
                break; // fewer helpers; the caller decodes what they do not
            }
        }
        return true;
    }

    // Block j, decoded: its bytes, or nullptr with *problem set. Blocks are taken in order,
    // each given back before the next is taken.
    const unsigned char *take(std::uint32_t j, const char **problem) {
        slot &s = slots_[j % slots_.size()];
        if (threads_.empty()) {
            *problem = own_.decode(patch_.data(), blocks_[j], original_.data(), original_.length(),
                                   s.out, nullptr);
            return *problem ? nullptr : s.out;
        }
        std::unique_lock<std::mutex> lock(lock_);
        done_.wait(lock, [&] { return s.ready && s.block == j; });
        *problem = s.problem;
        return *problem ? nullptr : s.out;
    }

    void give_back(std::uint32_t j) {
        if (threads_.empty()) {
            return;
        }
        {
            std::lock_guard<std::mutex> lock(lock_);
            slots_[j % slots_.size()].ready = false;
            taken_ = j + 1;
        }
        free_.notify_all();
    }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(lock_);
            stopping_ = true;
        }
        free_.notify_all();
        for (std::thread &t : threads_) {
            t.join();
        }
        threads_.clear();
        for (slot &s : slots_) {
            std::free(s.out);
            s.out = nullptr;
        }
    }

  private:
    struct slot {
        unsigned char *out = nullptr;
        std::uint32_t block = 0;
        bool ready = false;
        const char *problem = nullptr;
    };

    void work() {
        block_decoder decoder;
        std::unique_lock<std::mutex> lock(lock_);
        for (;;) {
            free_.wait(lock, [&] {
                return stopping_ || (next_ < blocks_.size() && next_ < taken_ + slots_.size());
            });
            if (stopping_) {
                return;
            }
            std::uint32_t j = next_++;
            slot &s = slots_[j % slots_.size()];
            lock.unlock();
            const char *problem = decoder.decode(patch_.data(), blocks_[j], original_.data(),
                                                 original_.length(), s.out, nullptr);
            lock.lock();
            s.block = j;
            s.problem = problem;
            s.ready = true;
            done_.notify_all();
        }
    }

    const input_bytes &patch_;
    const std::vector<block_info> &blocks_;
    const input_bytes &original_;
    block_decoder own_;
    std::vector<slot> slots_;
    std::vector<std::thread> threads_;
    std::mutex lock_;
    std::condition_variable done_, free_;
    std::uint32_t next_ = 0;  // the next block a helper takes, under lock_
    std::uint32_t taken_ = 0; // blocks the caller has given back, under lock_
    bool stopping_ = false;
};

// Helpers for a patch of `blocks` blocks: none for one block, and few enough that the ring
// stays within some 32 MiB beside their buffers.
unsigned helpers_for(std::uint32_t blocks, std::uint32_t block_size) {
    unsigned want = thread_count();
    want = want > 1 ? want - 1 : 0;
    unsigned by_memory = static_cast<unsigned>((std::uint64_t{32} << 20) / (3ull * block_size));
    want = want < by_memory ? want : by_memory;
    want = want < 4 ? want : 4;
    return blocks > 1 ? (want < blocks ? want : blocks) : 0;
}

std::int32_t percent_of(std::uint64_t done, std::uint64_t total) {
    return total == 0 ? 100
                      : static_cast<std::int32_t>(static_cast<double>(done) /
                                                  static_cast<double>(total) * 100.0);
}

} // namespace

bool is_compact_patch(FILE *fp) {
    unsigned char head[sizeof magic];
    bool is = fseeko(fp, 0, SEEK_SET) == 0 && std::fread(head, 1, sizeof head, fp) == sizeof head &&
              std::memcmp(head, magic, sizeof magic) == 0;
    std::clearerr(fp);
    return fseeko(fp, 0, SEEK_SET) == 0 && is;
}

const compact_summary &compact_checked() {
    return checked;
}

std::int32_t compact_test_patch() {
    checked = compact_summary{};
    input_bytes patch;
    compact_summary s;
    if (!load_patch(patch) || !check_patch(patch, &s, nullptr)) {
        return 0;
    }
    checked = s;
    varn_message(msg_generated_from, checked.original_name.c_str());
    varn_message(msg_new_file, checked.modified_name.c_str());
    set_name(toname, checked.modified_name.c_str());
    if (fseeko(patchfp, 0, SEEK_SET) != 0) {
        varn_error(msg_could_not_read, patchname);
        return 0;
    }
    return 1;
}

std::int32_t compact_describe() {
    input_bytes patch;
    compact_summary s;
    std::vector<block_info> blocks;
    if (!load_patch(patch) || !check_patch(patch, &s, &blocks)) {
        return -1;
    }
    block_decoder decoder;
    op_tally tally;
    for (const block_info &b : blocks) {
        if (const char *problem =
                decoder.decode(patch.data(), b, nullptr, s.original_length, nullptr, &tally)) {
            varn_error(problem, problem == msg_out_of_memory ? nullptr : patchname);
            return -1;
        }
    }
    for (unsigned k = 0; k < 4; ++k) {
        checked.op_count[k] = tally.count[k];
    }
    for (unsigned k = 0; k < 3; ++k) {
        checked.op_bytes[k] = tally.bytes[k];
    }
    return 0;
}

std::int32_t compact_apply() {
    match_no = 0;
    std::uint32_t from_length = 0;
    if (!stream_length(fromfp, fromname, &from_length)) {
        return -1;
    }
    if (from_length != checked.original_length) {
        varn_error(msg_old_differs, nullptr);
        return -1;
    }
    input_bytes original;
    if (!original.load(fromfp, from_length, fromname)) {
        return -1;
    }
    unsigned char sum[sum_bytes];
    checksum(original.data(), original.length(), sum);
    if (original.lost()) {
        varn_error(msg_could_not_read, fromname);
        return -1;
    }
    if (std::memcmp(sum, checked.original_sum, sum_bytes) != 0) {
        varn_error(msg_old_differs, nullptr);
        return -1;
    }
    // The patch is read and checked again: it is the file as it is now that is applied.
    input_bytes patch;
    compact_summary s;
    std::vector<block_info> blocks;
    if (!load_patch(patch) || !check_patch(patch, &s, &blocks)) {
        return -1;
    }
    if (s.original_length != checked.original_length ||
        std::memcmp(s.original_sum, checked.original_sum, sum_bytes) != 0) {
        varn_error(msg_old_differs, nullptr);
        return -1;
    }

    running_checksum result;
    block_pipeline pipeline(patch, blocks, original);
    if (!result.ready() ||
        !pipeline.start(helpers_for(s.block_count, s.block_size), s.block_size)) {
        varn_error(msg_out_of_memory, nullptr);
        return -1;
    }
    output_buffer out(tofp);
    std::int32_t last_percent = -1;
    for (std::uint32_t j = 0; j < s.block_count; ++j) {
        std::int32_t percent = percent_of(blocks[j].output_at, s.modified_length);
        if (percent != last_percent) {
            varn_percent(last_percent = percent);
        }
        if (cancel_requested()) {
            return -1;
        }
        const char *problem = nullptr;
        const unsigned char *bytes = pipeline.take(j, &problem);
        if (!bytes) {
            varn_error(problem, problem == msg_out_of_memory ? nullptr : patchname);
            return -1;
        }
        result.add(bytes, blocks[j].output_length);
        if (!out.put(bytes, blocks[j].output_length)) {
            varn_error(msg_could_not_write, toname);
            return -1;
        }
        pipeline.give_back(j);
    }
    pipeline.stop();
    if (original.lost() || patch.lost()) {
        varn_error(msg_could_not_read, original.lost() ? fromname : patchname);
        return -1;
    }
    result.result(sum);
    if (std::memcmp(sum, s.modified_sum, sum_bytes) != 0) {
        varn_error(msg_compact_damaged, patchname);
        return -1;
    }
    if (!out.finish()) {
        varn_error(msg_could_not_write, toname);
        return -1;
    }
    bool from_ok = close_stream(fromfp);
    bool to_ok = close_stream(tofp);
    bool patch_ok = close_stream(patchfp);
    if (!to_ok) {
        varn_error(msg_could_not_write, toname);
        return -1;
    }
    if (!from_ok || !patch_ok) {
        varn_error(msg_could_not_read, from_ok ? patchname : fromname);
        return -1;
    }
    varn_percent(100);
    return 0;
}

} // namespace varn

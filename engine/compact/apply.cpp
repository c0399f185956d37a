// Checking, applying and describing a compact patch.
#include "compact/checksum.h"
#include "compact/compact.h"
#include "compact/decode.h"
#include "compact/format.h"
#include "core/io.h"
#include "core/messages.h"
#include "core/report.h"
#include "core/state.h"
#include "core/write_buffer.h"

#include <cstdlib>
#include <cstring>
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
// header and every block's table well-formed and filling the file exactly. Fills *s, which
// must be fresh, and *blocks (when not nullptr). False after a report.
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
    std::uint16_t v = load16(p + at_version);
    if (v > version || load16(p + at_flags) != 0) {
        return fail(msg_compact_newer, patchname);
    }
    std::uint64_t at = 0;
    if (v != version || read_header(p, length, s, &at)) {
        return fail(msg_compact_invalid, patchname);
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

// The rebuilt file's bytes, decoded straight into the run's output buffer and summed before
// it passes them on.
class rebuilt_output : public block_output {
  public:
    rebuilt_output(output_buffer &out, running_checksum &sum) : out_(out), sum_(sum) {}

    // False when the output buffer has no memory.
    bool ready() { return take_room(); }
    bool flush() override {
        std::size_t n = static_cast<std::size_t>(at - begin);
        sum_.add(begin, n);
        out_.commit(n);
        return take_room();
    }

  private:
    bool take_room() {
        std::size_t n = SIZE_MAX;
        begin = at = out_.room(&n);
        end = begin ? begin + n : nullptr;
        return begin != nullptr;
    }
    output_buffer &out_;
    running_checksum &sum_;
};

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

void set_compact_checked(const compact_summary &summary) {
    checked = summary;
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
    output_buffer out(tofp);
    rebuilt_output rebuilt(out, result);
    if (!result.ready() || !rebuilt.ready()) {
        varn_error(msg_out_of_memory, nullptr);
        return -1;
    }
    block_decoder decoder;
    std::int32_t last_percent = -1;
    for (const block_info &b : blocks) {
        std::int32_t percent = percent_of(b.output_at, s.modified_length);
        if (percent != last_percent) {
            varn_percent(last_percent = percent);
        }
        if (cancel_requested()) {
            return -1;
        }
        if (const char *problem = decoder.decode(patch.data(), b, original.data(),
                                                 original.length(), &rebuilt, nullptr)) {
            varn_error(problem, problem == msg_out_of_memory     ? nullptr
                                : problem == msg_could_not_write ? toname
                                                                 : patchname);
            return -1;
        }
    }
    if (!rebuilt.flush()) {
        varn_error(msg_could_not_write, toname);
        return -1;
    }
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
    if (close_apply_streams() != 0) {
        return -1;
    }
    varn_percent(100);
    return 0;
}

} // namespace varn

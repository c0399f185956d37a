// Checking, applying and describing a compact patch.
#include "compact/checksum.h"
#include "compact/compact.h"
#include "compact/decode.h"
#include "compact/exe_transform.h"
#include "compact/format.h"
#include "core/io.h"
#include "core/large_memory.h"
#include "core/messages.h"
#include "core/report.h"
#include "core/run.h"
#include "core/threads.h"
#include "core/write_buffer.h"

#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <vector>

namespace varn {

using namespace compact;

namespace {

bool fail(run &r, const char *msg, const char *name) {
    varn_error(r, msg, name);
    return false;
}

// An original larger than this is not kept in memory while a patch is applied: its pages,
// and those of the patch, go back behind every block, so that the memory an apply takes does
// not grow with the files.
constexpr std::uint64_t held_whole_up_to = std::uint64_t{64} << 20;

// The checksum of the first `length` bytes of a file; a large one is summed a piece at a time with
// the pages of each piece given back behind it. False when there is no memory for the state.
bool sum_input(const input_bytes &file, std::uint64_t length, unsigned char out[sum_bytes]) {
    if (length <= held_whole_up_to) {
        checksum(file.data(), length, out);
        return true;
    }
    constexpr std::uint64_t piece = std::uint64_t{16} << 20;
    running_checksum sum;
    if (!sum.ready()) {
        return false;
    }
    for (std::uint64_t at = 0; at < length; at += piece) {
        std::uint64_t n = piece < length - at ? piece : length - at;
        sum.add(file.data() + at, n);
        file.map().drop(at, at + n);
    }
    sum.result(out);
    return true;
}

// The whole patch in memory, checked: whole, matching its checksum, of a version this code
// reads, its header (with the transform's parameters) and every block's table well-formed
// and filling the file exactly. Fills *s, which must be fresh, *blocks and *map (the
// transform's address map) when not nullptr. False after a report.
bool check_patch(run &r, const input_bytes &patch, compact_summary *s,
                 std::vector<block_info> *blocks, address_map *map = nullptr) {
    const unsigned char *p = patch.data();
    std::uint64_t length = patch.length();
    if (length < sizeof magic || std::memcmp(p, magic, sizeof magic) != 0) {
        return fail(r, msg_compact_invalid, r.patchname);
    }
    if (length < sizeof magic + footer_bytes ||
        std::memcmp(p + length - sizeof end_marker, end_marker, sizeof end_marker) != 0) {
        return fail(r, msg_compact_cut, r.patchname);
    }
    // The footer and what its checksum covers are the same in every version, so that a
    // damaged patch is told from one of a later version.
    unsigned char sum[sum_bytes];
    if (!sum_input(patch, length - footer_bytes, sum)) {
        return fail(r, msg_out_of_memory, nullptr);
    }
    if (std::memcmp(sum, p + length - footer_bytes, sum_bytes) != 0 || patch.lost()) {
        return fail(r, patch.lost() ? msg_could_not_read : msg_compact_damaged, r.patchname);
    }
    if (length - footer_bytes < at_flags + 2) {
        return fail(r, msg_compact_invalid, r.patchname);
    }
    std::uint16_t v = load16(p + at_version);
    if (v > version || load16(p + at_flags) != 0) {
        return fail(r, msg_compact_newer, r.patchname);
    }
    std::uint64_t at = 0;
    if (v < plain_version || read_header(p, length, s, &at)) {
        return fail(r, msg_compact_invalid, r.patchname);
    }
    address_map transform;
    if (const char *problem = read_transform(p, *s, map ? map : &transform)) {
        return fail(r, problem, problem == msg_out_of_memory ? nullptr : r.patchname);
    }
    if (blocks) {
        blocks->clear();
        blocks->reserve(s->block_count);
    }
    for (std::uint32_t j = 0; j < s->block_count; ++j) {
        block_info b;
        if (read_block(p, length, at, j, *s, &b)) {
            return fail(r, msg_compact_invalid, r.patchname);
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
        return fail(r, msg_compact_invalid, r.patchname);
    }
    return true;
}

bool load_patch(run &r, input_bytes &patch) {
    std::uint64_t size = 0;
    return stream_length(r, r.patchfp, r.patchname, &size) &&
           patch.load(r, r.patchfp, size, r.patchname);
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

} // namespace

bool is_compact_patch(FILE *fp) {
    unsigned char head[sizeof magic];
    bool is = fseeko(fp, 0, SEEK_SET) == 0 && std::fread(head, 1, sizeof head, fp) == sizeof head &&
              std::memcmp(head, magic, sizeof magic) == 0;
    std::clearerr(fp);
    return fseeko(fp, 0, SEEK_SET) == 0 && is;
}

std::int32_t compact::test_patch(run &r, compact_summary *checked) {
    *checked = compact_summary{};
    input_bytes patch;
    compact_summary s;
    if (!load_patch(r, patch) || !check_patch(r, patch, &s, nullptr)) {
        return 0;
    }
    *checked = s;
    varn_message(r, msg_generated_from, checked->original_name.c_str());
    varn_message(r, msg_new_file, checked->modified_name.c_str());
    set_name(r.toname, checked->modified_name.c_str());
    if (fseeko(r.patchfp, 0, SEEK_SET) != 0) {
        varn_error(r, msg_could_not_read, r.patchname);
        return 0;
    }
    return 1;
}

std::int32_t compact::summarize_patch(run &r, compact_summary *checked) {
    input_bytes patch;
    compact_summary s;
    std::vector<block_info> blocks;
    if (!load_patch(r, patch) || !check_patch(r, patch, &s, &blocks)) {
        return -1;
    }
    block_decoder decoder;
    op_tally tally;
    for (const block_info &b : blocks) {
        if (const char *problem =
                decoder.decode(patch.data(), b, nullptr, s.original_length, nullptr, &tally)) {
            varn_error(r, problem, problem == msg_out_of_memory ? nullptr : r.patchname);
            return -1;
        }
    }
    for (unsigned k = 0; k < 4; ++k) {
        checked->op_count[k] = tally.count[k];
    }
    for (unsigned k = 0; k < 3; ++k) {
        checked->op_bytes[k] = tally.bytes[k];
    }
    return 0;
}

std::int32_t compact::varnpatch(run &r, const compact_summary &checked) {
    r.progress.begin();
    std::uint64_t from_length = 0;
    if (!stream_length(r, r.fromfp, r.fromname, &from_length)) {
        return -1;
    }
    if (from_length != checked.original_length) {
        varn_error(r, msg_old_differs, nullptr);
        return -1;
    }
    input_bytes original;
    if (!original.load(r, r.fromfp, from_length, r.fromname)) {
        return -1;
    }
    unsigned char sum[sum_bytes];
    if (!sum_input(original, original.length(), sum)) {
        varn_error(r, msg_out_of_memory, nullptr);
        return -1;
    }
    if (original.lost()) {
        varn_error(r, msg_could_not_read, r.fromname);
        return -1;
    }
    if (std::memcmp(sum, checked.original_sum, sum_bytes) != 0) {
        varn_error(r, msg_old_differs, nullptr);
        return -1;
    }
    // The patch is read and checked again: it is the file as it is now that is applied.
    input_bytes patch;
    compact_summary s;
    std::vector<block_info> blocks;
    address_map map;
    if (!load_patch(r, patch) || !check_patch(r, patch, &s, &blocks, &map)) {
        return -1;
    }
    if (s.original_length != checked.original_length ||
        std::memcmp(s.original_sum, checked.original_sum, sum_bytes) != 0) {
        varn_error(r, msg_old_differs, nullptr);
        return -1;
    }

    // The blocks of a patch that names a transform were made against the original's
    // transformed copy: it is made here the same way, in a second private mapping of the
    // original made writable, so that only the pages the transform writes are copied.
    const unsigned char *source = original.data();
    input_bytes transformed;
    large_memory own_copy;
    if (s.transform != transform_none && from_length > 0) {
        if (!transformed.load(r, r.fromfp, from_length, r.fromname)) {
            return -1;
        }
        auto *copy = const_cast<unsigned char *>(transformed.data());
        if (transformed.map().data() && mprotect(copy, from_length, PROT_READ | PROT_WRITE) != 0) {
            // A mapping the system will not make writable: a copy of the run's own.
            if (!own_copy.allocate(from_length)) {
                varn_error(r, msg_out_of_memory, nullptr);
                return -1;
            }
            copy = static_cast<unsigned char *>(own_copy.data());
            std::memcpy(copy, original.data(), from_length);
        }
        rewrite_references(original.data(), from_length, map, copy, thread_count(r.threads));
        source = copy;
    }

    running_checksum result;
    output_buffer out(r.tofp);
    rebuilt_output rebuilt(out, result);
    if (!result.ready() || !rebuilt.ready()) {
        varn_error(r, msg_out_of_memory, nullptr);
        return -1;
    }
    block_decoder decoder;
    r.progress.stage(0, 100, s.modified_length);
    r.progress.show_start(); // a block is up to 16 MiB: the progress shows from the start
    for (const block_info &b : blocks) {
        if (!r.progress.at(b.output_at)) {
            return -1;
        }
        if (const char *problem =
                decoder.decode(patch.data(), b, source, original.length(), &rebuilt, nullptr)) {
            varn_error(r, problem,
                       problem == msg_out_of_memory     ? nullptr
                       : problem == msg_could_not_write ? r.toname
                                                        : r.patchname);
            return -1;
        }
        // The transformed copy is not given back: its written pages exist nowhere else, and
        // a version-2 patch holds the copy in memory anyway.
        if (original.length() > held_whole_up_to) {
            original.map().drop(0, original.length());
            patch.map().drop(0, b.end);
        }
    }
    if (!rebuilt.flush()) {
        varn_error(r, msg_could_not_write, r.toname);
        return -1;
    }
    if (original.lost() || transformed.lost() || patch.lost()) {
        varn_error(r, msg_could_not_read, patch.lost() ? r.patchname : r.fromname);
        return -1;
    }
    result.result(sum);
    if (std::memcmp(sum, s.modified_sum, sum_bytes) != 0) {
        varn_error(r, msg_compact_wrong_result, r.patchname);
        return -1;
    }
    if (!out.finish()) {
        varn_error(r, msg_could_not_write, r.toname);
        return -1;
    }
    if (close_apply_streams(r) != 0) {
        return -1;
    }
    r.progress.finish();
    return 0;
}

} // namespace varn

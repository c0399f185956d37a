// Checking, applying and describing a compact patch.
#include "compact/checksum.h"
#include "compact/compact.h"
#include "compact/decode.h"
#include "compact/exe_transform.h"
#include "compact/exe_wasm.h"
#include "compact/format.h"
#include "core/io.h"
#include "core/messages.h"
#include "core/report.h"
#include "core/run.h"
#include "core/tasks.h"
#include "core/threads.h"
#include "core/write_buffer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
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
// the pages of each piece given back behind it, and one not in memory is read in order a piece
// at a time. False when there is no memory for the state; a read that fails leaves the file
// lost(), which the caller looks at before the sum.
bool sum_input(const input_bytes &file, std::uint64_t length, unsigned char out[sum_bytes]) {
    if (file.whole() && length <= held_whole_up_to) {
        checksum(file.data(), length, out);
        return true;
    }
    running_checksum sum;
    if (!sum.ready()) {
        return false;
    }
    if (file.whole()) {
        constexpr std::uint64_t piece = std::uint64_t{16} << 20;
        for (std::uint64_t at = 0; at < length; at += piece) {
            std::uint64_t n = piece < length - at ? piece : length - at;
            sum.add(file.data() + at, n);
            file.map().drop(at, at + n);
        }
    } else {
        constexpr std::uint64_t piece = std::uint64_t{1} << 20;
        std::unique_ptr<unsigned char, decltype(&std::free)> room(
            static_cast<unsigned char *>(std::malloc(piece)), &std::free);
        if (!room) {
            return false;
        }
        for (std::uint64_t at = 0; at < length; at += piece) {
            std::uint64_t n = piece < length - at ? piece : length - at;
            if (!file.read(at, n, room.get())) {
                break;
            }
            sum.add(room.get(), n);
        }
    }
    sum.result(out);
    return true;
}

// The parts of a patch that its check reads (its ends, its header, the blocks' tables): where
// they lie in memory, or else read from its file into a window of it that moves forward.
class patch_reader {
  public:
    explicit patch_reader(const input_bytes &patch) : patch_(patch) {}
    // The n bytes at pos (within the patch), good until the next call; nullptr when they could
    // not be read (the patch is then lost()) or there was no memory for them (out_of_memory()).
    const unsigned char *at(std::uint64_t pos, std::uint64_t n) {
        if (patch_.whole()) {
            return patch_.data() + pos;
        }
        if (pos >= from_ && pos - from_ <= held_.size() && n <= held_.size() - (pos - from_)) {
            return held_.data() + (pos - from_);
        }
        // Tables lie close together where blocks change little: one read takes several.
        constexpr std::uint64_t window = std::uint64_t{64} << 10;
        std::uint64_t take = std::min(std::max(n, window), patch_.length() - pos);
        try {
            held_.resize(take);
        } catch (const std::bad_alloc &) {
            out_of_memory_ = true;
            held_.clear();
            return nullptr;
        }
        from_ = pos;
        if (!patch_.read(pos, take, held_.data())) {
            held_.clear();
            return nullptr;
        }
        return held_.data();
    }
    bool out_of_memory() const { return out_of_memory_; }

  private:
    const input_bytes &patch_;
    std::vector<unsigned char> held_; // the bytes from from_
    std::uint64_t from_ = 0;
    bool out_of_memory_ = false;
};

// What a check of a patch found wrong: the message and the name it is reported with.
struct patch_problem {
    const char *message = nullptr;
    const char *name = nullptr;
};

// The patch's ends checked: long enough, beginning with the magic and ending with the end
// marker. Fills `recorded` with the checksum its footer records. False after a report.
bool check_patch_ends(run &r, const input_bytes &patch, unsigned char recorded[sum_bytes]) {
    patch_reader read(patch);
    auto unread = [&] {
        return read.out_of_memory() ? fail(r, msg_out_of_memory, nullptr)
                                    : fail(r, msg_could_not_read, r.patchname);
    };
    std::uint64_t length = patch.length();
    const unsigned char *p = nullptr;
    if (length < sizeof magic) {
        return fail(r, msg_compact_invalid, r.patchname);
    }
    if (!(p = read.at(0, sizeof magic))) {
        return unread();
    }
    if (std::memcmp(p, magic, sizeof magic) != 0) {
        return fail(r, msg_compact_invalid, r.patchname);
    }
    if (length < sizeof magic + footer_bytes) {
        return fail(r, msg_compact_cut, r.patchname);
    }
    if (!(p = read.at(length - footer_bytes, footer_bytes))) {
        return unread();
    }
    if (std::memcmp(p + footer_bytes - sizeof end_marker, end_marker, sizeof end_marker) != 0) {
        return fail(r, msg_compact_cut, r.patchname);
    }
    std::memcpy(recorded, p, sum_bytes);
    return true;
}

// The patch's checksum matches the one its footer records: the footer and
// what its checksum covers are the same in every version, so that a damaged patch is told from
// one of a later version. The problem is left in *problem when not.
bool patch_sum_matches(const input_bytes &patch, const unsigned char recorded[sum_bytes],
                       const run &r, patch_problem *problem) {
    unsigned char sum[sum_bytes];
    if (!sum_input(patch, patch.length() - footer_bytes, sum)) {
        *problem = {msg_out_of_memory, nullptr};
        return false;
    }
    if (std::memcmp(sum, recorded, sum_bytes) != 0 || patch.lost()) {
        *problem = {patch.lost() ? msg_could_not_read : msg_compact_damaged, r.patchname};
        return false;
    }
    return true;
}

// The rest of a patch whose ends are checked: of a version this code reads, its header (with
// the transform's parameters) and every block's table well-formed and filling the file
// exactly. It reads only what lies within the patch, whatever its bytes, so it may be done
// before the checksum is known to match. Fills *s, which must be fresh, *blocks and
// *parameters (the transform's) when not nullptr; the problem is left in *problem when false.
bool check_patch_body(const run &r, const input_bytes &patch, compact_summary *s,
                      std::vector<block_info> *blocks, transform_parameters *parameters,
                      patch_problem *problem) {
    patch_reader read(patch);
    auto fail = [&](const char *message, const char *name) {
        *problem = {message, name};
        return false;
    };
    // A part that could not be read is reported as such.
    auto unread = [&] {
        return read.out_of_memory() ? fail(msg_out_of_memory, nullptr)
                                    : fail(msg_could_not_read, r.patchname);
    };
    std::uint64_t length = patch.length();
    const unsigned char *p = nullptr;
    if (length - footer_bytes < at_flags + 2) {
        return fail(msg_compact_invalid, r.patchname);
    }
    // The fixed fields, then the whole header once its length is known to lie within the patch.
    if (!(p = read.at(0, std::min<std::uint64_t>(length - footer_bytes, fixed_header + 4)))) {
        return unread();
    }
    std::uint16_t v = load16(p + at_version);
    if (v > version || load16(p + at_flags) != 0) {
        return fail(msg_compact_newer, r.patchname);
    }
    if (v < plain_version || length < fixed_header + 4 + footer_bytes) {
        return fail(msg_compact_invalid, r.patchname);
    }
    std::uint32_t header_length = load32(p + at_header_length);
    if (header_length <= length - footer_bytes && header_length > fixed_header + 4 &&
        !(p = read.at(0, header_length))) {
        return unread();
    }
    std::uint64_t at = 0;
    if (const char *message = read_header(p, length, s, &at)) {
        return fail(message, r.patchname);
    }
    transform_parameters transform;
    if (const char *message = read_transform(p, *s, parameters ? parameters : &transform)) {
        return fail(message, message == msg_out_of_memory ? nullptr : r.patchname);
    }
    if (blocks) {
        blocks->clear();
        blocks->reserve(s->block_count);
    }
    const std::uint64_t limit = length - footer_bytes;
    for (std::uint32_t j = 0; j < s->block_count; ++j) {
        const unsigned char *table = nullptr;
        if (at <= limit && limit - at >= block_table && !(table = read.at(at, block_table))) {
            return unread();
        }
        block_info b;
        if (read_block(table, length, at, j, *s, &b)) {
            return fail(msg_compact_invalid, r.patchname);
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
    if (at != limit) {
        return fail(msg_compact_invalid, r.patchname);
    }
    return true;
}

// The patch checked whole: its ends, its checksum, then the rest (check_patch_body). Fills *s,
// which must be fresh, *blocks and *parameters when not nullptr. False after a report.
bool check_patch(run &r, const input_bytes &patch, compact_summary *s,
                 std::vector<block_info> *blocks, transform_parameters *parameters = nullptr) {
    unsigned char recorded[sum_bytes];
    if (!check_patch_ends(r, patch, recorded)) {
        return false;
    }
    patch_problem problem;
    if (!patch_sum_matches(patch, recorded, r, &problem) ||
        !check_patch_body(r, patch, s, blocks, parameters, &problem)) {
        return fail(r, problem.message, problem.name);
    }
    std::memcpy(s->patch_sum, recorded, sum_bytes);
    return true;
}

// Takes the patch as it is read a part at a time: where it is not mapped, its blocks' streams
// are read from its file as they are unpacked, not held whole.
bool load_patch(run &r, input_bytes &patch) {
    std::uint64_t size = 0;
    return stream_length(r, r.patchfp, r.patchname, &size) &&
           patch.open(r, r.patchfp, size, r.patchname);
}

// The original's checksum, and that of the patch when asked for (sum_patch()), summed each on
// a thread of its own while the patch's tables are read, the transform is prepared and the
// first pieces are made: a wrong original or a damaged patch is still found before anything
// is written, unless the output is discarded on failure, when the writing only stops once it
// is found. An original that `watch` sees change during the run is one that could not be
// read, whatever its sum: it was neither the right one nor a wrong one throughout. One the
// caller has already checked (`checked`) is not summed, and passes.
class original_check {
  public:
    original_check(const input_bytes &original, const input_watch &watch, bool checked)
        : original_(original), watch_(watch), passed_(checked) {}
    original_check(const original_check &) = delete;
    original_check &operator=(const original_check &) = delete;
    ~original_check() { wait(); }

    // Before start(): the patch, whose footer records `recorded`, is summed as well.
    void sum_patch(const run &r, const input_bytes &patch,
                   const unsigned char recorded[sum_bytes]) {
        run_ = &r;
        patch_ = &patch;
        std::memcpy(recorded_, recorded, sum_bytes);
    }
    void start() {
        const unsigned sums = (passed_ ? 0 : 1) + (patch_ ? 1 : 0);
        pending_.store(sums, std::memory_order_release);
        if (sums == 0) {
            return;
        }
        if (team_.start(sums + 1) < sums + 1) {
            team_.stop();
            sum(0);
            return;
        }
        team_.launch([](void *self, unsigned m) { static_cast<original_check *>(self)->sum(m); },
                     this);
        running_ = true;
    }
    // Waits for the sums and says whether the patch is whole and the original the one the
    // patch was made from, whose checksum is `expected`. False after a report.
    bool passed(run &r, const unsigned char expected[sum_bytes]) {
        if (!patch_whole(r)) {
            return false;
        }
        if (passed_) {
            return true;
        }
        if (!summed_) {
            varn_error(r, msg_out_of_memory, nullptr);
            return false;
        }
        bool differs = std::memcmp(sum_, expected, sum_bytes) != 0;
        if (original_.lost() || (differs && watch_.changed())) {
            varn_error(r, msg_could_not_read, r.fromname);
            return false;
        }
        if (differs) {
            varn_error(r, msg_old_differs, nullptr);
            return false;
        }
        passed_ = true;
        return true;
    }
    // Waits for the sums and says whether the patch, when summed, matches its checksum. False
    // after a report.
    bool patch_whole(run &r) {
        wait();
        if (patch_ && !patch_passed_) {
            varn_error(r, patch_problem_.message, patch_problem_.name);
            return false;
        }
        return true;
    }
    // Whether the sums are done, without waiting for them.
    bool finished() const { return pending_.load(std::memory_order_acquire) == 0; }
    // Whether the original changed since the run began.
    bool changed() const { return watch_.changed(); }

  private:
    // Member m of the team (0 when there is none, and then both sums are done here).
    void sum(unsigned m) {
        const bool original = !passed_;
        if (original && m <= 1) {
            summed_ = sum_input(original_, original_.length(), sum_);
            pending_.fetch_sub(1, std::memory_order_acq_rel);
        }
        if (patch_ && (m == 0 || m == (original ? 2u : 1u))) {
            patch_passed_ = patch_sum_matches(*patch_, recorded_, *run_, &patch_problem_);
            pending_.fetch_sub(1, std::memory_order_acq_rel);
        }
    }
    void wait() {
        if (running_) {
            team_.wait();
            running_ = false;
        }
    }
    const input_bytes &original_;
    const input_watch &watch_;
    const run *run_ = nullptr;
    const input_bytes *patch_ = nullptr;
    unsigned char recorded_[sum_bytes] = {};
    thread_team team_;
    bool running_ = false;
    bool summed_ = false;
    bool passed_ = false;
    bool patch_passed_ = false;
    patch_problem patch_problem_;
    std::atomic<unsigned> pending_{0};
    unsigned char sum_[sum_bytes] = {};
};

// The rebuilt file is made a piece at a time, each piece on whichever thread takes it, and
// written in order on the caller's: the memory an apply takes is a few pieces for each
// thread, the streams of two blocks and the original's pages read since they were last given
// back, whatever the files' sizes.
constexpr std::uint64_t piece_bytes = std::uint64_t{512} << 10;
// The original's pages are given back behind this many bytes of output.
constexpr std::uint64_t drop_every = std::uint64_t{8} << 20;
// The most threads an apply without a transform takes: its pieces only copy and add bytes, so
// more threads wait on the memory, and each costs its start and the room of a piece.
constexpr unsigned plain_members = 8;
// A block's streams are unpacked before the one before it is done with only while both
// together take at most this much.
constexpr std::uint64_t streams_ahead = std::uint64_t{48} << 20;

// The original as it is.
class plain_source : public block_source {
  public:
    explicit plain_source(const unsigned char *d) : d_(d) {}
    void copy(std::uint64_t pos, std::uint64_t n, unsigned char *out) override {
        std::memcpy(out, d_ + pos, n);
    }
    void add(std::uint64_t pos, std::uint64_t n, const unsigned char *d,
             unsigned char *out) override {
        add_bytes(d_ + pos, d, n, out);
    }

  private:
    const unsigned char *d_;
};

// The original read from its file, for an original not in memory: a long part is read straight
// into its piece, a short one through a cache of chunks for all threads, since the pieces
// made side by side read much the same parts of the original; a chunk goes where its number
// says, in place of another. A read that fails leaves zeros and the original lost(), which
// the writer looks at before it writes a piece.
class windowed_source : public block_source {
  public:
    explicit windowed_source(const input_bytes &original)
        : original_(original),
          count_(std::min((original.length() + chunk - 1) / chunk, most_chunks)) {}
    windowed_source(const windowed_source &) = delete;
    windowed_source &operator=(const windowed_source &) = delete;
    ~windowed_source() { std::free(bytes_); }

    // False when there is no memory for the cache.
    bool ready() {
        try {
            slot_ = std::make_unique<slot[]>(count_);
        } catch (const std::bad_alloc &) {
            return false;
        }
        bytes_ = static_cast<unsigned char *>(std::malloc(count_ * chunk));
        return bytes_ != nullptr;
    }
    void copy(std::uint64_t pos, std::uint64_t n, unsigned char *out) override {
        if (n >= chunk) {
            original_.read(pos, n, out);
            return;
        }
        each(pos, n, [&](const unsigned char *p, std::uint64_t k, std::uint64_t done) {
            std::memcpy(out + done, p, k);
        });
    }
    void add(std::uint64_t pos, std::uint64_t n, const unsigned char *d,
             unsigned char *out) override {
        if (n >= chunk) {
            original_.read(pos, n, out);
            add_bytes(out, d, n, out);
            return;
        }
        each(pos, n, [&](const unsigned char *p, std::uint64_t k, std::uint64_t done) {
            add_bytes(p, d + done, k, out + done);
        });
    }

  private:
    static constexpr std::uint64_t chunk = std::uint64_t{64} << 10;
    static constexpr std::uint64_t most_chunks = 128; // 8 MiB
    struct slot {
        std::mutex lock;
        std::uint64_t chunk = UINT64_MAX; // the chunk it holds, under lock
    };

    // use(p, k, done) for each part of [pos, pos + n) within one chunk: its k bytes at p,
    // `done` bytes after pos.
    template <class Use> void each(std::uint64_t pos, std::uint64_t n, Use use) {
        for (std::uint64_t done = 0; done < n;) {
            std::uint64_t at = pos + done;
            std::uint64_t c = at / chunk;
            std::uint64_t end = std::min(original_.length(), (c + 1) * chunk);
            std::uint64_t k = std::min(n - done, end - at);
            slot &t = slot_[c % count_];
            unsigned char *held = bytes_ + (c % count_) * chunk;
            std::lock_guard<std::mutex> guard(t.lock);
            if (t.chunk != c) {
                t.chunk = c;
                original_.read(c * chunk, end - c * chunk, held);
            }
            use(held + (at - c * chunk), k, done);
            done += k;
        }
    }

    const input_bytes &original_;
    const std::uint64_t count_;
    std::unique_ptr<slot[]> slot_;
    unsigned char *bytes_ = nullptr;
};

// The original's transformed copy, made a chunk at a time as it is read. The chunks are kept
// in one cache for all threads, since the pieces made side by side read much the same parts
// of the original; a chunk of it goes where the chunk's number says, in place of another. A
// chunk found the same as the original's is read from the original from then on, and a chunk
// held is read by any number of threads at once: only making one excludes the others.
class transformed_source {
  public:
    static constexpr std::uint64_t chunk = reference_rewriter::chunk;

    transformed_source(source_rewriter &rewriter, const unsigned char *d, std::uint64_t length)
        : rewriter_(rewriter), d_(d), length_(length), chunks_((length + chunk - 1) / chunk),
          count_(std::min(chunks_, most_chunks)) {}
    transformed_source(const transformed_source &) = delete;
    transformed_source &operator=(const transformed_source &) = delete;
    ~transformed_source() { std::free(bytes_); }
    // Gives the cache back, once nothing is read through it any more.
    void release() {
        std::free(bytes_);
        bytes_ = nullptr;
        slot_.reset();
        plain_.reset();
    }

    // False when there is no memory for the cache.
    bool ready() {
        try {
            slot_ = std::make_unique<slot[]>(count_);
            plain_ = std::make_unique<std::atomic<bool>[]>(chunks_);
        } catch (const std::bad_alloc &) {
            return false;
        }
        bytes_ = static_cast<unsigned char *>(std::malloc(count_ * chunk));
        return bytes_ != nullptr;
    }
    std::uint64_t length() const { return length_; }
    // The bytes of chunk c (within the original's length): the original's where the copy's
    // are the same, else the copy's, copied to `room` (a chunk's bytes).
    const unsigned char *fetch(std::uint64_t c, unsigned char *room) {
        if (plain_[c].load(std::memory_order_acquire)) {
            return d_ + c * chunk;
        }
        slot &t = slot_[c % count_];
        unsigned char *held = bytes_ + (c % count_) * chunk;
        std::uint64_t begin = c * chunk, end = std::min(length_, begin + chunk);
        {
            std::shared_lock<std::shared_mutex> shared(t.lock);
            if (t.chunk == c) {
                std::memcpy(room, held, end - begin);
                return room;
            }
        }
        std::unique_lock<std::shared_mutex> alone(t.lock);
        if (t.chunk != c) {
            if (!rewriter_.touches(begin, end)) {
                plain_[c].store(true, std::memory_order_release);
                return d_ + begin;
            }
            t.chunk = UINT64_MAX;
            rewriter_.rewrite(begin, end, held);
            if (std::memcmp(held, d_ + begin, end - begin) == 0) {
                plain_[c].store(true, std::memory_order_release);
                return d_ + begin;
            }
            t.chunk = c;
        }
        std::memcpy(room, held, end - begin);
        return room;
    }

  private:
    static constexpr std::uint64_t most_chunks = 4096; // 16 MiB
    // Apart, so that the threads reading neighbouring chunks do not share their locks' lines.
    struct alignas(64) slot {
        std::shared_mutex lock;
        std::uint64_t chunk = UINT64_MAX; // the chunk it holds, under lock
    };

    source_rewriter &rewriter_;
    const unsigned char *d_;
    const std::uint64_t length_;
    const std::uint64_t chunks_;
    const std::uint64_t count_;
    std::unique_ptr<slot[]> slot_;
    std::unique_ptr<std::atomic<bool>[]> plain_; // by chunk: whether it is the original's
    unsigned char *bytes_ = nullptr;
};

// One piece's reading of the transformed copy: the chunks it read last are its own, so that
// the operations that read them again (a piece reads the original mostly forward, a little
// at a time) touch nothing another thread writes. A chunk goes where its number says among
// `ways` places of a chunk each, in the room given (room_bytes).
class piece_view : public block_source {
  public:
    static constexpr unsigned ways = 16;
    static constexpr std::uint64_t room_bytes = ways * transformed_source::chunk;

    piece_view(transformed_source &copy, unsigned char *room) : copy_(copy), room_(room) {}
    void copy(std::uint64_t pos, std::uint64_t n, unsigned char *out) override {
        each(pos, n, [&](const unsigned char *p, std::uint64_t k, std::uint64_t done) {
            std::memcpy(out + done, p, k);
        });
    }
    void add(std::uint64_t pos, std::uint64_t n, const unsigned char *d,
             unsigned char *out) override {
        each(pos, n, [&](const unsigned char *p, std::uint64_t k, std::uint64_t done) {
            add_bytes(p, d + done, k, out + done);
        });
    }

  private:
    static constexpr std::uint64_t chunk = transformed_source::chunk;
    struct way {
        std::uint64_t chunk = UINT64_MAX;
        const unsigned char *bytes = nullptr;
    };

    // use(p, k, done) for each part of [pos, pos + n) within one chunk: its k bytes at p,
    // `done` bytes after pos.
    template <class Use> void each(std::uint64_t pos, std::uint64_t n, Use use) {
        for (std::uint64_t done = 0; done < n;) {
            std::uint64_t at = pos + done;
            std::uint64_t c = at / chunk;
            std::uint64_t within = at - c * chunk;
            std::uint64_t k = std::min(n - done, std::min(copy_.length(), (c + 1) * chunk) - at);
            way &w = way_[c % ways];
            if (w.chunk != c) {
                w.bytes = copy_.fetch(c, room_ + (c % ways) * chunk);
                w.chunk = c;
            }
            use(w.bytes + within, k, done);
            done += k;
        }
    }

    transformed_source &copy_;
    unsigned char *room_;
    way way_[ways];
};

// The blocks' pieces, made on a team's threads and handed to the writer in order. With a
// `sum`, the helpers also add the pieces to it, in order, one thread at a time, while the
// writer writes them: a piece's room is taken again only once it is both written and summed.
class rebuilder {
  public:
    rebuilder(const input_bytes &original, const input_bytes &patch,
              const std::vector<block_info> &blocks, block_source &plain, transformed_source *copy,
              source_rewriter *ahead, unsigned members, running_checksum *sum)
        : original_(original), patch_(patch), blocks_(blocks), plain_(plain), copy_(copy),
          ahead_(ahead), sum_(sum), members_(members), slots_(members + 3) {
        first_piece_.reserve(blocks.size() + 1);
        std::uint64_t at = 0;
        for (const block_info &b : blocks) {
            first_piece_.push_back(at);
            at += (b.output_length + piece_bytes - 1) / piece_bytes;
        }
        first_piece_.push_back(at);
        pieces_ = at;
    }

    // False when there is no memory for the pieces.
    bool ready() {
        try {
            slot_.resize(slots_);
        } catch (const std::bad_alloc &) {
            return false;
        }
        for (slot &t : slot_) {
            if (!(t.bytes = static_cast<unsigned char *>(std::malloc(piece_bytes)))) {
                return false;
            }
            if (copy_ &&
                !(t.room = static_cast<unsigned char *>(std::malloc(piece_view::room_bytes)))) {
                return false;
            }
        }
        return true;
    }
    ~rebuilder() {
        for (slot &t : slot_) {
            std::free(t.bytes);
            std::free(t.room);
        }
    }
    std::uint64_t pieces() const { return pieces_; }
    // The first failure, once summed() has said there was one.
    const char *failure() {
        std::lock_guard<std::mutex> guard(lock_);
        return failure_;
    }

    // A helper's part: makes pieces and unpacks blocks until every piece is made or the
    // run stops.
    void work() {
        std::unique_lock<std::mutex> lock(lock_);
        while (!stopping_) {
            if (!step(lock)) {
                work_.wait(lock);
            }
        }
    }

    // The writer's wait for piece p (which it has not had yet), doing work of its own on a
    // team of one. Returns its bytes and length, or nullptr with the message of the first
    // failure before it.
    const unsigned char *take(std::uint64_t p, std::uint64_t *length, const char **problem,
                              bool alone) {
        std::unique_lock<std::mutex> lock(lock_);
        for (;;) {
            if (failed_at_ <= p) {
                *problem = failure_;
                return nullptr;
            }
            slot &t = slot_[p % slots_];
            if (t.piece == p && t.made) {
                *length = t.length;
                return t.bytes;
            }
            if (alone) {
                step(lock);
            } else {
                made_.wait(lock);
            }
        }
    }
    // Piece p has been written: once summed too, its room goes to another.
    void written(std::uint64_t p) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            next_write_ = p + 1;
        }
        work_.notify_one(); // one more piece may have room
    }
    // Waits until every piece is added to the sum given, or a piece failed. False on a failure.
    bool summed() {
        std::unique_lock<std::mutex> lock(lock_);
        made_.wait(lock, [&] { return next_sum_ == pieces_ || failed_at_ != UINT64_MAX; });
        return next_sum_ == pieces_;
    }
    void stop() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            stopping_ = true;
        }
        work_.notify_all();
    }

  private:
    struct slot {
        unsigned char *bytes = nullptr;
        unsigned char *room = nullptr; // its piece's view of the transformed copy
        std::uint64_t piece = UINT64_MAX;
        std::uint64_t length = 0;
        bool made = false;
    };
    // A block unpacked, and how many of its pieces are still being made from it.
    struct unpacked {
        block_decoder decoder;
        std::vector<block_cursor> marks;
        std::uint32_t block = UINT32_MAX;
        bool begun = false; // its room made: its parts can be unpacked
        unsigned parts_taken = 0, parts_done = 0;
        // The parts of the check of its operations, once its first part is unpacked.
        unsigned checks = 0, checks_taken = 0, checks_done = 0;
        bool checked = false;   // every operation checked and every mark set
        bool ready = false;     // every part unpacked, and checked
        std::size_t marked = 0; // the marks set so far
        unsigned data_done = 0; // parts but the first (the differences, the new bytes) unpacked
        std::uint64_t rendering = 0;
        std::uint64_t raw = 0;
        bool released = false; // its decoder's room given back, every piece being made
    };

    std::uint32_t block_of(std::uint64_t p) const {
        auto it = std::upper_bound(first_piece_.begin(), first_piece_.end(), p);
        return static_cast<std::uint32_t>(it - first_piece_.begin() - 1);
    }
    static std::uint64_t raw_of(const block_info &b) {
        std::uint64_t n = 0;
        for (const stream_info &st : b.streams) {
            n += st.raw;
        }
        return n;
    }
    // The first failure in the order of the pieces is the one reported.
    void fail_at(std::uint64_t p, const char *problem) {
        if (p < failed_at_) {
            failed_at_ = p;
            failure_ = problem;
        }
        work_.notify_all();
        made_.notify_all();
    }

    // The pieces before this one are written and, with a sum, summed: their rooms are free.
    std::uint64_t freed() const { return sum_ ? std::min(next_write_, next_sum_) : next_write_; }

    // Does one thing that can be done now, under the lock (released while it works): adds the
    // next piece to the sum when it is made and no other thread is summing, or else unpacks
    // the next block when a decoder is free for it, so that it is ready when its pieces are
    // reached, or else makes the next piece when its block is unpacked and it has room, or
    // else decodes a piece of the original's code ahead. False when nothing can be done.
    bool step(std::unique_lock<std::mutex> &lock) {
        // The sum sees the pieces in order, so it is taken first: it runs behind the pieces
        // made, not behind the writer.
        if (sum_ && !summing_ && next_sum_ < pieces_ && next_sum_ < failed_at_) {
            std::uint64_t p = next_sum_;
            slot &t = slot_[p % slots_];
            if (t.piece == p && t.made) {
                summing_ = true;
                lock.unlock();
                sum_->add(t.bytes, t.length);
                lock.lock();
                summing_ = false;
                next_sum_ = p + 1;
                work_.notify_one(); // one more piece may have room
                if (next_sum_ == pieces_) {
                    made_.notify_all();
                }
                return true;
            }
        }
        // A part of the check of a block's operations, which its pieces wait for, or else a
        // part of a block begun to unpack; the earlier block first.
        for (std::uint32_t j = next_unpack_ >= 2 ? next_unpack_ - 2 : 0; j < next_unpack_; ++j) {
            unpacked &u = unpacked_[j % 2];
            if (u.block != j || !u.begun || first_piece_[j] >= failed_at_) {
                continue;
            }
            if (u.checks_taken < u.checks) {
                check(lock, j, u);
                return true;
            }
            if (u.parts_taken == block_decoder::unpack_parts) {
                continue;
            }
            unsigned part = u.parts_taken++;
            unsigned checks = 0;
            lock.unlock();
            const char *problem = u.decoder.unpack_part(patch_, blocks_[j], part);
            if (!problem && part == 0) {
                // The check is split among as many threads as the team has: its parts are
                // taken as the unpacking's are.
                problem =
                    u.decoder.plan_check(blocks_[j], original_.length(), piece_bytes, &u.marks,
                                         members_, block_decoder::min_part_ops, &checks);
            }
            lock.lock();
            if (problem) {
                fail_at(first_piece_[j], problem);
            } else {
                u.data_done += part != 0;
                u.checks = part == 0 ? checks : u.checks;
                u.ready = ++u.parts_done == block_decoder::unpack_parts && u.checked;
            }
            work_.notify_all();
            return true;
        }
        if (next_unpack_ < blocks_.size() && first_piece_[next_unpack_] < failed_at_) {
            std::uint32_t j = next_unpack_;
            unpacked &u = unpacked_[j % 2];
            const unpacked &other = unpacked_[(j + 1) % 2];
            std::uint64_t raw = raw_of(blocks_[j]);
            bool room = other.block == UINT32_MAX || raw + other.raw <= streams_ahead;
            if (u.block == UINT32_MAX && room) {
                ++next_unpack_;
                u.block = j;
                u.ready = u.begun = u.checked = false;
                u.parts_taken = u.parts_done = 0;
                u.checks = u.checks_taken = u.checks_done = 0;
                u.marked = 0;
                u.data_done = 0;
                u.raw = raw;
                lock.unlock();
                const char *problem = u.decoder.begin(blocks_[j]);
                lock.lock();
                if (problem) {
                    fail_at(first_piece_[j], problem);
                } else {
                    u.begun = true;
                }
                work_.notify_all();
                return true;
            }
        }
        if (next_render_ < pieces_ && next_render_ < freed() + slots_ &&
            next_render_ < failed_at_) {
            std::uint64_t p = next_render_;
            std::uint32_t j = block_of(p);
            unpacked &u = unpacked_[j % 2];
            // A piece is made once the streams it reads are unpacked and the operations up to
            // the next piece's mark checked, while the rest of its block may still be.
            std::uint64_t k = p - first_piece_[j];
            if (u.block == j && (u.ready || (u.data_done == block_decoder::unpack_parts - 1 &&
                                             u.marked >= k + 2))) {
                ++next_render_;
                ++u.rendering;
                slot &t = slot_[p % slots_];
                t.made = false;
                const block_info &b = blocks_[j];
                std::uint64_t from = k * piece_bytes;
                std::uint64_t to = std::min<std::uint64_t>(from + piece_bytes, b.output_length);
                lock.unlock();
                if (copy_) {
                    piece_view view(*copy_, t.room);
                    u.decoder.render(b, u.marks[k], from, to, original_.length(), view, t.bytes);
                } else {
                    u.decoder.render(b, u.marks[k], from, to, original_.length(), plain_, t.bytes);
                }
                lock.lock();
                t.piece = p;
                t.length = to - from;
                t.made = true;
                ++rendered_;
                if (--u.rendering == 0 && next_render_ >= first_piece_[j + 1]) {
                    u.block = UINT32_MAX; // its decoder is free for the block after the next
                    work_.notify_all();
                }
                if (p == next_write_) {
                    made_.notify_all();
                }
                return true;
            }
        }
        // Once every piece is made, what made them goes back on the helpers, beside the
        // writer's last writes, rather than on the writer behind them.
        if (rendered_ == pieces_) {
            ahead_done_ = true; // nothing is read through the copy any more
            for (unpacked &u : unpacked_) {
                if (u.block == UINT32_MAX && !u.released) {
                    u.released = true;
                    lock.unlock();
                    u.decoder.release();
                    std::vector<block_cursor>().swap(u.marks);
                    lock.lock();
                    return true;
                }
            }
            if (copy_ && !copy_released_ && ahead_running_ == 0) {
                copy_released_ = true;
                lock.unlock();
                copy_->release();
                ahead_->release();
                lock.lock();
                return true;
            }
        }
        if (ahead_ && !ahead_done_) {
            ++ahead_running_;
            lock.unlock();
            bool more = ahead_->decode_ahead();
            lock.lock();
            --ahead_running_;
            // The lock was let go: whatever changed meanwhile is looked at again.
            ahead_done_ = ahead_done_ || !more;
            return true;
        }
        return false;
    }

    // Checks the next part of block j's operations (in u), under the lock (released while it
    // works); the last of its parts to be done joins them and sets the block's other marks.
    void check(std::unique_lock<std::mutex> &lock, std::uint32_t j, unpacked &u) {
        unsigned part = u.checks_taken++;
        const block_info &b = blocks_[j];
        lock.unlock();
        const char *problem = nullptr;
        if (part == 0) {
            problem = u.decoder.check_part(b, part, [&](std::size_t n) {
                {
                    std::lock_guard<std::mutex> guard(lock_);
                    u.marked = n;
                }
                work_.notify_one(); // a piece more to make
            });
        } else {
            problem = u.decoder.check_part(b, part);
        }
        lock.lock();
        if (!problem && ++u.checks_done == u.checks && first_piece_[j] < failed_at_) {
            lock.unlock();
            problem = u.decoder.finish_check(b);
            lock.lock();
            if (!problem) {
                u.checked = true;
                u.marked = u.marks.size();
                u.ready = u.parts_done == block_decoder::unpack_parts;
            }
        }
        if (problem) {
            fail_at(first_piece_[j], problem);
        }
        work_.notify_all();
    }

    const input_bytes &original_;
    const input_bytes &patch_;
    const std::vector<block_info> &blocks_;
    block_source &plain_;
    transformed_source *copy_; // what the blocks read, where a transform is named
    source_rewriter *ahead_;   // whose code is decoded ahead when there is nothing else to do
    running_checksum *sum_;    // the helpers' to add the pieces to, or nullptr
    const unsigned members_;   // the threads that share the work
    const std::uint64_t slots_;
    std::vector<std::uint64_t> first_piece_; // by block, and the count behind the last
    std::uint64_t pieces_ = 0;
    std::vector<slot> slot_; // piece p is made in slot_[p % slots_]

    std::mutex lock_;
    std::condition_variable work_; // the helpers wait here for something to do
    std::condition_variable made_; // the writer here for the piece it writes next
    // Under lock_:
    unpacked unpacked_[2]; // block j in unpacked_[j % 2]
    std::uint64_t next_render_ = 0;
    std::uint32_t next_unpack_ = 0;
    std::uint64_t next_write_ = 0;
    std::uint64_t next_sum_ = 0;
    bool summing_ = false;
    std::uint64_t failed_at_ = UINT64_MAX;
    const char *failure_ = nullptr;
    bool stopping_ = false;
    bool ahead_done_ = false;
    std::uint64_t rendered_ = 0; // the pieces made
    unsigned ahead_running_ = 0; // the threads decoding the original's code ahead
    bool copy_released_ = false; // the copy's cache and the rewriter's fields given back
};

// Rebuilds the modified file from the checked patch into the run's output, checks its
// checksum and finishes the output. False after a report.
bool rebuild(run &r, const input_bytes &original, original_check &check, const input_bytes &patch,
             const compact_summary &s, const std::vector<block_info> &blocks,
             const transform_parameters &parameters) {
    unsigned threads = thread_count(r.threads);
    // The blocks of a patch that names a transform were made against the original's
    // transformed copy: the part of it each piece reads is made as it is read, by the
    // rewriter of the transform's kind.
    reference_rewriter x86;
    wasm_rewriter wasm;
    source_rewriter &rewriter =
        s.transform == transform_wasm ? static_cast<source_rewriter &>(wasm) : x86;
    plain_source plain(original.data());
    windowed_source windowed(original);
    const bool read_through = !original.whole();
    if (read_through && !windowed.ready()) {
        varn_error(r, msg_out_of_memory, nullptr);
        return false;
    }
    std::unique_ptr<transformed_source> copy;
    try {
        if (s.transform != transform_none && original.length() > 0) {
            if (s.transform == transform_wasm) {
                wasm.prepare(original.data(), original.length(), parameters.wasm);
            } else {
                x86.prepare(original.data(), original.length(), parameters.addresses,
                            [&](std::uint64_t from, std::uint64_t to) {
                                if (original.length() > held_whole_up_to) {
                                    original.map().drop(from, to);
                                }
                            });
            }
            copy =
                std::make_unique<transformed_source>(rewriter, original.data(), original.length());
        }
    } catch (const std::bad_alloc &) {
        copy.reset();
    }
    if (s.transform != transform_none && original.length() > 0 && !(copy && copy->ready())) {
        varn_error(r, msg_out_of_memory, nullptr);
        return false;
    }
    thread_team team;
    unsigned members = 1;
    if (threads > 1 && blocks.size() > 0) {
        // No more helpers than there are pieces, and parts of the first block to unpack; and
        // without a transform, no more than plain_members.
        std::uint64_t pieces = (s.modified_length + piece_bytes - 1) / piece_bytes;
        std::uint64_t most = pieces + block_decoder::unpack_parts;
        if (!copy && most > plain_members) {
            most = plain_members;
        }
        members = team.start(threads < most ? threads : static_cast<unsigned>(most));
    }
    running_checksum result;
    // On a team the helpers sum the result, so that the writer only writes.
    block_source &untransformed =
        read_through ? static_cast<block_source &>(windowed) : static_cast<block_source &>(plain);
    rebuilder rebuilt(original, patch, blocks, untransformed, copy.get(),
                      copy ? &rewriter : nullptr, members, members > 1 ? &result : nullptr);
    output_buffer out(r.tofp);
    if (!result.ready() || !rebuilt.ready()) {
        varn_error(r, msg_out_of_memory, nullptr);
        return false;
    }
    if (members > 1) {
        team.launch([](void *self, unsigned) { static_cast<rebuilder *>(self)->work(); }, &rebuilt);
    }
    r.progress.stage(0, 100, s.modified_length);
    r.progress.show_start(); // a block is up to 16 MiB: the progress shows from the start
    const char *problem = nullptr;
    bool cancelled = false, failed_check = false, checked = false;
    std::uint64_t done = 0, dropped = 0;
    int write_error = 0; // errno of a failed write
    for (std::uint64_t p = 0; p < rebuilt.pieces(); ++p) {
        if (!r.progress.at(done)) {
            cancelled = true;
            break;
        }
        std::uint64_t n = 0;
        const unsigned char *bytes = rebuilt.take(p, &n, &problem, members == 1);
        if (!bytes) {
            break;
        }
        // The first write waits for the original's check, unless the output is discarded on
        // failure: then it is looked at between pieces once done, and waited for at the end.
        if ((p == 0 && !r.output_discarded_on_failure) || (!checked && check.finished())) {
            checked = true;
            if (!check.passed(r, s.original_sum)) {
                failed_check = true;
                break;
            }
        }
        // A piece made from bytes that could not be read (zeros in their place) is not written:
        // the output may be a stream that hands it on.
        if (original.lost() || patch.lost()) {
            problem = msg_could_not_read;
            break;
        }
        if (members == 1) {
            result.add(bytes, n);
        }
        if (!out.put_through(bytes, n)) {
            problem = msg_could_not_write;
            write_error = errno; // the waits for the helpers below may set errno again
            break;
        }
        rebuilt.written(p);
        done += n;
        if (original.length() > held_whole_up_to && done - dropped >= drop_every) {
            // Pages being read on other threads are mapped again when next touched.
            original.map().drop(0, original.length());
            patch.map().drop(0, patch.length());
            dropped = done;
        }
    }
    // Every piece written, the sum still has to take the last ones in.
    bool summed = members == 1 || cancelled || failed_check || problem || rebuilt.summed();
    rebuilt.stop();
    if (members > 1) {
        team.wait();
    }
    if (!summed && !problem) {
        problem = rebuilt.failure();
    }
    if (cancelled || failed_check) {
        return false;
    }
    // A wrong original is what is reported, whatever failed with it.
    if (!check.passed(r, s.original_sum)) {
        return false;
    }
    if (!problem && copy && rewriter.out_of_memory()) {
        problem = msg_out_of_memory;
    }
    if (problem) {
        if (problem == msg_could_not_write && write_error != 0) {
            errno = write_error;
        }
        varn_error(r, problem,
                   problem == msg_out_of_memory                       ? nullptr
                   : problem == msg_could_not_write                   ? r.toname
                   : problem == msg_could_not_read && original.lost() ? r.fromname
                                                                      : r.patchname);
        return false;
    }
    if (original.lost() || patch.lost()) {
        varn_error(r, msg_could_not_read, patch.lost() ? r.patchname : r.fromname);
        return false;
    }
    unsigned char sum[sum_bytes];
    result.result(sum);
    if (std::memcmp(sum, s.modified_sum, sum_bytes) != 0) {
        // Bytes of an original written into after its check are not the patch's fault.
        if (check.changed()) {
            varn_error(r, msg_could_not_read, r.fromname);
            return false;
        }
        varn_error(r, msg_compact_wrong_result, r.patchname);
        return false;
    }
    if (!out.finish()) {
        varn_error(r, msg_could_not_write, r.toname);
        return false;
    }
    return true;
}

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
                decoder.decode(patch, b, nullptr, s.original_length, nullptr, &tally)) {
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
    // Begun before the original is read, so that any change made while it is read is seen.
    input_watch watch(r.fromfp);
    input_bytes original;
    // An original that cannot be mapped is read a part at a time as the blocks ask for it, so
    // that the memory an apply takes stays bounded however long it is; but a patch that names
    // the transform of an executable reads it whole, as the transform's rewriter reads the
    // original directly: executables are not the files of gigabytes this is for.
    const bool whole = checked.transform != transform_none;
    if (!(whole ? original.load(r, r.fromfp, from_length, r.fromname)
                : original.open(r, r.fromfp, from_length, r.fromname))) {
        return -1;
    }
    // The patch is read and checked again: it is the file as it is now that is applied. Its
    // checksum is summed beside the original's while its tables are read and the rebuild
    // begins; a problem found in its tables is reported only once the sum is known, so that a
    // damaged patch is reported as one.
    input_bytes patch;
    unsigned char recorded[sum_bytes];
    if (!load_patch(r, patch) || !check_patch_ends(r, patch, recorded)) {
        return -1;
    }
    // A small patch is summed here: a thread's start would cost more than its sum.
    constexpr std::uint64_t sum_beside_from = std::uint64_t{1} << 20;
    original_check check(original, watch, r.original_checked);
    if (patch.length() >= sum_beside_from) {
        check.sum_patch(r, patch, recorded);
    } else if (patch_problem problem; !patch_sum_matches(patch, recorded, r, &problem)) {
        varn_error(r, problem.message, problem.name);
        return -1;
    }
    check.start();
    compact_summary s;
    std::vector<block_info> blocks;
    transform_parameters parameters;
    patch_problem problem;
    if (!check_patch_body(r, patch, &s, &blocks, &parameters, &problem)) {
        if (check.patch_whole(r)) {
            varn_error(r, problem.message, problem.name);
        }
        return -1;
    }
    std::memcpy(s.patch_sum, recorded, sum_bytes);
    if (s.original_length != checked.original_length ||
        std::memcmp(s.original_sum, checked.original_sum, sum_bytes) != 0) {
        if (check.patch_whole(r)) {
            varn_error(r, msg_old_differs, nullptr);
        }
        return -1;
    }
    // A patch that names a transform now, and did not when it was checked, has changed since.
    if (s.transform != transform_none && !original.whole()) {
        if (check.patch_whole(r)) {
            varn_error(r, msg_could_not_read, r.patchname);
        }
        return -1;
    }

    if (!rebuild(r, original, check, patch, s, blocks, parameters)) {
        return -1;
    }
    if (close_apply_streams(r) != 0) {
        return -1;
    }
    r.progress.finish();
    return 0;
}

} // namespace varn

#include "compact/encode.h"

#include "core/bytes.h"

#include <algorithm>
#include <cstring>
#define ZSTD_STATIC_LINKING_ONLY // the estimate of a context's memory
#include <zstd.h>

namespace varn::compact {

namespace {

// Within an alignment, a run of agreeing bytes shorter than this between two that differ
// goes into the differences (as zeros) rather than into a copy of its own: a copy costs an
// operation, and zeros among the differences compress to almost nothing.
constexpr std::uint64_t merge_gap = 2;

class stream_writer {
  public:
    explicit stream_writer(block_streams *b) : b_(b) {}

    void op(unsigned kind, std::uint64_t n) {
        if (n == 0) {
            return;
        }
        if (n <= short_lengths) {
            b_->raw[ops].push_back(static_cast<unsigned char>(kind << 6 | (n - 1)));
        } else {
            b_->raw[ops].push_back(static_cast<unsigned char>(kind << 6 | short_lengths));
            number(b_->raw[lengths], n - 64);
        }
    }
    void seek(std::int64_t delta) {
        b_->raw[ops].push_back(static_cast<unsigned char>(op_seek << 6));
        number(b_->raw[offsets], zigzag(delta));
    }
    void add(const unsigned char *p, std::uint64_t n) {
        op(op_add, n);
        b_->raw[literals].insert(b_->raw[literals].end(), p, p + n);
    }
    void diff(const unsigned char *from, const unsigned char *to, std::uint64_t n) {
        op(op_diff, n);
        bytes &d = b_->raw[diffs];
        std::size_t at = d.size();
        d.resize(at + n);
        for (std::uint64_t i = 0; i < n; ++i) {
            d[at + i] = static_cast<unsigned char>(to[i] - from[i]);
        }
    }

  private:
    static void number(bytes &s, std::uint64_t v) {
        while (v >= 0x80) {
            s.push_back(static_cast<unsigned char>(v | 0x80));
            v >>= 7;
        }
        s.push_back(static_cast<unsigned char>(v));
    }
    block_streams *b_;
};

// Codes `n` bytes at `to` against the original's at `from` as copies and differences.
void emit_aligned(stream_writer &w, const unsigned char *from, const unsigned char *to,
                  std::uint64_t n) {
    std::uint64_t i = 0;
    while (i < n) {
        std::uint64_t same = common_prefix(from + i, to + i, n - i);
        w.op(op_copy, same);
        i += same;
        if (i == n) {
            break;
        }
        // Differing bytes, and short agreeing runs between them, up to an agreeing run of at
        // least merge_gap bytes or the end.
        std::uint64_t start = i;
        for (;;) {
            while (i < n && from[i] != to[i]) {
                ++i;
            }
            std::uint64_t run =
                common_prefix(from + i, to + i, n - i < merge_gap ? n - i : merge_gap);
            if (i + run == n || run >= merge_gap) {
                break;
            }
            i += run;
        }
        w.diff(from + start, to + start, i - start);
    }
}

} // namespace

void emit_block(const inputs &in, std::uint64_t begin, std::uint64_t end, const alignment *aligned,
                std::size_t count, block_streams *out) {
    for (bytes &s : out->raw) {
        s.clear();
    }
    stream_writer w(out);
    std::uint64_t pos = begin < in.original_length ? begin : in.original_length;
    std::uint64_t at = begin;
    for (std::size_t k = 0; k < count; ++k) {
        const alignment &a = aligned[k];
        std::uint64_t to = a.to > begin ? a.to : begin;
        std::uint64_t to_end = a.to + a.length < end ? a.to + a.length : end;
        if (to >= to_end) {
            continue;
        }
        std::uint64_t from = a.from + (to - a.to);
        if (to > at) {
            w.add(in.modified + at, to - at);
        }
        if (from != pos) {
            w.seek(static_cast<std::int64_t>(from - pos));
        }
        emit_aligned(w, in.original + from, in.modified + to, to_end - to);
        pos = from + (to_end - to);
        at = to_end;
    }
    if (end > at) {
        w.add(in.modified + at, end - at);
    }
}

namespace {

// The window of a stream of `raw` bytes: the whole stream, from 1 KiB.
unsigned window_log(std::uint64_t raw) {
    unsigned window = 10;
    while (window < 27 && (std::uint64_t{1} << window) < raw) {
        ++window;
    }
    return window;
}

// The parameters a stream of `raw` bytes is compressed with at `level`: a window that holds
// the whole stream, and tables no larger than that window. The match tree of the strongest
// levels then reaches back half the window, which is more than half the stream: it costs
// under 0.1 % in size on the bench's streams, and halves the memory and the cache misses of
// tables sized for twice the window.
ZSTD_compressionParameters stream_parameters(std::uint64_t raw, int level) {
    ZSTD_compressionParameters p = ZSTD_getCParams(level, raw, 0);
    p.windowLog = window_log(raw);
    p.hashLog = std::min(p.hashLog, p.windowLog);
    p.chainLog = std::min(p.chainLog, p.windowLog);
    return p;
}

} // namespace

bool compress_bytes(const bytes &raw, int level, bytes *out) {
    ZSTD_CCtx *cctx = ZSTD_createCCtx();
    if (!cctx) {
        return false;
    }
    ZSTD_compressionParameters p = stream_parameters(raw.size(), level);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, static_cast<int>(p.windowLog));
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_hashLog, static_cast<int>(p.hashLog));
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_chainLog, static_cast<int>(p.chainLog));
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 1);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 0);
    out->resize(ZSTD_compressBound(raw.size()));
    std::size_t n = ZSTD_compress2(cctx, out->data(), out->size(), raw.data(), raw.size());
    ZSTD_freeCCtx(cctx);
    if (ZSTD_isError(n)) {
        return false;
    }
    out->resize(n);
    return true;
}

namespace {

// Streams are screened for bytes that do not compress before a level above screen_level
// spends its time on them: new bytes that are random or compressed already take the
// strongest levels a few megabytes a second to find nothing. Shorter streams than
// screen_minimum are not screened, as a strong level takes little time over them whatever
// they hold.
constexpr int screen_level = 3;
constexpr std::size_t screen_minimum = std::size_t{64} << 10;
constexpr std::size_t sample_length = std::size_t{64} << 10;
constexpr std::size_t sample_count = 8;

// Whether compressing `n` bytes to `packed` saves at least 1/256 of them.
bool saves(std::size_t n, std::size_t packed) {
    return packed + n / 256 < n;
}

// The parameters of the screen's own pass over a whole stream: screen_level with a window
// that holds the stream, and the long-distance search, which finds repeats however far apart,
// as the strong levels' window does; over bytes without matches it runs at hundreds of
// megabytes a second. The search's own parameters are set, as zstd's estimate of the memory
// does not derive them. Null when there is no memory for them.
ZSTD_CCtx_params *screen_parameters(std::uint64_t raw) {
    ZSTD_CCtx_params *p = ZSTD_createCCtxParams();
    if (!p) {
        return nullptr;
    }
    const int window = static_cast<int>(window_log(raw));
    ZSTD_CCtxParams_init(p, screen_level);
    ZSTD_CCtxParams_setParameter(p, ZSTD_c_windowLog, window);
    ZSTD_CCtxParams_setParameter(p, ZSTD_c_enableLongDistanceMatching, 1);
    ZSTD_CCtxParams_setParameter(p, ZSTD_c_ldmHashLog, window - 7);
    ZSTD_CCtxParams_setParameter(p, ZSTD_c_ldmMinMatch, 64);
    ZSTD_CCtxParams_setParameter(p, ZSTD_c_ldmBucketSizeLog, 3);
    ZSTD_CCtxParams_setParameter(p, ZSTD_c_ldmHashRateLog, 7);
    return p;
}

std::uint64_t screen_memory(std::uint64_t raw) {
    ZSTD_CCtx_params *p = screen_parameters(raw);
    if (!p) {
        return 0;
    }
    std::size_t n = ZSTD_estimateCCtxSize_usingCCtxParams(p);
    ZSTD_freeCCtxParams(p);
    return n;
}

// Whether level `level` is spared on `raw`, the stream then stored as it is: where no sample
// of it, and then not the stream itself, comes out at least 1/256 smaller at screen_level.
// Any sample that compresses sends the stream to `level` at once, so a compressible stream
// pays only for the samples. At worst this gives up what `level` would gain on a stream that
// screen_level shrinks by less than 1/256: on bytes compressed already with zstd, about 0.5 %
// of the stream; on random bytes, or bytes compressed with xz, nothing. Deflated bytes, and
// streams half random and half text, shrink enough at screen_level to keep `level`.
// False when zstd fails (memory).
bool spared(const bytes &raw, int level, bool *spare) {
    *spare = false;
    if (level <= screen_level || raw.size() < screen_minimum) {
        return true;
    }
    ZSTD_CCtx *cctx = ZSTD_createCCtx();
    if (!cctx) {
        return false;
    }
    bytes out(ZSTD_compressBound(sample_length));
    const std::size_t count = std::min(sample_count, raw.size() / sample_length);
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t at = count == 1 ? 0 : (raw.size() - sample_length) / (count - 1) * i;
        std::size_t n = ZSTD_compressCCtx(cctx, out.data(), out.size(), raw.data() + at,
                                          sample_length, screen_level);
        if (ZSTD_isError(n) || saves(sample_length, n)) {
            ZSTD_freeCCtx(cctx);
            return !ZSTD_isError(n);
        }
    }
    ZSTD_CCtx_params *p = screen_parameters(raw.size());
    if (!p || ZSTD_isError(ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters)) ||
        ZSTD_isError(ZSTD_CCtx_setParametersUsingCCtxParams(cctx, p))) {
        ZSTD_freeCCtxParams(p);
        ZSTD_freeCCtx(cctx);
        return false;
    }
    ZSTD_freeCCtxParams(p);
    out.resize(ZSTD_compressBound(raw.size()));
    std::size_t n = ZSTD_compress2(cctx, out.data(), out.size(), raw.data(), raw.size());
    ZSTD_freeCCtx(cctx);
    if (ZSTD_isError(n)) {
        return false;
    }
    *spare = !saves(raw.size(), n);
    return true;
}

} // namespace

std::uint64_t compression_memory(std::uint64_t raw, int level) {
    if (raw < 32) {
        return raw;
    }
    // The context, or the screen's where that is larger, and the output beside the input.
    std::uint64_t context = ZSTD_estimateCCtxSize_usingCParams(stream_parameters(raw, level));
    if (level > screen_level && raw >= screen_minimum) {
        context = std::max(context, screen_memory(raw));
    }
    return context + ZSTD_compressBound(raw);
}

bool compress_stream(block_streams *b, unsigned k, int level) {
    const bytes &raw = b->raw[k];
    bytes &out = b->stored[k];
    b->coding[k] = stored;
    b->raw_length[k] = static_cast<std::uint32_t>(raw.size());
    out.clear();
    bool spare = false;
    if (!spared(raw, level, &spare)) {
        return false;
    }
    if (raw.size() >= 32 && !spare) {
        if (!compress_bytes(raw, level, &out)) {
            return false;
        }
        out.shrink_to_fit(); // the bound it was made with is the raw stream's size and more
        if (out.size() < raw.size()) {
            b->coding[k] = zstd;
            return true;
        }
    }
    out = raw;
    return true;
}

bool stored_length(const bytes &raw, int level, std::uint64_t *length) {
    *length = raw.size();
    bool spare = false;
    if (!spared(raw, level, &spare)) {
        return false;
    }
    if (raw.size() < 32 || spare) {
        return true;
    }
    bytes out;
    if (!compress_bytes(raw, level, &out)) {
        return false;
    }
    *length = std::min<std::uint64_t>(out.size(), raw.size());
    return true;
}

void make_block_table(const block_streams &b, unsigned char table[block_table]) {
    for (unsigned k = 0; k < stream_count; ++k) {
        unsigned char *e = table + k * stream_entry;
        e[0] = b.coding[k];
        store32(e + 1, b.raw_length[k]);
        store32(e + 5, static_cast<std::uint32_t>(b.stored[k].size()));
    }
}

bytes make_header(const inputs &in, std::uint32_t block_size, const unsigned char original_sum[16],
                  const unsigned char modified_sum[16], const std::string &original_name,
                  const std::string &modified_name, const transform_record &transform) {
    std::string names[2] = {original_name.substr(0, max_name), modified_name.substr(0, max_name)};
    bool named = transform.kind != transform_none;
    bytes h(fixed_header + 4 + names[0].size() + names[1].size() +
            (named ? transform_entry + transform.data.size() : 0));
    std::memcpy(h.data(), magic, sizeof magic);
    store16(&h[at_version], named ? transform_version(transform.kind) : plain_version);
    store16(&h[at_flags], 0);
    store32(&h[at_header_length], static_cast<std::uint32_t>(h.size()));
    store64(&h[at_original_length], in.original_length);
    store64(&h[at_modified_length], in.modified_length);
    std::memcpy(&h[at_original_sum], original_sum, sum_bytes);
    std::memcpy(&h[at_modified_sum], modified_sum, sum_bytes);
    store32(&h[at_block_size], block_size);
    store32(&h[at_block_count],
            static_cast<std::uint32_t>((in.modified_length + block_size - 1) / block_size));
    std::size_t at = fixed_header;
    for (const std::string &n : names) {
        store16(&h[at], static_cast<std::uint16_t>(n.size()));
        std::memcpy(&h[at + 2], n.data(), n.size());
        at += 2 + n.size();
    }
    if (named) {
        h[at] = transform.kind;
        h[at + 1] = transform.coding;
        store32(&h[at + 2], transform.raw);
        store32(&h[at + 6], static_cast<std::uint32_t>(transform.data.size()));
        if (!transform.data.empty()) {
            std::memcpy(&h[at + transform_entry], transform.data.data(), transform.data.size());
        }
    }
    return h;
}

bool pack_transform(unsigned char kind, const bytes &raw, int level, transform_record *out) {
    *out = transform_record{};
    out->kind = kind;
    out->raw = static_cast<std::uint32_t>(raw.size());
    out->data = raw;
    if (raw.empty()) {
        return true;
    }
    bytes packed(ZSTD_compressBound(raw.size()));
    std::size_t n = ZSTD_compress(packed.data(), packed.size(), raw.data(), raw.size(), level);
    if (ZSTD_isError(n)) {
        return false;
    }
    if (n < raw.size()) {
        packed.resize(n);
        out->data.swap(packed);
        out->coding = zstd;
    }
    return true;
}

std::uint32_t choose_block_size(std::uint64_t, std::uint32_t asked) {
    return asked == 0               ? max_block_size
           : asked < min_block_size ? min_block_size
           : asked > max_block_size ? max_block_size
                                    : asked;
}

void join_segments(std::vector<std::vector<alignment>> &parts, std::vector<alignment> *found) {
    found->clear();
    for (auto &p : parts) {
        found->insert(found->end(), p.begin(), p.end());
        std::vector<alignment>().swap(p);
    }
}

} // namespace varn::compact

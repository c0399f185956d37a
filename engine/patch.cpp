#include "patch.h"

#include "io.h"
#include "messages.h"
#include "report.h"
#include "state.h"

#include <cstring>
#include <sys/mman.h>
#include <sys/stat.h>

namespace varn {

namespace {

// The trailer's numbers: leading white space, an optional sign, then digits up to the first
// non-digit; no digits give 0. The value is taken modulo 2^32, so a length that the writer
// formatted as a negative signed number (an original between 2 and 4 GiB) reads back as the
// same unsigned value.
std::uint32_t parse_decimal(const char *s, const char *end) {
    while (s < end && (*s == ' ' || (*s >= '\t' && *s <= '\r'))) {
        ++s;
    }
    bool negative = false;
    if (s < end && (*s == '+' || *s == '-')) {
        negative = *s == '-';
        ++s;
    }
    std::uint32_t value = 0;
    for (; s < end && *s >= '0' && *s <= '9'; ++s) {
        value = value * 10 + static_cast<std::uint32_t>(*s - '0');
    }
    return negative ? 0u - value : value;
}

bool invalid(const char *msg) {
    varn_error(msg, patchname);
    return false;
}

// Streams are read and written with the unlocked stdio calls: the engine is the only user of
// its streams during a run, and a run makes one or more calls per command.

// The bytes of the command stream are read with the patch position counted here, so that
// the loop needs no ftello per command and copies need no seek.
class command_reader {
  public:
    explicit command_reader(std::uint32_t start) : pos_(start) {}
    std::uint32_t position() const { return pos_; }
    std::uint32_t left() const { return patchlen - pos_; }

    // Reads a little-endian field of `width` bytes. False when it would run past the
    // command stream or cannot be read.
    bool field(int width, std::uint32_t *value, bool *damaged) {
        if (left() < static_cast<std::uint32_t>(width)) {
            *damaged = true;
            return false;
        }
        bool ok = width == 1   ? read_byte(value)
                  : width == 2 ? read_short16(value)
                               : read_int(patchfp, value);
        if (ok) {
            pos_ += static_cast<std::uint32_t>(width);
        }
        return ok;
    }
    void skip(std::uint32_t bytes) { pos_ += bytes; }

  private:
    static bool read_byte(std::uint32_t *value) {
        int c = getc_unlocked(patchfp);
        if (c == EOF) {
            return false;
        }
        *value = static_cast<std::uint32_t>(c);
        return true;
    }
    static bool read_short16(std::uint32_t *value) {
        std::uint16_t v = 0;
        if (!read_short(patchfp, &v)) {
            return false;
        }
        *value = v;
        return true;
    }
    std::uint32_t pos_;
};

int offset_width(unsigned cmd) {
    return (cmd & cmd_offset8) ? 1 : (cmd & cmd_offset16) ? 2 : 4;
}
int length_width(unsigned cmd) {
    return (cmd & cmd_length8) ? 1 : (cmd & cmd_length16) ? 2 : 4;
}

// Reads one command's fields. An addition's length uses the bits an offset uses in a match.
// Reports a damaged stream or a read error and returns false when the command cannot be read
// whole; an addition's data must lie within the stream as well.
bool read_command(command_reader &reader, unsigned *cmd, std::uint32_t *offset,
                  std::uint32_t *length) {
    bool damaged = false;
    std::uint32_t byte = 0;
    if (!reader.field(1, &byte, &damaged)) {
        return invalid(damaged ? msg_damaged : msg_could_not_read);
    }
    *cmd = byte;
    bool ok = (*cmd & cmd_match) ? reader.field(offset_width(*cmd), offset, &damaged) &&
                                       reader.field(length_width(*cmd), length, &damaged)
                                 : reader.field(offset_width(*cmd), length, &damaged);
    if (!ok) {
        return invalid(damaged ? msg_damaged : msg_could_not_read);
    }
    if (!(*cmd & cmd_match) && *length > reader.left()) {
        return invalid(msg_damaged);
    }
    return true;
}

// Copies `length` bytes from `in` at its current position to `out`. Reports a short read or
// a failed write with the file's name.
bool copy_bytes(FILE *out, FILE *in, std::uint32_t length, const char *inname) {
    char buf[65536];
    while (length > 0) {
        std::size_t chunk = length < sizeof buf ? length : sizeof buf;
        std::size_t got = fread_unlocked(buf, 1, chunk, in);
        if (got != chunk) {
            varn_error(msg_could_not_read, inname);
            return false;
        }
        if (fwrite_unlocked(buf, 1, got, out) != got) {
            varn_error(msg_could_not_write, toname);
            return false;
        }
        length -= static_cast<std::uint32_t>(got);
    }
    return true;
}

// The original mapped into memory for the run, so that a match is one write from memory
// instead of a seek and a refill of the stream's buffer. Only regular files of the length
// measured are mapped; anything else (an empty file, a pipe, a stream without a descriptor)
// is read through the stream.
class mapped_original {
  public:
    mapped_original(FILE *fp, std::uint32_t length) : length_(length) {
        int fd = fileno(fp);
        struct stat st {};
        if (length == 0 || fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
            static_cast<std::uint64_t>(st.st_size) != length) {
            return;
        }
        void *p = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
        if (p != MAP_FAILED) {
            madvise(p, length, MADV_WILLNEED);
            data_ = static_cast<const unsigned char *>(p);
        }
    }
    ~mapped_original() {
        if (data_) {
            munmap(const_cast<unsigned char *>(data_), length_);
        }
    }
    mapped_original(const mapped_original &) = delete;
    mapped_original &operator=(const mapped_original &) = delete;
    const unsigned char *data() const { return data_; }

  private:
    const unsigned char *data_ = nullptr;
    std::uint32_t length_;
};

// Closes a stream the run owns; false when it had a read or write error.
bool close_stream(FILE *&fp) {
    bool ok = !std::ferror(fp);
    ok = std::fclose(fp) == 0 && ok;
    fp = nullptr;
    return ok;
}

} // namespace

std::int32_t test_patch() {
    std::uint32_t size = 0;
    if (!stream_length(patchfp, patchname, &size)) {
        return 0;
    }
    patchlen = size;
    if (size <= 4) {
        return invalid(msg_invalid_1);
    }
    std::memset(tbuf, 0, 6);
    if (fseeko(patchfp, static_cast<off_t>(size) - 5, SEEK_SET) != 0 ||
        std::fread(tbuf, 1, 5, patchfp) != 5) {
        return invalid(msg_could_not_read);
    }
    std::uint32_t n = parse_decimal(tbuf, tbuf + 5) + 5;
    patchlen = size - n;
    // A trailer that would not fit tbuf with its terminating zero byte cannot come from the
    // writer; it is refused before anything is read into the buffer.
    if (n > size || n > static_cast<std::uint32_t>(tbuf_size - 1)) {
        return invalid(msg_invalid_2);
    }
    if (fseeko(patchfp, static_cast<off_t>(patchlen), SEEK_SET) != 0 ||
        std::fread(tbuf, 1, n, patchfp) != n) {
        return invalid(msg_could_not_read);
    }
    tbuf[n] = '\0';
    char *const end = tbuf + n;

    char *bar1 = static_cast<char *>(std::memchr(tbuf, '|', n));
    if (!bar1) {
        return invalid(msg_invalid_3);
    }
    *bar1 = '\0';
    if (bar1 - tbuf != static_cast<long>(sizeof patch_magic - 1) ||
        std::memcmp(tbuf, patch_magic, sizeof patch_magic - 1) != 0) {
        return invalid(msg_invalid_4);
    }
    char *original = bar1 + 1;
    char *bar2 = static_cast<char *>(std::memchr(original, '|', end - original));
    if (!bar2) {
        return invalid(msg_invalid_5);
    }
    *bar2 = '\0';
    varn_message(msg_generated_from, original);

    char *modified = bar2 + 1;
    char *bar3 = static_cast<char *>(std::memchr(modified, '|', end - modified));
    if (!bar3) {
        return invalid(msg_invalid_6);
    }
    *bar3 = '\0';
    varn_message(msg_new_file, modified);
    set_name(toname, modified);

    ofilelen = 0;
    char *length = bar3 + 1;
    if (char *bar4 = static_cast<char *>(std::memchr(length, '|', end - length))) {
        ofilelen = parse_decimal(length, bar4);
    }
    if (fseeko(patchfp, 0, SEEK_SET) != 0) {
        return invalid(msg_could_not_read);
    }
    return 1;
}

const char *recorded_original_name() {
    return tbuf + sizeof patch_magic;
}

std::int32_t varnpatch() {
    match_no = 0;
    std::uint32_t from_length = 0;
    if (!stream_length(fromfp, fromname, &from_length)) {
        return -1;
    }
    if (ofilelen != 0 && from_length != ofilelen) {
        varn_error(msg_old_differs, nullptr);
        return -1;
    }
    if (fseeko(fromfp, 0, SEEK_SET) != 0) {
        varn_error(msg_could_not_read, fromname);
        return -1;
    }
    std::uint64_t from_pos = 0; // where fromfp stands, so that sequential matches need no seek
    mapped_original mapped(fromfp, from_length);
    // The output is written in large pieces; it is fresh, so its buffer can still be chosen.
    std::setvbuf(tofp, nullptr, _IOFBF, std::size_t{1} << 20);

    command_reader reader(0);
    std::int32_t last_percent = 0;
    while (reader.position() < patchlen) {
        auto percent = static_cast<std::int32_t>(static_cast<float>(reader.position()) /
                                                 static_cast<float>(patchlen) * 100.0f);
        if (percent > last_percent) {
            varn_percent(percent);
            last_percent = percent;
            if (cancel_requested()) {
                return -1;
            }
        }
        unsigned cmd = 0;
        std::uint32_t offset = 0, length = 0;
        if (!read_command(reader, &cmd, &offset, &length)) {
            return -1;
        }
        if (cmd & cmd_match) {
            if (static_cast<std::uint64_t>(offset) + length > from_length) {
                varn_error(msg_damaged, patchname);
                return -1;
            }
            ++match_no;
            if (mapped.data()) {
                if (fwrite_unlocked(mapped.data() + offset, 1, length, tofp) != length) {
                    varn_error(msg_could_not_write, toname);
                    return -1;
                }
                continue;
            }
            if (from_pos != offset && fseeko(fromfp, static_cast<off_t>(offset), SEEK_SET) != 0) {
                varn_error(msg_could_not_read, fromname);
                return -1;
            }
            if (!copy_bytes(tofp, fromfp, length, fromname)) {
                return -1;
            }
            from_pos = static_cast<std::uint64_t>(offset) + length;
        } else {
            if (!copy_bytes(tofp, patchfp, length, patchname)) {
                return -1;
            }
            reader.skip(length);
        }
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
    return 0;
}

std::int32_t summarize_patch(patch_summary *summary) {
    *summary = patch_summary{};
    command_reader reader(0);
    while (reader.position() < patchlen) {
        unsigned cmd = 0;
        std::uint32_t offset = 0, length = 0;
        if (!read_command(reader, &cmd, &offset, &length)) {
            return -1;
        }
        if (cmd & cmd_match) {
            ++summary->match_commands;
            summary->match_bytes += length;
        } else {
            ++summary->addition_commands;
            summary->addition_bytes += length;
            reader.skip(length);
            if (fseeko(patchfp, static_cast<off_t>(reader.position()), SEEK_SET) != 0) {
                invalid(msg_could_not_read);
                return -1;
            }
        }
    }
    summary->rebuilt_length = summary->match_bytes + summary->addition_bytes;
    return 0;
}

} // namespace varn

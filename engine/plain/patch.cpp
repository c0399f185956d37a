#include "plain/patch.h"

#include "core/io.h"
#include "core/messages.h"
#include "core/report.h"
#include "core/run.h"
#include "core/write_buffer.h"

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <system_error>
#include <thread>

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

bool invalid(run &r, const char *msg) {
    varn_error(r, msg, r.patchname);
    return false;
}

// Reports a failed write of the rebuilt file, whose piece came from `source`'s file. A piece
// written straight from a mapped input whose file was cut short meanwhile fails with EFAULT,
// without the read fault that marks its page lost: the input is named then, as a read of it
// would be.
void write_failed(run &r, const char *source) {
    if (errno == EFAULT) {
        varn_error(r, msg_could_not_read, source);
    } else {
        varn_error(r, msg_could_not_write, r.toname);
    }
}

// Streams are read and written with the unlocked stdio calls: the engine is the only user of
// its streams during a run, and a run makes one or more calls per command.

// Copies `length` bytes from `in` at its current position to `out`. Reports a short read or
// a failed write with the file's name.
bool copy_bytes(run &r, output_buffer &out, FILE *in, std::uint32_t length, const char *inname) {
    unsigned char small[4096];
    while (length > 0) {
        std::size_t chunk = length;
        unsigned char *to = out.room(&chunk);
        if (!to) {
            to = small;
            chunk = length < sizeof small ? length : sizeof small;
        }
        std::size_t got = fread_unlocked(to, 1, chunk, in);
        if (got != chunk) {
            varn_error(r, msg_could_not_read, inname);
            return false;
        }
        if (to != small) {
            out.commit(got);
        } else if (!out.put(small, got)) {
            varn_error(r, msg_could_not_write, r.toname);
            return false;
        }
        length -= static_cast<std::uint32_t>(got);
    }
    return true;
}

// The command stream, read from the mapped patch when it is a regular file, else from its
// stream, with the position counted here so that the loop needs no ftello per command and
// copies need no seek.
class command_reader {
  public:
    command_reader(run &r, const unsigned char *mapped) : r_(r), mapped_(mapped) {}
    std::uint32_t position() const { return pos_; }
    std::uint32_t left() const { return r_.patchlen - pos_; }

    // Reads a little-endian field of `width` bytes. False when it would run past the
    // command stream or cannot be read.
    bool field(int width, std::uint32_t *value, bool *damaged) {
        if (left() < static_cast<std::uint32_t>(width)) {
            *damaged = true;
            return false;
        }
        if (mapped_) {
            *value = load_le(mapped_ + pos_, width);
            pos_ += static_cast<std::uint32_t>(width);
            return true;
        }
        bool ok = read_le(r_.patchfp, width, value);
        if (ok) {
            pos_ += static_cast<std::uint32_t>(width);
        }
        return ok;
    }
    // An addition's data, which the caller has checked lies within the command stream.
    bool copy_data(output_buffer &out, std::uint32_t length) {
        if (mapped_) {
            pos_ += length;
            if (!out.put(mapped_ + pos_ - length, length)) {
                write_failed(r_, r_.patchname);
                return false;
            }
            return true;
        }
        pos_ += length;
        return copy_bytes(r_, out, r_.patchfp, length, r_.patchname);
    }
    // Passes over an addition's data without reading it.
    bool skip(std::uint32_t bytes) {
        pos_ += bytes;
        return mapped_ || fseeko(r_.patchfp, static_cast<off_t>(pos_), SEEK_SET) == 0;
    }

  private:
    run &r_;
    const unsigned char *mapped_;
    std::uint32_t pos_ = 0;
};

int offset_width(unsigned cmd) {
    return (cmd & cmd_offset8) ? 1 : (cmd & cmd_offset16) ? 2 : 4;
}
int length_width(unsigned cmd) {
    return (cmd & cmd_length8) ? 1 : (cmd & cmd_length16) ? 2 : 4;
}

// Reads one command's fields. An addition's length uses the bits an offset uses in a match.
// Returns nullptr, or the message for a damaged stream or a read error when the command
// cannot be read whole; an addition's data must lie within the stream as well.
const char *next_command(command_reader &reader, unsigned *cmd, std::uint32_t *offset,
                         std::uint32_t *length) {
    bool damaged = false;
    std::uint32_t byte = 0;
    if (!reader.field(1, &byte, &damaged)) {
        return damaged ? msg_damaged : msg_could_not_read;
    }
    *cmd = byte;
    bool ok = (*cmd & cmd_match) ? reader.field(offset_width(*cmd), offset, &damaged) &&
                                       reader.field(length_width(*cmd), length, &damaged)
                                 : reader.field(offset_width(*cmd), length, &damaged);
    if (!ok) {
        return damaged ? msg_damaged : msg_could_not_read;
    }
    if (!(*cmd & cmd_match) && *length > reader.left()) {
        return msg_damaged;
    }
    return nullptr;
}

// next_command that reports what it returns: false when the command cannot be read.
bool read_command(run &r, command_reader &reader, unsigned *cmd, std::uint32_t *offset,
                  std::uint32_t *length) {
    const char *problem = next_command(reader, cmd, offset, length);
    return !problem || invalid(r, problem);
}

// The length of the patch file, when its stream can tell it, for mapping it.
std::uint32_t patch_file_length(FILE *patchfp) {
    std::uint32_t size = 0;
    off_t here = ftello(patchfp);
    if (fseeko(patchfp, 0, SEEK_END) == 0) {
        off_t end = ftello(patchfp);
        size = end > 0 && static_cast<std::uint64_t>(end) <= max_file_length
                   ? static_cast<std::uint32_t>(end)
                   : 0;
    }
    return here >= 0 && fseeko(patchfp, here, SEEK_SET) == 0 ? size : 0;
}

} // namespace

std::int32_t test_patch(run &r) {
    std::uint32_t size = 0;
    if (!stream_length(r, r.patchfp, r.patchname, &size)) {
        return 0;
    }
    r.patchlen = size;
    if (size <= 4) {
        return invalid(r, msg_invalid_1);
    }
    std::memset(r.tbuf, 0, 6);
    if (fseeko(r.patchfp, static_cast<off_t>(size) - 5, SEEK_SET) != 0 ||
        std::fread(r.tbuf, 1, 5, r.patchfp) != 5) {
        return invalid(r, msg_could_not_read);
    }
    std::uint32_t n = parse_decimal(r.tbuf, r.tbuf + 5) + 5;
    r.patchlen = size - n;
    // A trailer that would not fit r.tbuf with its terminating zero byte cannot come from the
    // writer; it is refused before anything is read into the buffer.
    if (n > size || n > static_cast<std::uint32_t>(tbuf_size - 1)) {
        return invalid(r, msg_invalid_2);
    }
    if (fseeko(r.patchfp, static_cast<off_t>(r.patchlen), SEEK_SET) != 0 ||
        std::fread(r.tbuf, 1, n, r.patchfp) != n) {
        return invalid(r, msg_could_not_read);
    }
    r.tbuf[n] = '\0';
    char *const end = r.tbuf + n;

    char *bar1 = static_cast<char *>(std::memchr(r.tbuf, '|', n));
    if (!bar1) {
        return invalid(r, msg_invalid_3);
    }
    *bar1 = '\0';
    if (bar1 - r.tbuf != static_cast<long>(sizeof patch_magic - 1) ||
        std::memcmp(r.tbuf, patch_magic, sizeof patch_magic - 1) != 0) {
        return invalid(r, msg_invalid_4);
    }
    char *original = bar1 + 1;
    char *bar2 = static_cast<char *>(std::memchr(original, '|', end - original));
    if (!bar2) {
        return invalid(r, msg_invalid_5);
    }
    *bar2 = '\0';
    varn_message(r, msg_generated_from, original);

    char *modified = bar2 + 1;
    char *bar3 = static_cast<char *>(std::memchr(modified, '|', end - modified));
    if (!bar3) {
        return invalid(r, msg_invalid_6);
    }
    *bar3 = '\0';
    varn_message(r, msg_new_file, modified);
    set_name(r.toname, modified);

    r.ofilelen = 0;
    char *length = bar3 + 1;
    if (char *bar4 = static_cast<char *>(std::memchr(length, '|', end - length))) {
        r.ofilelen = parse_decimal(length, bar4);
    }
    if (fseeko(r.patchfp, 0, SEEK_SET) != 0) {
        return invalid(r, msg_could_not_read);
    }
    return 1;
}

const char *recorded_original_name(const run &r) {
    return r.tbuf + sizeof patch_magic;
}

namespace {

// The progress of an apply run at a command's position: the run's meter is asked only where
// its percentage rises. False when the run is to end.
struct apply_progress {
    run &r;
    bool at(std::uint32_t position) {
        return position < r.progress.next() || r.progress.at(position);
    }
};

// The inputs of an apply run as its command loops read them.
struct apply_inputs {
    const mapped_file &original;
    const mapped_file &patch;
    std::uint32_t from_length;
};

// Reads the commands of a batch (up to `most`) from the mapped patch and asks for the bytes
// of each piece: where it starts, its length, whether it is a match. Returns the batch's size;
// *problem is set to what makes the command after the last one unusable, if anything does.
unsigned read_batch(run &r, command_reader &reader, const apply_inputs &in, unsigned most,
                    const unsigned char **from, std::uint32_t *lengths, std::uint32_t *positions,
                    bool *matches, const char **problem) {
    unsigned count = 0;
    for (; count < most && reader.position() < r.patchlen; ++count) {
        unsigned cmd = 0;
        std::uint32_t offset = 0, length = 0;
        positions[count] = reader.position();
        if ((*problem = next_command(reader, &cmd, &offset, &length))) {
            break;
        }
        matches[count] = (cmd & cmd_match) != 0;
        if (!(cmd & cmd_match)) {
            from[count] = in.patch.data() + reader.position();
            reader.skip(length);
        } else if (static_cast<std::uint64_t>(offset) + length > in.from_length) {
            *problem = msg_damaged;
            break;
        } else {
            ++r.match_no;
            from[count] = in.original.data() + offset;
        }
        lengths[count] = length;
        __builtin_prefetch(from[count]);
        __builtin_prefetch(from[count] + (length > 0 ? length - 1 : 0));
    }
    return count;
}

// Both mapped: the commands are read a batch ahead of their copies and the bytes of each
// piece are asked for as it is read, so that the copies (short ones, at places all over the
// original) do not wait for memory one after another. False when the run is to end.
bool apply_mapped(run &r, command_reader &reader, const apply_inputs &in, output_buffer &out,
                  apply_progress &progress) {
    while (reader.position() < r.patchlen) {
        constexpr unsigned batch = 32;
        const unsigned char *from[batch];
        std::uint32_t lengths[batch];
        std::uint32_t positions[batch]; // each command's, for the progress before its copy
        bool matches[batch];            // whether a piece comes from the original
        const char *problem = nullptr; // of command `count`, reported once those before it are done
        unsigned count =
            read_batch(r, reader, in, batch, from, lengths, positions, matches, &problem);
        for (unsigned k = 0; k < count; ++k) {
            if (!progress.at(positions[k])) {
                return false;
            }
            if (!out.put(from[k], lengths[k])) {
                write_failed(r, matches[k] ? r.fromname : r.patchname);
                return false;
            }
        }
        if (problem) {
            if (progress.at(positions[count])) {
                invalid(r, problem);
            }
            return false;
        }
    }
    return true;
}

// The commands from the reader's position on, one at a time, the original copied from memory
// when it is mapped, else from its stream. False when the run is to end.
bool apply_commands(run &r, command_reader &reader, const apply_inputs &in, output_buffer &out,
                    apply_progress &progress) {
    std::uint64_t from_pos = 0; // where r.fromfp stands, so that sequential matches need no seek
    while (reader.position() < r.patchlen) {
        if (!progress.at(reader.position())) {
            return false;
        }
        unsigned cmd = 0;
        std::uint32_t offset = 0, length = 0;
        if (!read_command(r, reader, &cmd, &offset, &length)) {
            return false;
        }
        if (!(cmd & cmd_match)) {
            if (!reader.copy_data(out, length)) {
                return false;
            }
            continue;
        }
        if (static_cast<std::uint64_t>(offset) + length > in.from_length) {
            varn_error(r, msg_damaged, r.patchname);
            return false;
        }
        ++r.match_no;
        if (in.original.data()) {
            if (!out.put(in.original.data() + offset, length)) {
                write_failed(r, r.fromname);
                return false;
            }
            continue;
        }
        if (from_pos != offset && fseeko(r.fromfp, static_cast<off_t>(offset), SEEK_SET) != 0) {
            varn_error(r, msg_could_not_read, r.fromname);
            return false;
        }
        if (!copy_bytes(r, out, r.fromfp, length, r.fromname)) {
            return false;
        }
        from_pos = static_cast<std::uint64_t>(offset) + length;
    }
    return true;
}

} // namespace

std::int32_t varnpatch(run &r) {
    r.match_no = 0;
    r.progress.begin();
    std::uint32_t from_length = 0;
    if (!stream_length(r, r.fromfp, r.fromname, &from_length)) {
        return -1;
    }
    if (r.ofilelen != 0 && from_length != r.ofilelen) {
        varn_error(r, msg_old_differs, nullptr);
        return -1;
    }
    if (fseeko(r.fromfp, 0, SEEK_SET) != 0) {
        varn_error(r, msg_could_not_read, r.fromname);
        return -1;
    }
    // A match is then a copy from memory, without a seek and a refill of the stream's buffer.
    mapped_file original;
    original.map(r.fromfp, from_length, r.guard);
    mapped_file patch;
    patch.map(r.patchfp, patch_file_length(r.patchfp), r.guard);
    output_buffer out(r.tofp);

    command_reader reader(r, patch.data());
    // The percentage of the patch's commands done, as the create run rounds its own.
    r.progress.stage(0, 100, r.patchlen, progress_meter::rounding::single);
    apply_progress progress{r};
    const apply_inputs in{original, patch, from_length};
    if (original.data() && patch.data() && !apply_mapped(r, reader, in, out, progress)) {
        return -1;
    }
    if (!apply_commands(r, reader, in, out, progress)) {
        return -1;
    }
    // A page of a mapped input that could not be read was read as zeros.
    if (original.lost() || patch.lost()) {
        varn_error(r, msg_could_not_read, original.lost() ? r.fromname : r.patchname);
        return -1;
    }
    if (!out.finish()) {
        varn_error(r, msg_could_not_write, r.toname);
        return -1;
    }

    return close_apply_streams(r);
}

std::int32_t summarize_patch(run &r, patch_summary *summary) {
    *summary = patch_summary{};
    mapped_file patch;
    patch.map(r.patchfp, patch_file_length(r.patchfp), r.guard);
    command_reader reader(r, patch.data());
    while (reader.position() < r.patchlen) {
        unsigned cmd = 0;
        std::uint32_t offset = 0, length = 0;
        if (!read_command(r, reader, &cmd, &offset, &length)) {
            return -1;
        }
        if (cmd & cmd_match) {
            ++summary->match_commands;
            summary->match_bytes += length;
        } else {
            ++summary->addition_commands;
            summary->addition_bytes += length;
            if (!reader.skip(length)) {
                invalid(r, msg_could_not_read);
                return -1;
            }
        }
    }
    if (patch.lost()) {
        invalid(r, msg_could_not_read);
        return -1;
    }
    summary->rebuilt_length = summary->match_bytes + summary->addition_bytes;
    return 0;
}

} // namespace varn

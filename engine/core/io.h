// The range copier, path cutting, length checks and mapped reads. The little-endian codec
// lives in little_endian.h, which this header includes for the plain format's readers.
#pragma once

#include "core/little_endian.h"
#include "core/run.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace varn {

// Seeks `in` to the absolute offset `off` (even when lenin is 0), then copies lenin bytes to
// `out` through a 1024-byte buffer: full chunks while at least 1024 remain, then the rest.
// Each chunk writes exactly what its read delivered. Returns lenin whatever happened:
// short reads and failed writes show only in the streams' state. Afterwards `in` stands
// just behind the range read, which lets the apply run copy an addition's data straight
// from the patch stream and find the next command there.
std::int32_t copypart(FILE *out, FILE *in, std::uint32_t off, std::uint32_t lenin);

// Cuts a path to its last component, in place: the text behind the last '/' found at
// index 1 or later moves to the front. Index 0 is never examined, so "/file" and texts of
// one character stay as they are; a text that ends in '/' becomes empty.
void stripdir(char *str);

constexpr std::uint64_t max_file_length = 0xFFFFFFFFull; // every offset of the format is 32-bit

// Seeks fp to its end and stores its length. A stream that cannot be measured is reported as
// "Could not read" and a file of 4 GiB or more as too large, both with `name`; the result is
// then false and *length is unchanged. The stream is left at its end.
bool stream_length(run &r, FILE *fp, const char *name, std::uint32_t *length);
// The same for a format whose offsets are 64-bit: any length the stream has is taken.
bool stream_length(run &r, FILE *fp, const char *name, std::uint64_t *length);

// A regular file mapped read-only for one run, so that its bytes are read from memory, with
// no copy and no seek. Only a regular file of the length measured is mapped; anything else
// (a stream without a descriptor, a pipe, an empty file) stays unmapped, and its caller reads
// it through its stream.
class mapped_file {
  public:
    mapped_file() = default;
    mapped_file(const mapped_file &) = delete;
    mapped_file &operator=(const mapped_file &) = delete;
    ~mapped_file() { unmap(); }

    // Maps fp's file when it is a regular file of `length` bytes and `guard` watches the
    // mapping (without a guard nothing is mapped); true when it is mapped.
    // With `small_pages`, where the system allows, no huge page maps any of it, so that its
    // pages can be given back 64 KiB at a time: where the page cache holds a file in 2 MiB
    // pieces, a read can otherwise map 2 MiB, and giving back part of it gives back all.
    bool map(FILE *fp, std::uint64_t length, page_guard *guard, bool small_pages = false);
    void unmap();
    const unsigned char *data() const { return data_; }
    std::uint64_t length() const { return length_; }
    // Whether a page of the file could not be read while it was mapped (the file was cut
    // short, or its disk failed): zeros were read in its place, and the run must fail with
    // "Could not read" rather than use them.
    bool lost() const;

    // Gives the whole pages within [from, to) back: they stay in the system's page cache and
    // are mapped again when next touched, so this changes nothing but the memory in use.
    void drop(std::uint64_t from, std::uint64_t to) const;
    // The same for `count` ranges [from, to) at once. Where the system takes a list of ranges,
    // they go in one call: each call costs some 20 microseconds here while other threads of
    // the process run (their cores must be told), more than giving back 64 KiB takes.
    struct range {
        std::uint64_t from, to;
    };
    void drop_ranges(const range *ranges, std::size_t count) const;
    // The most ranges that go to the system in one call; a caller gathering ranges gathers
    // this many at a time.
    static constexpr std::size_t ranges_per_call = 256;

  private:
    range whole_pages(std::uint64_t from, std::uint64_t to) const; // of [from, to), in the map
    const unsigned char *data_ = nullptr;
    std::uint64_t length_ = 0;
    page_guard *guard_ = nullptr; // what catches its lost pages
    int entry_ = -1;              // its entry there
    // The system gives back no list of ranges at once; pages may be given back on several
    // threads at once.
    mutable std::atomic<bool> without_lists_{false};
};
// An input's bytes for one run: its file mapped where it can be, else read whole into memory
// (a block device, say), or else, for a reader that takes them a part at a time, read from
// the file as each part is asked for.
class input_bytes {
  public:
    input_bytes() = default;
    input_bytes(const input_bytes &) = delete;
    input_bytes &operator=(const input_bytes &) = delete;
    ~input_bytes() { release(); }

    // Takes fp's `length` bytes, reading from offset 0 when they cannot be mapped. False after
    // a report with `name`: "Could not read" or "Out of memory".
    bool load(run &r, FILE *fp, std::uint64_t length, const char *name);
    // Takes them as load() does where they can be mapped; else, from a regular file or a block
    // device, reads none yet: read() takes each part from the file when it is asked for, so
    // that the memory the input holds does not grow with it. Anything else (a pipe) is read
    // whole. False after load()'s reports.
    bool open(run &r, FILE *fp, std::uint64_t length, const char *name);
    // Gives the bytes back; whether a page or a read was lost is remembered.
    void release();
    // Every byte, or nullptr when the input is read from its file (or is empty).
    const unsigned char *data() const { return map_.data() ? map_.data() : copy_; }
    // Whether data() holds every byte.
    bool whole() const { return data() != nullptr || fd_ < 0; }
    std::uint64_t length() const { return length_; }
    const mapped_file &map() const { return map_; }
    // Copies the n bytes at pos (within length()) to out, from memory or read from the file;
    // safe on several threads at once. A read that fails or comes short (the file was cut
    // short, or its disk failed) marks the input lost and returns false, out's bytes then
    // being zeros.
    bool read(std::uint64_t pos, std::uint64_t n, unsigned char *out) const;
    // Whether a mapped page or a read could not be had (see mapped_file::lost).
    bool lost() const { return lost_.load(std::memory_order_relaxed) || map_.lost(); }

  private:
    mapped_file map_;
    unsigned char *copy_ = nullptr;
    int fd_ = -1; // a descriptor of its own on the file read a part at a time
    std::uint64_t length_ = 0;
    mutable std::atomic<bool> lost_{false};
};

// Tells whether another program changed an input while a run read it, which a mapped input
// shows only for pages cut off, and only where they are read again, and an input read whole
// not at all: its length and time of last change when the watch begins, against those at the
// end. The watch keeps a descriptor of its own, so the run may close the stream first.
class input_watch {
  public:
    // Watches fp's file when it is a regular file; anything else is never taken as changed.
    explicit input_watch(FILE *fp);
    ~input_watch();
    input_watch(const input_watch &) = delete;
    input_watch &operator=(const input_watch &) = delete;
    // Whether the file is now of another length or was written since the watch began (or
    // can no longer be asked).
    bool changed() const;

  private:
    int fd_ = -1;
    std::uint64_t length_ = 0;
    std::int64_t seconds_ = 0, nanoseconds_ = 0; // of its last change
};

// A name read from a patch, made fit to be proposed or used as a file name: only its last
// path component, with control characters shown as '_'. Empty, "." and ".." give the empty
// text: there is no usable name.
std::string plain_file_name(const char *recorded);

} // namespace varn

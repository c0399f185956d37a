// Standard input and output as the engine's streams, for "-" as PATCH and "-o -".
//
// The engine measures a patch and reads it at any offset, which a pipe does not allow: a
// patch from standard input is first copied to a temporary file that has no name, so that
// it goes with its last descriptor, whatever way the run ends. And the engine closes the
// stream it writes at the end of a run: standard output is handed to it behind a stream of
// its own, which passes every byte on and leaves standard output open.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/types.h>

namespace cli {

// What spool_input made of standard input.
struct spooled {
    FILE *fp = nullptr;       // open for reading at offset 0; nullptr when it failed
    int error = 0;            // then the errno value of the failure
    bool read_failed = false; // whether reading `in` failed, else making or writing the file
    std::string folder;       // where the file was made: $TMPDIR, else /tmp
};

// Copies what `in` holds, up to its end, to a new temporary file and returns the file open
// for reading at offset 0. The copy stops one byte past the longest file the format allows,
// which the engine then refuses as too large.
spooled spool_input(FILE *in);

// A stream for the engine that writes through to `out`, unbuffered, and counts what `out`
// took. Closing it flushes `out`, and fails when that fails, but leaves `out` open. With no
// `out` (nullptr) it takes every byte and only counts them.
class pass_through {
  public:
    explicit pass_through(FILE *out) : out_(out) {}
    pass_through(const pass_through &) = delete;
    pass_through &operator=(const pass_through &) = delete;

    // The stream, or nullptr with errno set. Opened once; it must be closed before this goes.
    FILE *open();
    // The bytes handed to `out` so far.
    std::uint64_t written() const { return written_; }

  private:
    static ssize_t write(void *self, const char *bytes, std::size_t size);
    static int close(void *self);

    FILE *out_;
    std::uint64_t written_ = 0;
};

} // namespace cli

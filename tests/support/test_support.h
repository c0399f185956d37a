// Helpers shared by the engine and command-line tests: temporary folders, whole-file I/O,
// streams that fail on purpose, and a recorder for what the engine reports.
#pragma once

#include "compact/compact.h"
#include "core/run.h"
#include "plain/session.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace test {

// A fresh folder, removed with everything in it when the object goes.
class temp_dir {
  public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    // Names of the entries in the folder, sorted.
    std::vector<std::string> entries() const;

  private:
    std::string path_;
};

// Names of the entries in a folder, sorted.
std::vector<std::string> entries(const std::string &folder);

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &bytes);
bool file_exists(const std::string &path);
std::string data_file(const std::string &name); // path of a golden file in tests/data
std::string bytes(std::initializer_list<int> values);
// `value` as `width` little-endian bytes.
std::string le(std::uint32_t value, int width);
// A patch from a command stream and a trailer text, with the blank-padded length field.
std::string make_patch(const std::string &stream, const std::string &trailer);

// A seekable stream over `data` whose reads fail (with an I/O error) at the offsets from
// `fail_from` up to `fail_to`; reads end short in front of that range.
FILE *failing_reader(std::string data, std::size_t fail_from, std::size_t fail_to = SIZE_MAX);
// A stream that accepts `fail_after` bytes into *sink and then fails every write. When
// `writes` is given the stream is unbuffered and the size of every write is recorded there.
FILE *failing_writer(std::string *sink, std::size_t fail_after,
                     std::vector<std::size_t> *writes = nullptr);

// The engine run a test works with, in a session of its own (engine_session()), lent the
// programs' guard of mapped files, as the command line's runs are; reset_engine() starts both
// afresh. compact_checked() is where the compact entry points of the tests keep what a check
// recorded.
varn::run &engine();
varn::session &engine_session();
varn::compact_summary &compact_checked();

// Installs sinks on engine() that record every report, and sends its console copy to a memory
// buffer. Leaves the run silent again when it goes.
class recorder {
  public:
    recorder();
    ~recorder();
    recorder(const recorder &) = delete;
    recorder &operator=(const recorder &) = delete;

    std::vector<std::string> errors;
    std::vector<std::int32_t> percents;
    std::vector<std::string> messages;
    // Everything written to the console so far (flushes it first).
    std::string console();
    // What is visible in the console buffer without flushing it.
    std::string console_unflushed();

  private:
    char *buf_ = nullptr;
    std::size_t size_ = 0;
    FILE *console_ = nullptr;
};

// Closes whatever streams engine() holds and starts a fresh run in a fresh session: names,
// numbers, caches, the index budget, no cancel request, no allocation failure planned, the
// default number of threads.
void reset_engine();

} // namespace test

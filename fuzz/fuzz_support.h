// What every fuzz target needs around one engine run: memory streams, a report counter, a
// silent console, a check that stops the run loudly, and a fresh run and session each time.
#pragma once

#include "compact/compact.h"
#include "core/run.h"
#include "plain/session.h"
#include "sample_elf.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Ends the process with the failed condition on standard error; libFuzzer and the replay
// program both take an abort as a finding.
#define FUZZ_CHECK(condition)                                                                      \
    ((condition) ? static_cast<void>(0) : fuzz::check_failed(#condition, __FILE__, __LINE__))

namespace fuzz {

[[noreturn]] void check_failed(const char *condition, const char *file, int line);

// The two files an input holds: its first two bytes, little-endian, give the first file's
// length (cut to what the input holds), the first file follows, the rest is the second.
// False for an input too short to say.
bool split(const std::uint8_t *data, std::size_t size, std::string *first, std::string *second);

// The engine's transformed copy of an original for the anchors a version-2 compact patch
// records, as the tests give it to the compact oracle.
using test::transformed_copy;

// One engine run, in a session of its own. Its sinks count the errors reported, its console
// copy goes nowhere, and on destruction it closes the streams still open.
class engine_run {
  public:
    engine_run();
    ~engine_run();
    engine_run(const engine_run &) = delete;
    engine_run &operator=(const engine_run &) = delete;

    // A seekable read stream over a copy of `bytes`, owned by whoever closes it.
    FILE *input(const std::string &bytes);
    // The same bytes as a file (in memory, but a regular file with a descriptor), read only.
    FILE *file(const std::string &bytes);
    // Ends the run as the destructor does and starts a fresh one.
    void restart();
    // A write stream whose bytes are collected for written(); at most one per run.
    FILE *output();
    // What reached the output stream so far (what its buffer already passed on).
    const std::string &written() const;
    std::size_t errors() const;

    varn::run &state() { return *run_; }
    varn::session &session() { return *session_; }
    // Where a compact check of the run keeps what the patch records.
    varn::compact_summary &checked() { return checked_; }

  private:
    void begin();
    void end();
    std::unique_ptr<varn::session> session_;
    std::unique_ptr<varn::run> run_;
    varn::compact_summary checked_;
};

} // namespace fuzz

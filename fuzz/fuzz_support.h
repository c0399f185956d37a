// What every fuzz target needs around one engine run: memory streams, a report counter, a
// silent console, a check that stops the run loudly, and a clean engine state afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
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

// One engine run. Installs sinks that count the errors reported, sends the console copy
// nowhere, and on destruction closes the engine streams still open and resets the state.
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

  private:
    void begin();
    void end();
};

} // namespace fuzz

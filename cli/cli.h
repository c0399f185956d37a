// The varnpatch command, callable in-process: run() parses the arguments (without the
// program name), does the work and returns the exit status: 0 done, 1 the operation failed
// (the message is on `err`, no output file is left behind), 2 the command line was wrong.
// `in` and `out` stand for standard input and output: a PATCH of "-" is read from `in`, and
// "-o -" writes the patch or the rebuilt file to `out`. Otherwise `out` carries only info,
// --help and --version, and a failure to write it fails the run. The engine's messages go
// to `err`, and its percentages too when `err` is a terminal.
#pragma once

#include "core/run.h"

#include <cstdio>
#include <string>
#include <vector>

namespace cli {

int run(const std::vector<std::string> &args, FILE *out, FILE *err, FILE *in = stdin);

// Makes Ctrl-C (and SIGTERM) cancel the running operation, which then removes its output;
// a second signal ends the program at once.
void install_cancel_on_signals();

// Cancels the operation that run() is running, as Ctrl-C does; nothing when none is. Safe in
// a signal handler and from any thread.
void cancel_running();

// The thread count that the last engine run of run() was given (0: one per core).
unsigned last_thread_setting();

// The engine run that run() is running, or nullptr: what a signal cancels, and where a test
// may report as the engine would in the middle of a command.
varn::run *running();

} // namespace cli

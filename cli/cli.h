// The varnpatch command, callable in-process: run() parses the arguments (without the
// program name), does the work and returns the exit status: 0 done, 1 the operation failed
// (the message is on `err`, no output is left behind), 2 the command line was wrong.
// Standard output (`out`) carries only info, --help and --version, and a failure to write
// it fails the run; the engine's messages and progress go to `err`.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace cli {

int run(const std::vector<std::string> &args, FILE *out, FILE *err);

// Makes Ctrl-C (and SIGTERM) cancel the running operation, which then removes its output;
// a second signal ends the program at once.
void install_cancel_on_signals();

} // namespace cli

// Reporting: every engine message goes to the run's console copy (a command line's standard
// error; none by default) and, by wrapper, to one of the three sinks the run carries.
//
// Messages passed without `str` are plain text without conversions; a message passed with
// `str` has exactly one "%s" for it.
#pragma once

#include "core/run.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

namespace varn {

// Forward to the run's sinks (nothing where a sink is unset).
void display_error(run &r, const char *format, ...) __attribute__((format(printf, 2, 3)));
void update_progress(run &r, std::int32_t percent);
void update_progress_message(run &r, const char *format, ...) __attribute__((format(printf, 2, 3)));

// The console copy: where the wrappers write. With quiet on, only errors are written there;
// the sinks are called either way. A message's `str` (a name, often one read from a patch)
// is written there as printable() shows it. With progress off, percentages are not written
// to the console (the percent sink still hears every one), and a message that only ends the
// line of percentages is left out with them.
void set_console(run &r, FILE *console);
// Whether the console's last line is a percentage still waiting for its line end. An error
// written then starts a line of its own.
bool console_line_open(const run &r);

// A name as a terminal may show it: control bytes are written as \xNN, so that a name read
// from a file cannot move the cursor, retitle the window or clear the screen.
std::string printable(const char *text);

// The five wrappers.
void varn_message_num(run &r, const char *msg, std::int32_t num);     // console only, no flush
void varn_message(run &r, const char *msg, const char *str);          // console only, then flush
void varn_error(run &r, const char *msg, const char *str);            // console, then error sink
void varn_percent(run &r, std::int32_t percent);                      // percent sink, "\r%d%%"
void varn_progress_message(run &r, const char *msg, const char *str); // message sink, console

} // namespace varn

// Reporting: every engine message goes to the console copy (standard error by default)
// and, by wrapper, to one of the three sinks that a front end installs.
//
// Messages passed without `str` are plain text without conversions; a message passed with
// `str` has exactly one "%s" for it.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

namespace varn {

// The sinks. A front end installs its own at start-up; until then they show nothing.
// error: reports an error to the user. When it returns, the report has been made and the
//   front end has marked the current run as failed: that mark, not an entry point's result,
//   is how a front end learns that a run failed.
// percent: progress 0..100 of the current run; 100 means done.
// message: the status text of the current run.
// All three are called synchronously on the thread that runs the engine.
using error_sink = void (*)(const char *format, std::va_list args);
using percent_sink = void (*)(std::int32_t percent);
using message_sink = void (*)(const char *format, std::va_list args);

struct sinks {
    error_sink error = nullptr;
    percent_sink percent = nullptr;
    message_sink message = nullptr;
};

void install_sinks(const sinks &installed);

// Forward to the installed sinks (nothing when none is installed).
void display_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
void update_progess(std::int32_t percent);
void update_progess_message(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The console copy: where the wrappers write (stderr unless set). With quiet on, only
// errors are written there; the sinks are called either way. A message's `str` (a name,
// often one read from a patch) is written there as printable() shows it.
void set_console(FILE *console);
void set_console_quiet(bool quiet);
// With progress off (it is on until set), percentages are not written to the console: a log
// file would collect them all on one line. The percent sink still hears every one, and a
// message that only ends the line of percentages is left out with them.
void set_console_progress(bool shown);
// Whether the console's last line is a percentage still waiting for its line end. An error
// written then starts a line of its own.
bool console_line_open();

// A name as a terminal may show it: control bytes are written as \xNN, so that a name read
// from a file cannot move the cursor, retitle the window or clear the screen.
std::string printable(const char *text);

// The five wrappers.
void varn_message_num(const char *msg, std::int32_t num);     // console only, no flush
void varn_message(const char *msg, const char *str);          // console only, then flush
void varn_error(const char *msg, const char *str);            // console (no flush), then error sink
void varn_percent(std::int32_t percent);                      // percent sink, then "\r%d%%"
void varn_progress_message(const char *msg, const char *str); // message sink, then varn_message

// Cancelling: a front end may ask from any thread; the long-running entry points look at
// the request at each progress point and end the run as a failure without a report. The
// request stays until cleared, which a front end does before each run.
void request_cancel();
void clear_cancel();
bool cancel_requested();

} // namespace varn

// The desktop app's three sinks for the engine's reports. The engine may call them from the
// thread it runs on; each hands its report to the user-interface thread.
#pragma once

#include <cstdarg>
#include <cstdint>

namespace gui {

// Formats into 1024 characters (longer texts are cut to 1023) and reports the error with
// AppController::displayErrorMessage. Returns only once the controller has marked the run
// as failed and queued the alert.
void display_error(const char *format, std::va_list args);
// Shows the percentage on the progress bar.
void update_progess(std::int32_t percent);
// Formats into one static 1024-character buffer and shows the text under the bar. Only one
// engine run writes it at a time.
void update_progess_message(const char *format, std::va_list args);

// Makes these the engine's sinks.
void installSinks();

} // namespace gui

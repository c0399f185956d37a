// The desktop app's three sinks for the engine's reports. The engine may call them from the
// thread it runs on; each hands its report to the user-interface thread.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "core/run.h"

namespace gui {

// Formats into 1024 characters (longer texts are cut to 1023) and reports the error with
// AppController::displayErrorMessage. Returns only once the controller has marked the run
// as failed and queued the alert.
void display_error(void *user, const char *format, std::va_list args);
// Shows the percentage on the progress bar.
void update_progress(void *user, std::int32_t percent);
// Formats the text and shows it under the bar.
void update_progress_message(void *user, const char *format, std::va_list args);

// These three, as the sinks of an engine run.
varn::sinks engineSinks();

} // namespace gui

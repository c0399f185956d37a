// The front ends' guard of mapped files (varn::page_guard): a process-wide SIGBUS handler,
// which only a program may install, never the library. Both the command line and the desktop
// app lend it to every run.
#pragma once

#include "core/run.h"

namespace frontend {

// The one guard of the process: its handler is installed on first use; nullptr when it
// cannot be (the engine then maps nothing).
varn::page_guard *bus_guard();

} // namespace frontend

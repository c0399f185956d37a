// Ending the application.
#pragma once

#include <functional>

namespace platform {

class Process {
  public:
    // Ends the application with `status`: its event loop stops and main returns the status.
    static void exit(int status);

    // Test hook: when set, exit hands the status to `handler` instead.
    static void setExitHandler(std::function<void(int)> handler);
};

} // namespace platform

/*
 * Passes an exit status to a replaceable hook or, while none is set, to the Qt event loop; an
 * empty hook restores the latter.
 */
#include "Process.h"

#include <QCoreApplication>

namespace platform {

namespace {
std::function<void(int)> &handler() {
    static std::function<void(int)> hook;
    return hook;
}
} // namespace

void Process::exit(int status) {
    if (handler()) {
        handler()(status);
        return;
    }
    QCoreApplication::exit(status);
}

void Process::setExitHandler(std::function<void(int)> hook) {
    handler() = std::move(hook);
}

} // namespace platform

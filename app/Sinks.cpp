/*
 * Carries the engine's reports to the controllers behind the globals `app` and `pc`; a report
 * whose controller is not set is dropped. Texts are formatted on the calling thread, because the
 * argument list is valid only during the call, and then travel as copies. Errors wait for the
 * interface thread, while progress does not hold the engine up.
 */
#include "Sinks.h"

#include "AppController.h"
#include "ProgressController.h"

#include <QString>
#include <QThread>
#include <cstdio>

namespace gui {

namespace {

bool onInterfaceThread(const QObject *receiver) {
    return QThread::currentThread() == receiver->thread();
}

// Runs `update` on the user-interface thread: at once when already there, otherwise in
// order with the other reports, waiting for it when `wait` is set.
template <typename Update> void handOver(QObject *receiver, Update update, bool wait) {
    // The direct call is required, not just quicker: a blocking queued call to one's own thread
    // would deadlock. From another thread, a waiting call returns only once the receiver's event
    // loop has run the update.
    if (onInterfaceThread(receiver)) {
        update();
    } else {
        QMetaObject::invokeMethod(receiver, update,
                                  wait ? Qt::BlockingQueuedConnection : Qt::QueuedConnection);
    }
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void format(char *buffer, std::size_t size, const char *fmt, std::va_list args) {
    std::vsnprintf(buffer, size, fmt, args);
}
#pragma GCC diagnostic pop

} // namespace

void display_error(void *, const char *fmt, std::va_list args) {
    char buffer[1024];
    format(buffer, sizeof buffer, fmt, args);
    if (!::app) {
        return;
    }
    QString message = QString::fromLocal8Bit(buffer);
    handOver(
        ::app, [message] { ::app->displayErrorMessage(message); }, true);
}

void update_progress(void *, std::int32_t percent) {
    if (!::pc) {
        return;
    }
    handOver(
        ::pc, [percent] { ::pc->setPercent(static_cast<double>(percent)); }, false);
}

void update_progress_message(void *, const char *fmt, std::va_list args) {
    char buffer[1024];
    format(buffer, sizeof buffer, fmt, args);
    if (!::pc) {
        return;
    }
    QString message = QString::fromLocal8Bit(buffer);
    handOver(
        ::pc, [message] { ::pc->setProgressMessage(message); }, false);
}

varn::sinks engineSinks() {
    return {display_error, update_progress, update_progress_message, nullptr};
}

} // namespace gui

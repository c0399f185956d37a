/*
 * Asks a file manager over D-Bus to show a file and falls back to opening its folder. The fallback
 * is taken at once without a session bus, or later from the reply callback when the call fails. A
 * handler that is set takes the path before either route is tried.
 */
#include "Reveal.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>

namespace platform {

namespace {

std::function<void(const QString &)> &handler() {
    static std::function<void(const QString &)> hook;
    return hook;
}

} // namespace

void Reveal::setHandler(std::function<void(const QString &)> hook) {
    handler() = std::move(hook);
}

void Reveal::openFolderOf(const QString &path) {
    QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
}

void Reveal::selectFile(const QString &path) {
    if (handler()) {
        handler()(path);
        return;
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        openFolderOf(path);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1",
                                                       "/org/freedesktop/FileManager1",
                                                       "org.freedesktop.FileManager1", "ShowItems");
    // ShowItems takes a list of file URLs, so the path is made absolute first.
    call << QStringList{QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()).toString()}
         << QString();
    // Asked without waiting: a file manager that is slow to start must not freeze the window.
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000));
    // The callback runs after selectFile has returned, hence the captured copy of path; the
    // watcher frees itself there through deleteLater.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [path](QDBusPendingCallWatcher *done) {
                         if (done->isError()) {
                             openFolderOf(path);
                         }
                         done->deleteLater();
                     });
}

} // namespace platform

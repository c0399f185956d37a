#include "gui_support.h"

#include "Alert.h"
#include "AppController.h"
#include "FilePanel.h"
#include "MainWindow.h"
#include "Preferences.h"
#include "Process.h"
#include "Reveal.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QTest>
#include <QWidget>

namespace guitest {

void resetPlatform() {
    platform::FilePanel::clearAnswers();
    platform::FilePanel::clearLastOffer();
    platform::Alert::clearAnswers();
    platform::Alert::clearShown();
    platform::Reveal::setHandler(nullptr);
    platform::Process::setExitHandler(nullptr);
    platform::Preferences::useTemporaryStore();
}

QString touch(const QString &folder, const QString &name, const QByteArray &bytes) {
    QString path = folder + '/' + name;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
        qFatal("cannot write %s", qPrintable(path));
    }
    return path;
}

std::unique_ptr<QMimeData> fileDrag(const QStringList &paths) {
    auto data = std::make_unique<QMimeData>();
    QList<QUrl> urls;
    for (const QString &path : paths) {
        urls.append(QUrl::fromLocalFile(path));
    }
    data->setUrls(urls);
    return data;
}

std::unique_ptr<QMimeData> unreadableDrag() {
    auto data = std::make_unique<QMimeData>();
    static const char garbage[] = "\x01\x02 not a list of urls \xff";
    data->setData("text/uri-list", QByteArray(garbage, sizeof garbage - 1));
    return data;
}

bool dragEnter(QWidget *target, const QMimeData *data) {
    QPoint at = target->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction | Qt::MoveAction | Qt::LinkAction, data,
                          Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    return enter.isAccepted();
}

void dragLeave(QWidget *target) {
    QDragLeaveEvent leave;
    QApplication::sendEvent(target, &leave);
}

void dropOn(QWidget *target, const QMimeData *data) {
    QPoint at = target->rect().center();
    if (!dragEnter(target, data)) {
        return;
    }
    QDragMoveEvent move(at, Qt::CopyAction | Qt::MoveAction, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &move);
    QDropEvent drop(QPointF(at), Qt::CopyAction | Qt::MoveAction, data, Qt::LeftButton,
                    Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
}

PaintCounter::PaintCounter(QWidget *widget) : QObject(widget) {
    widget->installEventFilter(this);
}

bool PaintCounter::eventFilter(QObject *, QEvent *event) {
    if (event->type() == QEvent::Paint) {
        ++m_count;
    }
    return false;
}

Shell::Shell() {
    controller = std::make_unique<AppController>();
    window = std::make_unique<MainWindow>(controller.get());
    controller->awakeFromNib();
    window->show();
    if (!QTest::qWaitForWindowExposed(window.get())) {
        qWarning("the main window was not exposed");
    }
}

Shell::~Shell() {
    // Tests end the window without its closing: that would end the application.
    window.reset();
    controller.reset();
}

} // namespace guitest

/*
 * Drives the real main window from test code and checks what a run leaves behind. Shell builds the
 * interface and counts finished workflows; startWorkflow fills the boxes and clicks, and
 * waitForWorkflow handles events until that count passes the number already waited for.
 * expectMessages ties these together for runs that must fail, comparing folder entries and open
 * descriptors before and after. The platform hooks are shared by the whole process, so
 * resetPlatform has to run between tests. The remaining helpers send drag events directly to a
 * widget or build patch and file bytes.
 */
#include "gui_support.h"

#include "Alert.h"
#include "AppController.h"
#include "EngineRun.h"
#include "FilePanel.h"
#include "Interface.h"
#include "MainWindow.h"
#include "Preferences.h"
#include "Process.h"
#include "ProgressWindow.h"
#include "Reveal.h"
#include "compact/format.h"
#include "core/run.h"

#include <QApplication>
#include <QCheckBox>
#include <QDeadlineTimer>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTabWidget>
#include <QTest>
#include <QThread>
#include <QWidget>

namespace guitest {

// Ten permits let up to ten single-permit waits through. If three runs took one each, seven remain
// and the last line takes them back, so the gate ends at zero for its next use.
void endHeldRuns(QSemaphore &gate, std::unique_ptr<Shell> &shell) {
    gate.release(10);
    shell.reset();
    EngineRun::setStartHook(nullptr);
    gate.acquire(gate.available());
}

// Clears queued answers as well as records: an answer left unused by one test would otherwise be
// taken by the next test's panel or alert.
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
    // A file of the same name is truncated. A failed open or a short write aborts the whole test
    // program, so callers can use the returned path without checking it.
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
    // The size is given explicitly, less one, to leave out the literal's terminating zero byte.
    data->setData("text/uri-list", QByteArray(garbage, sizeof garbage - 1));
    return data;
}

bool dragEnter(QWidget *target, const QMimeData *data) {
    QPoint at = target->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction | Qt::MoveAction | Qt::LinkAction, data,
                          Qt::LeftButton, Qt::NoModifier);
    // sendEvent delivers before it returns, so the event's accepted flag already holds the
    // target's decision on the next line.
    QApplication::sendEvent(target, &enter);
    return enter.isAccepted();
}

void dragLeave(QWidget *target) {
    QDragLeaveEvent leave;
    QApplication::sendEvent(target, &leave);
}

void dropOn(QWidget *target, const QMimeData *data) {
    QPoint at = target->rect().center();
    // A target that refuses the enter event gets neither the move nor the drop.
    if (!dragEnter(target, data)) {
        return;
    }
    QDragMoveEvent move(at, Qt::CopyAction | Qt::MoveAction, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &move);
    QDropEvent drop(QPointF(at), Qt::CopyAction | Qt::MoveAction, data, Qt::LeftButton,
                    Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
}

// The widget becomes the parent and deletes a counter made with new. A counter on the stack must
// be destroyed before its widget.
PaintCounter::PaintCounter(QWidget *widget) : QObject(widget) {
    widget->installEventFilter(this);
}

bool PaintCounter::eventFilter(QObject *, QEvent *event) {
    if (event->type() == QEvent::Paint) {
        ++m_count;
    }
    // Returning false lets the event go on to the widget, so counting does not suppress the
    // painting.
    return false;
}

ProgressShowings::ProgressShowings(ProgressWindow *window) : QObject(window), m_window(window) {
    window->installEventFilter(this);
}

bool ProgressShowings::eventFilter(QObject *, QEvent *event) {
    if (event->type() == QEvent::Show) {
        // The filter runs before the window handles its show event, so this is the text set by
        // then; later changes while the window stays up are not recorded.
        texts << m_window->text()->text();
    }
    return false;
}

// `ui` owns both objects that the raw pointers name, and it is declared first in the struct, so it
// is built before they are read from it.
Shell::Shell()
    : ui(std::make_unique<Interface>()), controller(ui->controller.get()),
      window(ui->window.get()) {
    QObject::connect(controller, &AppController::workflowFinished, controller,
                     [this] { ++workflowsFinished; });
    window->show();
    if (!QTest::qWaitForWindowExposed(window)) {
        qWarning("the main window was not exposed");
    }
}

// Defined here because deleting an Interface needs its full type, which the header only declares.
Shell::~Shell() = default;

// With names "a" and "b" and length 10 the trailer is "VarnPatch|a|b|10|", 17 bytes, followed by
// "17" padded with spaces to five characters. The length field does not count itself.
QByteArray makePatch(const QByteArray &commands, const QByteArray &originalName,
                     const QByteArray &modifiedName, int originalLength) {
    QByteArray trailer = "VarnPatch|" + originalName + '|' + modifiedName + '|' +
                         QByteArray::number(originalLength) + '|';
    QByteArray length = QByteArray::number(trailer.size()).leftJustified(5, ' ');
    return commands + trailer + length;
}

QByteArray readAll(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        // A file that cannot be opened gives the same empty result as an empty file.
        return QByteArray();
    }
    return file.readAll();
}

QByteArray randomBytes(int length, quint32 seed) {
    QByteArray bytes(length, '\0');
    // Adding one keeps seed 0 from giving a zero state, which the shifts and XORs below would
    // never leave.
    quint64 x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (char &c : bytes) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = char(x >> 56);
    }
    return bytes;
}

QByteArray editedCopy(const QByteArray &original, quint32 seed) {
    const QByteArray choice = randomBytes(6, seed ^ 0x5EED);
    // Scales a byte to an offset in the original: 128 in 1000 bytes gives 500. The largest, 255,
    // still falls below the size.
    auto at = [&](int k) { return int(quint8(choice[k])) * original.size() / 256; };
    // Gives run lengths from 16 to 215; a byte of 250 gives 16 + 50 = 66.
    auto length = [&](int k) { return 16 + int(quint8(choice[k])) % 200; };
    QByteArray edited = original;
    // The new run is as long as the old one, so the size changes only when the run reaches past
    // the end, where the copy grows.
    edited.replace(at(0), length(1), randomBytes(length(1), seed + 1));
    edited.insert(at(2), randomBytes(length(3), seed + 2));
    edited.remove(at(4), length(5));
    return edited;
}

bool isCompactPatch(const QByteArray &bytes) {
    const QByteArray magic(reinterpret_cast<const char *>(varn::compact::magic),
                           sizeof varn::compact::magic);
    return bytes.startsWith(magic);
}

bool runCommandLine(const QStringList &args, QByteArray *out) {
    QProcess cli;
    cli.start(VARNPATCH_BIN, args);
    // The exit code means something only after a normal exit, so the exit status is tested first.
    // A program that fails to start or takes over 20 seconds also counts as failed.
    const bool done = cli.waitForFinished(20000) && cli.exitStatus() == QProcess::NormalExit &&
                      cli.exitCode() == 0;
    if (out) {
        *out = cli.readAllStandardOutput();
    }
    if (!done) {
        qWarning() << "varnpatch" << args << "failed:" << cli.readAllStandardError();
    }
    return done;
}

QStringList entries(const QString &folder) {
    return QDir(folder).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

bool waitForWorkflow(Shell &shell, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    // A workflow that finished before this call counts too: with 2 finished and 1 awaited, the
    // loop is skipped and awaited becomes 2. A timeout leaves awaited alone, so a late finish
    // satisfies the next call.
    while (shell.workflowsFinished <= shell.workflowsAwaited && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    bool ended = shell.workflowsFinished > shell.workflowsAwaited;
    if (ended) {
        ++shell.workflowsAwaited;
    }
    // What the run left to delete (its thread) goes now, as the event loop would do it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return ended;
}

void startWorkflow(Shell &shell, const QString &workflow, const QString &original,
                   const QString &second) {
    AppController *c = shell.controller;
    const bool apply = workflow == "apply";
    c->tabs->setCurrentIndex(apply ? 0 : 1);
    (apply ? c->origFileView : c->cOrigFileView)->setFilePath(original);
    (apply ? c->patchFileView : c->cModiFileView)->setFilePath(second);
    // The button is found by object name, so renaming it in the window breaks this lookup.
    shell.window->findChild<QPushButton *>(apply ? "applyButton" : "createButton")->click();
}

void clickCompactBox(Shell &shell) {
    shell.controller->tabs->setCurrentIndex(1);
    QCheckBox *box = shell.controller->compactPatch;
    QStyleOptionButton option;
    option.initFrom(box);
    // The style decides where the square lies, so its position is asked for rather than assumed.
    const QRect square = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
    QTest::mouseClick(box, Qt::LeftButton, Qt::NoModifier, square.center());
}

// Returns a reference into the controller, so a test can set the folder as well as read it, while
// the shell lives.
QString &savedDirectory(Shell &shell, const QString &workflow) {
    return workflow == "apply" ? shell.controller->fileSaveDirectory
                               : shell.controller->patchSaveDirectory;
}

// `savedDirectory` is a reference so that the last check sees the value after the run. Alert and
// panel records are not cleared here, so earlier ones would fail the comparisons.
void expectMessages(Shell &shell, const QString &folder, const std::function<void()> &start,
                    const QStringList &messages, const QString &output,
                    const QString &savedDirectory) {
    for (int i = 0; i < messages.size(); ++i) {
        platform::Alert::setNextAnswer(1);
    }
    const QStringList before = entries(folder);
    const QStringList files = openFiles();
    const bool panel = !output.isEmpty();
    if (panel) {
        platform::FilePanel::setNextFileName(output);
    }
    start();
    if (panel) {
        QVERIFY(waitForWorkflow(shell));
    }
    QTRY_COMPARE(platform::Alert::shown(), messages);
    QCOMPARE(platform::FilePanel::lastOffer().has_value(), panel);
    QVERIFY(shell.controller->hadError);
    QVERIFY(!shell.window->progressWindow()->isVisible());
    QCOMPARE(entries(folder), before); // no output, no leftover
    QCOMPARE(openFiles(), files);
    QVERIFY(!::app->engineRun().fromfp && !::app->engineRun().tofp && !::app->engineRun().patchfp);
    if (panel) {
        // The folder chosen is kept even when the output then fails.
        QCOMPARE(savedDirectory, QFileInfo(output).path());
    }
}

QStringList openFiles() {
    QStringList files;
    // The links lead to what each descriptor has open. Pipes and sockets have relative targets,
    // which Qt resolves under /proc, so the prefix test drops them. A file opened twice is listed
    // twice.
    for (const QFileInfo &fd : QDir("/proc/self/fd").entryInfoList(QDir::Files | QDir::System)) {
        const QString target = fd.symLinkTarget();
        if (target.startsWith('/') && !target.startsWith("/proc/") && !target.startsWith("/dev/")) {
            files << target;
        }
    }
    files.sort();
    return files;
}

} // namespace guitest

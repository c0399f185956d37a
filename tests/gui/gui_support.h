// Helpers for the desktop app's tests: fresh hooks and preferences per test, the real
// window built as the program builds it, real drag events, and counting paints.
#pragma once

#include <QMimeData>
#include <QObject>
#include <QPointF>
#include <QSemaphore>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <memory>

class AppController;
class MainWindow;
class ProgressWindow;
struct Interface;
class QWidget;

namespace guitest {

// Puts every platform hook back to its start and gives the test an empty preference store.
void resetPlatform();

// Writes a small file `name` in `folder` and returns its path.
QString touch(const QString &folder, const QString &name, const QByteArray &bytes = "data");

// A drag carrying `paths` as local file URLs, in order.
std::unique_ptr<QMimeData> fileDrag(const QStringList &paths);
// A drag of the file-URL type whose data is no list of URLs.
std::unique_ptr<QMimeData> unreadableDrag();

// Sends the events of a drag that enters `target` and ends with a drop there, as the
// platform does (no leave event after a drop).
void dropOn(QWidget *target, const QMimeData *data);
// A drag that enters `target` and hovers there.
bool dragEnter(QWidget *target, const QMimeData *data);
void dragLeave(QWidget *target);

// Counts the paint events that a widget receives.
class PaintCounter : public QObject {
  public:
    explicit PaintCounter(QWidget *widget);
    int count() const { return m_count; }
    void reset() { m_count = 0; }

  protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

  private:
    int m_count = 0;
};

// Records the status text each time the progress window comes up.
class ProgressShowings : public QObject {
  public:
    explicit ProgressShowings(ProgressWindow *window);
    QStringList texts;

  protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

  private:
    ProgressWindow *m_window;
};

// The app as the program starts it, its window shown. Tests end it without closing the
// window, since closing ends the application.
struct Shell {
    Shell();
    ~Shell();
    std::unique_ptr<Interface> ui;
    AppController *controller;
    MainWindow *window;
    int workflowsFinished = 0; // counted from the start
    int workflowsAwaited = 0;  // taken by waitForWorkflow
};

// The end of a test whose engine runs wait at their start for `gate` (an EngineRun start
// hook): any run still held is let go before the window closes, then the hook is removed and
// what the gate did not hand out is taken back.
void endHeldRuns(QSemaphore &gate, std::unique_ptr<Shell> &shell);

// The files the process holds open (what its descriptors lead to, sorted). Descriptors
// that lead to no file, such as the event descriptors Qt's threads open and close on their
// own schedule, do not count.
QStringList openFiles();

// A patch of `commands` (the command stream) with a trailer that records the two names and
// the original's length.
QByteArray makePatch(const QByteArray &commands, const QByteArray &originalName,
                     const QByteArray &modifiedName, int originalLength);

QByteArray readAll(const QString &path);

// `length` pseudo-random bytes, the same for the same seed.
QByteArray randomBytes(int length, quint32 seed);
// `original` as an edit would leave it, at places `seed` chooses: a run of bytes changed, a
// run inserted and a run removed.
QByteArray editedCopy(const QByteArray &original, quint32 seed);

// Whether `bytes` start as a compact patch does (the format's magic).
bool isCompactPatch(const QByteArray &bytes);

// Runs the command line with `args` and waits for it; true when it exited with 0. What it
// printed on standard output is left in `out` when given; on standard error, shown on a
// failure.
bool runCommandLine(const QStringList &args, QByteArray *out = nullptr);

// The entries of a folder, sorted, hidden ones included.
QStringList entries(const QString &folder);

// Waits (handling events) until `shell`'s controller has finished one more workflow than
// the calls before have waited for (a workflow ends once its save panel was answered);
// false after a timeout.
bool waitForWorkflow(Shell &shell, int timeoutMs = 10000);

// Fills the boxes of a workflow's tab, "apply" or "create", with `original` and `second` (the
// patch or the modified file) and presses its button, as a person would.
void startWorkflow(Shell &shell, const QString &workflow, const QString &original,
                   const QString &second);
// Clicks the create tab's "Compact patch" check box where a person would: on its square
// (the box is as wide as its row, and only its square and text take a click). The create
// tab is shown first.
void clickCompactBox(Shell &shell);
// The folder that the workflow's save panel remembers.
QString &savedDirectory(Shell &shell, const QString &workflow);

// Starts a workflow with `start` (its boxes filled, its button pressed) that must end in
// `messages`, in that order: each alert is answered, and the save panel, when `output` is
// set, answers with that path. Checks that the run failed, that the progress window is
// down, that no file is left in `folder` and none stays open, and that the engine's streams
// are unset. `savedDirectory` then holds the folder the panel was answered in. On a failed
// check the test is marked failed and this returns early.
void expectMessages(Shell &shell, const QString &folder, const std::function<void()> &start,
                    const QStringList &messages, const QString &output,
                    const QString &savedDirectory);

} // namespace guitest

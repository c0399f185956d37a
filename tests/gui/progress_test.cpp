// Reporting into the window: the progress bar's states, status texts, and error reports
// that take the progress window down and queue their alerts, from the interface's thread
// and from the engine's.
#include "gui_support.h"

#include "Alert.h"
#include "AppController.h"
#include "MainWindow.h"
#include "ProgressController.h"
#include "ProgressWindow.h"
#include "Sheet.h"
#include "core/report.h"

#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <atomic>
#include <thread>

namespace {

// What the bar shows each time it is painted.
class BarWatcher : public QObject {
  public:
    // The filter needs no removal: Qt drops a destroyed QObject from the objects it was filtering,
    // so a watcher may go out of scope while the bar lives on.
    explicit BarWatcher(QProgressBar *bar) : m_bar(bar) { bar->installEventFilter(this); }
    QStringList painted;

  protected:
    // Called before the bar handles the event, so each entry is the state the bar is about to
    // draw. Returning false lets the paint go through; true would swallow it. A maximum of 0 is
    // how the indeterminate bar is told from one at a value.
    bool eventFilter(QObject *, QEvent *event) override {
        if (event->type() == QEvent::Paint) {
            painted << (m_bar->maximum() == 0 ? QString("busy") : QString::number(m_bar->value()));
        }
        return false;
    }

  private:
    QProgressBar *m_bar;
};

using timed_percents = QList<QPair<int, int>>;

// Sheets of other kinds are passed over by the cast, so the result is the first message box in the
// list, or null when no alert is up. The tests poll it both for an alert to appear and for one to
// go.
QMessageBox *showingAlert(QWidget *window) {
    for (QDialog *dialog : platform::Sheet::showing(window)) {
        if (auto *box = qobject_cast<QMessageBox *>(dialog)) {
            return box;
        }
    }
    return nullptr;
}

} // namespace

class ProgressTest : public QObject {
    Q_OBJECT

    std::unique_ptr<guitest::Shell> shell;
    // Looked up at every use, because init() builds a new shell for each test and a stored pointer
    // would outlive its window.
    ProgressWindow *progressWindow() { return shell->window->progressWindow(); }
    QProgressBar *bar() { return progressWindow()->bar(); }

  private slots:
    // QTest calls this before every test function and again for every data row, so no percentage
    // or alert carries over from one row to the next.
    void init() {
        guitest::resetPlatform();
        shell = std::make_unique<guitest::Shell>();
    }
    // Runs even when a check has failed and returned early from the test, which is why the shell
    // is taken down here and not at the end of each test.
    void cleanup() { shell.reset(); }

    // The percentages of a row are reported in order and the other columns describe the state
    // after the last. An indeterminate row expects -1.0 from the controller; its -1 for the bar is
    // a filler that barStates() does not compare.
    void barStates_data() {
        QTest::addColumn<QList<int>>("percents");
        QTest::addColumn<double>("percent");
        QTest::addColumn<bool>("indeterminate");
        QTest::addColumn<int>("value");
        QTest::newRow("at start") << QList<int>{} << -1.0 << true << -1;
        QTest::newRow("first 0") << QList<int>{0} << 0.0 << false << 0;
        QTest::newRow("99 stays") << QList<int>{12, 99} << 99.0 << false << 99;
        QTest::newRow("100 ends it") << QList<int>{50, 100} << -1.0 << true << -1;
        QTest::newRow("the next run after 100") << QList<int>{100, 3} << 3.0 << false << 3;
        QTest::newRow("an apply run ends below 100")
            << QList<int>{13, 52, 95} << 95.0 << false << 95;
    }
    void barStates() {
        QFETCH(QList<int>, percents);
        QFETCH(double, percent);
        QFETCH(bool, indeterminate);
        QFETCH(int, value);
        for (int p : percents) {
            varn::update_progress(::app->engineRun(),
                                  p); // through the engine's sink, as a run reports
        }
        QCOMPARE(::pc->percent(), percent);
        QCOMPARE(bar()->maximum() == 0, indeterminate);
        if (!indeterminate) {
            QCOMPARE(bar()->value(), value);
        }
    }

    // The window has to be exposed and its first paints handled before the watcher is attached: Qt
    // paints nothing for a hidden window, and the paints of showing it would otherwise head the
    // list.
    void aValueAbove99IsDrawnFirst() {
        progressWindow()->show();
        QVERIFY(QTest::qWaitForWindowExposed(progressWindow()));
        QCoreApplication::processEvents();
        BarWatcher watcher(bar());
        ::pc->setPercent(40);
        ::pc->setPercent(100);
        // Drawn at once, before any event is handled: 40, then 100 while still determinate,
        // and only then indeterminate.
        QStringList shown;
        // One state may be painted several times, so repeats in a row are folded: 40, 40, 100,
        // busy becomes 40, 100, busy.
        for (const QString &state : watcher.painted) {
            if (shown.isEmpty() || shown.last() != state) {
                shown << state;
            }
        }
        QCOMPARE(shown.mid(0, 2), (QStringList{"40", "100"}));
        // What follows the first two states is left open, since the busy bar may not have been
        // painted yet; it must just not fall back to a percentage. The maximum is then checked
        // directly.
        QVERIFY(!shown.mid(2).contains("40") && !shown.mid(2).contains("100"));
        QCOMPARE(bar()->maximum(), 0);
        progressWindow()->hide();
    }

    // The time left shows once a run has shown percentages for 10 seconds, at the rate since
    // its first one, and goes with the run's end.
    void timeLeftShowsPastTenSeconds_data() {
        // The estimate is the percentage left divided by the rate. From 0 to 40 in 10 s is 4 a
        // second, so the other 60 take 15 s. From 2 to 4 in 12 s leaves 96 at one sixth a second,
        // 576 s, shown as 10 min. From 20 at 5 s to 60 at 25 s is 2 a second, so 20 s. With no
        // movement there is no rate, and the text stays empty.
        QTest::addColumn<timed_percents>("steps"); // (seconds, percent)
        QTest::addColumn<QString>("shown");
        QTest::newRow("before 10 s") << timed_percents{{0, 0}, {9, 50}} << QString();
        QTest::newRow("seconds") << timed_percents{{0, 0}, {10, 40}} << QString("About 15 s left");
        QTest::newRow("minutes") << timed_percents{{0, 2}, {12, 4}} << QString("About 10 min left");
        QTest::newRow("from the first percentage")
            << timed_percents{{5, 20}, {25, 60}} << QString("About 20 s left");
        QTest::newRow("not moving") << timed_percents{{0, 30}, {20, 30}} << QString();
        QTest::newRow("gone at the end")
            << timed_percents{{0, 0}, {10, 40}, {20, 100}} << QString();
    }
    void timeLeftShowsPastTenSeconds() {
        QFETCH(timed_percents, steps);
        QFETCH(QString, shown);
        // A lambda without captures is needed for the conversion to a function pointer, and such a
        // lambda can read a static but not a local.
        static qint64 now = 0; // the test's clock, which a plain function pointer reads
        ::pc->setClock([] { return now; });
        for (const auto &[seconds, percent] : steps) {
            // The clock moves before the report, so that the percentage is taken at its own time;
            // it counts milliseconds, 10 s being 10000.
            now = seconds * 1000ll;
            varn::update_progress(::app->engineRun(), percent);
        }
        QCOMPARE(progressWindow()->timeLeft()->text(), shown);
        ::pc->setPercent(100);
    }

    void statusTextIsShownAsFormatted() {
        varn::update_progress_message(::app->engineRun(), "Analysing...\n");
        QCOMPARE(progressWindow()->text()->text(), QString("Analysing...\n"));
        // The long text goes through a "%s", so the cut to 1023 characters applies to the
        // formatted result, not to the format string.
        varn::update_progress_message(::app->engineRun(), "%s", QByteArray(2000, 'a').constData());
        QCOMPARE(progressWindow()->text()->text(), QString(1023, 'a'));
    }

    void errorMarksTheRunAndCutsLongMessages() {
        platform::Alert::setNextAnswer(1);
        varn::display_error(::app->engineRun(), "%s", QByteArray(1500, 'e').constData());
        QVERIFY(shell->controller->hadError);
        QCOMPARE(platform::Alert::shown(), QStringList{QString(1023, 'e')});
    }

    void errorDuringARunTakesTheProgressWindowDown() {
        // Puts the progress window up as a sheet, as in a run, so that there is something for the
        // error to take down.
        platform::Sheet::begin(progressWindow(), shell->window, nullptr);
        QVERIFY(progressWindow()->isVisible());
        shell->controller->hadError = false;
        shell->controller->displayErrorMessage("Out of memory.\n");
        QVERIFY(shell->controller->hadError);
        QVERIFY(!progressWindow()->isVisible());
        QMessageBox *alert = showingAlert(shell->window);
        QVERIFY(alert);
        QCOMPARE(alert->text(), QString("Out of memory."));
        QCOMPARE(alert->icon(), QMessageBox::Warning);
        alert->buttons().first()->click();
        QTRY_VERIFY(!showingAlert(shell->window));
    }

    void alertsQueueInTheOrderReported() {
        // No run is going on: only the alerts, and the progress window stays hidden.
        shell->controller->displayErrorMessage("\"p.vrn\" is not a valid VarnPatch file (1).\n");
        shell->controller->displayErrorMessage("Invalid patch file.");
        QVERIFY(!progressWindow()->isVisible());
        // One sheet at a time: the second alert waits until the first is answered.
        QCOMPARE(platform::Sheet::showing(shell->window).size(), 1);
        QMessageBox *first = showingAlert(shell->window);
        QCOMPARE(first->text(), QString("\"p.vrn\" is not a valid VarnPatch file (1)."));
        first->buttons().first()->click();
        QMessageBox *second = nullptr;
        // The macro evaluates its expression again and again while events are handled, so the
        // assignment inside picks up the new box as soon as it replaces the first.
        QTRY_VERIFY((second = showingAlert(shell->window)) && second != first);
        QCOMPARE(second->text(), QString("Invalid patch file."));
        second->buttons().first()->click();
        QTRY_VERIFY(platform::Sheet::showing(shell->window).isEmpty());
        // The record keeps each text as reported, with its line break, whereas the box shows it
        // without.
        QCOMPARE(
            platform::Alert::shown(),
            (QStringList{"\"p.vrn\" is not a valid VarnPatch file (1).\n", "Invalid patch file."}));
    }

    void reportsFromTheEnginesThreadArriveInOrder() {
        platform::Alert::setNextAnswer(1);
        shell->controller->hadError = false;
        std::atomic<bool> returned{false};
        // These two are plain variables: the engine's thread writes them before it sets the
        // atomic, and this thread reads them after the join.
        bool markedWhenReturned = false;
        int alertsWhenReturned = -1;
        std::thread engine([&] {
            varn::update_progress(::app->engineRun(), 10);
            varn::update_progress_message(::app->engineRun(), "Loading files to memory...\n");
            varn::update_progress(::app->engineRun(), 60);
            varn::display_error(::app->engineRun(), "Could not read \"%s\".\n", "old.bin");
            // The error sink returns only once the run is marked failed and the alert queued.
            markedWhenReturned = shell->controller->hadError;
            alertsWhenReturned = static_cast<int>(platform::Alert::shown().size());
            returned = true;
        });
        // Waiting this way keeps handling events, so reports handed over to this thread can be
        // delivered. Joining straight away would block it while the engine's thread still reports.
        QTRY_VERIFY(returned.load());
        engine.join();
        QVERIFY(markedWhenReturned);
        QCOMPARE(alertsWhenReturned, 1);
        QCoreApplication::processEvents();
        // 60 and not 10 shows that the two percentages were handled in the order they were sent.
        QCOMPARE(::pc->percent(), 60.0);
        QCOMPARE(progressWindow()->text()->text(), QString("Loading files to memory...\n"));
        QCOMPARE(platform::Alert::shown(), QStringList{"Could not read \"old.bin\".\n"});
    }
};

// Widgets need a QApplication, which this macro creates. The moc output is included below because
// the class with Q_OBJECT is defined in a source file, not a header.
QTEST_MAIN(ProgressTest)
#include "progress_test.moc"

// Stopping: a save panel cancelled, and a run cancelled from the progress window, for plain
// and compact patches alike. Either way nothing is written, whatever stood at the chosen path
// stays, and no stream stays open.
#include "gui_support.h"

#include "Alert.h"
#include "AppController.h"
#include "EngineRun.h"
#include "FilePanel.h"
#include "MainWindow.h"
#include "Process.h"
#include "ProgressWindow.h"
#include "core/report.h"
#include "core/run.h"
#include <QTabWidget>

#include <QCheckBox>
#include <QCloseEvent>
#include <QPushButton>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <functional>

using Stop = std::function<void(ProgressWindow *)>;
Q_DECLARE_METATYPE(Stop)

class CancelTest : public QObject {
    Q_OBJECT

    std::unique_ptr<guitest::Shell> shell;
    std::unique_ptr<QTemporaryDir> dir;
    QSemaphore engineMayStart;
    QString path(const QString &name) const { return dir->filePath(name); }

    // Fills the workflow's boxes and presses its button: "apply" or "create", of a "plain"
    // or a "compact" patch.
    void start(const QString &workflow, const QString &format) {
        const bool compact = format == "compact";
        shell->controller->compactPatch->setChecked(compact && workflow == "create");
        guitest::startWorkflow(*shell, workflow, path("old.bin"),
                               path(workflow == "create" ? "new.bin"
                                    : compact            ? "compact.vrn"
                                                         : "worked.vrn"));
    }
    // What a finished run of the workflow leaves at its output.
    QByteArray expectedOutput(const QString &workflow, const QString &format) const {
        if (workflow == "apply") {
            return guitest::readAll(VARN_TEST_DATA "/new.bin");
        }
        return guitest::readAll(format == "compact" ? path("compact.vrn")
                                                    : VARN_TEST_DATA "/worked-example.vrn");
    }
    QString &savedDirectory(const QString &workflow) {
        return guitest::savedDirectory(*shell, workflow);
    }
    ProgressWindow *progressWindow() { return shell->window->progressWindow(); }

  private slots:
    void init() {
        guitest::resetPlatform();
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(QFile::copy(VARN_TEST_DATA "/old.bin", path("old.bin")));
        QVERIFY(QFile::copy(VARN_TEST_DATA "/worked-example.vrn", path("worked.vrn")));
        QVERIFY(QFile::copy(VARN_TEST_DATA "/new.bin", path("new.bin")));
        guitest::touch(dir->path(), "target.bin", "stood here before");
        QVERIFY(guitest::runCommandLine({"create", "--compact", path("old.bin"), path("new.bin"),
                                         "-o", path("compact.vrn"), "-q"}));
        // Each run waits on the engine's thread until the test lets it go, so that the test
        // can cancel while the run is certainly going on.
        EngineRun::setStartHook([this] { engineMayStart.acquire(); });
        shell = std::make_unique<guitest::Shell>();
    }
    void cleanup() {
        guitest::endHeldRuns(engineMayStart, shell);
        dir.reset();
    }

    void cancelInTheSavePanelCreatesNothing_data() {
        QTest::addColumn<QString>("workflow");
        QTest::addColumn<QString>("format");
        for (const char *workflow : {"apply", "create"}) {
            for (const char *format : {"plain", "compact"}) {
                QTest::addRow("%s, %s", workflow, format) << workflow << format;
            }
        }
    }
    void cancelInTheSavePanelCreatesNothing() {
        QFETCH(QString, workflow);
        QFETCH(QString, format);
        savedDirectory(workflow) = "/remembered";
        const QStringList before = guitest::entries(dir->path());
        const QStringList files = guitest::openFiles();
        platform::FilePanel::setNextCancel();
        start(workflow, format);
        QVERIFY(guitest::waitForWorkflow(*shell));
        QCOMPARE(guitest::entries(dir->path()), before);
        QCOMPARE(savedDirectory(workflow), QString("/remembered"));
        QCOMPARE(guitest::openFiles(), files); // both inputs closed
        QVERIFY(!::app->engineRun().fromfp && !::app->engineRun().tofp &&
                !::app->engineRun().patchfp);
        QVERIFY(!progressWindow()->isVisible());
        QVERIFY(platform::Alert::shown().isEmpty());

        // A following run works as usual.
        engineMayStart.release();
        platform::FilePanel::setNextFileName(path("after.out.vrn"));
        start(workflow, format);
        QVERIFY(guitest::waitForWorkflow(*shell));
        QVERIFY(platform::Alert::shown().isEmpty());
        QCOMPARE(guitest::readAll(path("after.out.vrn")), expectedOutput(workflow, format));
    }

    void cancelDuringARun_data() {
        QTest::addColumn<QString>("workflow");
        QTest::addColumn<QString>("format");
        QTest::addColumn<Stop>("stop");
        const Stop button = [](ProgressWindow *w) {
            QTest::mouseClick(w->cancelButton(), Qt::LeftButton);
        };
        const Stop escape = [](ProgressWindow *w) { QTest::keyClick(w, Qt::Key_Escape); };
        const Stop close = [](ProgressWindow *w) {
            QCloseEvent event;
            QCoreApplication::sendEvent(w, &event);
        };
        for (const char *workflow : {"apply", "create"}) {
            for (const char *format : {"plain", "compact"}) {
                QTest::addRow("%s, %s, Cancel button", workflow, format)
                    << workflow << format << button;
                QTest::addRow("%s, %s, Escape", workflow, format) << workflow << format << escape;
                QTest::addRow("%s, %s, closing the window", workflow, format)
                    << workflow << format << close;
            }
        }
    }
    void cancelDuringARun() {
        QFETCH(QString, workflow);
        QFETCH(QString, format);
        QFETCH(Stop, stop);
        const QStringList before = guitest::entries(dir->path());
        const QStringList files = guitest::openFiles();
        QList<int> exits;
        platform::Process::setExitHandler([&](int status) { exits << status; });

        platform::FilePanel::setNextFileName(path("target.bin"));
        start(workflow, format);
        QTRY_VERIFY(shell->controller->isRunning());
        QVERIFY(progressWindow()->isVisible());
        QVERIFY(progressWindow()->cancelButton()->isEnabled());
        stop(progressWindow());
        QVERIFY(::app->engineRun().cancelled());
        QVERIFY(!progressWindow()->cancelButton()->isEnabled()); // asked once
        QVERIFY(progressWindow()->isVisible());                  // until the run has stopped
        engineMayStart.release();
        QVERIFY(guitest::waitForWorkflow(*shell));

        QVERIFY(platform::Alert::shown().isEmpty()); // a cancel is no error
        QVERIFY(!shell->controller->hadError);
        QVERIFY(!progressWindow()->isVisible());
        QCOMPARE(guitest::readAll(path("target.bin")), QByteArray("stood here before"));
        QCOMPARE(guitest::entries(dir->path()), before);
        QCOMPARE(guitest::openFiles(), files);
        QVERIFY(!::app->engineRun().fromfp && !::app->engineRun().tofp &&
                !::app->engineRun().patchfp);
        QVERIFY(exits.isEmpty()); // the progress window's closing ends nothing

        // The next run starts afresh: not cancelled, the button back.
        engineMayStart.release();
        platform::FilePanel::setNextFileName(path("target.bin"));
        start(workflow, format);
        QTRY_VERIFY(!::app->engineRun().cancelled());
        QVERIFY(guitest::waitForWorkflow(*shell));
        QVERIFY(progressWindow()->cancelButton()->isEnabled());
        QVERIFY(platform::Alert::shown().isEmpty());
        // A patch is saved with the .vrn extension: beside the target, not over it.
        QCOMPARE(guitest::readAll(path(workflow == "apply" ? "target.bin" : "target.bin.vrn")),
                 expectedOutput(workflow, format));
    }

    void closingTheMainWindowDuringARunCancelsItFirst() {
        QList<int> exits;
        platform::Process::setExitHandler([&](int status) { exits << status; });
        platform::FilePanel::setNextFileName(path("target.bin"));
        start("apply", "plain");
        QTRY_VERIFY(shell->controller->isRunning());
        // The run is let go while the window waits for it to stop.
        QTimer::singleShot(50, this, [this] { engineMayStart.release(); });
        shell->window->close();
        QCOMPARE(exits, QList<int>{0});
        QVERIFY(!shell->controller->isRunning());
        QCOMPARE(guitest::readAll(path("target.bin")), QByteArray("stood here before"));
        QVERIFY(platform::Alert::shown().isEmpty());
    }
};

QTEST_MAIN(CancelTest)
#include "cancel_test.moc"

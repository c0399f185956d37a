// Stopping: a save panel cancelled, and a run cancelled from the progress window. Either
// way nothing is written, whatever stood at the chosen path stays, and no stream stays open.
#include "gui_support.h"

#include "Alert.h"
#include "AppController.h"
#include "EngineRun.h"
#include "FilePanel.h"
#include "MainWindow.h"
#include "Process.h"
#include "ProgressWindow.h"
#include "report.h"
#include "state.h"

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

    void chooseApply() {
        shell->controller->origFileView->setFilePath(path("old.bin"));
        shell->controller->patchFileView->setFilePath(path("worked.vrn"));
    }
    void clickApply() { shell->window->findChild<QPushButton *>("applyButton")->click(); }
    ProgressWindow *progressWindow() { return shell->window->progressWindow(); }

  private slots:
    void init() {
        guitest::resetPlatform();
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(QFile::copy(VARN_TEST_DATA "/old.bin", path("old.bin")));
        QVERIFY(QFile::copy(VARN_TEST_DATA "/worked-example.vrn", path("worked.vrn")));
        guitest::touch(dir->path(), "target.bin", "stood here before");
        // Each run waits on the engine's thread until the test lets it go, so that the test
        // can cancel while the run is certainly going on.
        EngineRun::setStartHook([this] { engineMayStart.acquire(); });
        shell = std::make_unique<guitest::Shell>();
    }
    void cleanup() {
        engineMayStart.release(10);
        shell.reset();
        EngineRun::setStartHook(nullptr);
        engineMayStart.acquire(engineMayStart.available());
        dir.reset();
    }

    void cancelInTheSavePanelCreatesNothing() {
        chooseApply();
        shell->controller->fileSaveDirectory = "/remembered";
        const QStringList before = guitest::entries(dir->path());
        const QStringList files = guitest::openFiles();
        platform::FilePanel::setNextCancel();
        clickApply();
        QVERIFY(guitest::waitForWorkflow(*shell));
        QCOMPARE(guitest::entries(dir->path()), before);
        QCOMPARE(shell->controller->fileSaveDirectory, QString("/remembered"));
        QCOMPARE(guitest::openFiles(), files);
        QVERIFY(!progressWindow()->isVisible());
        QVERIFY(platform::Alert::shown().isEmpty());

        // A following apply works as usual.
        engineMayStart.release();
        platform::FilePanel::setNextFileName(path("after.bin"));
        clickApply();
        QVERIFY(guitest::waitForWorkflow(*shell));
        QCOMPARE(guitest::readAll(path("after.bin")), guitest::readAll(VARN_TEST_DATA "/new.bin"));
    }

    void cancelDuringARun_data() {
        QTest::addColumn<Stop>("stop");
        QTest::newRow("Cancel button") << Stop(
            [](ProgressWindow *w) { QTest::mouseClick(w->cancelButton(), Qt::LeftButton); });
        QTest::newRow("Escape") << Stop(
            [](ProgressWindow *w) { QTest::keyClick(w, Qt::Key_Escape); });
        QTest::newRow("closing the window") << Stop([](ProgressWindow *w) {
            QCloseEvent close;
            QCoreApplication::sendEvent(w, &close);
        });
    }
    void cancelDuringARun() {
        QFETCH(Stop, stop);
        chooseApply();
        const QStringList before = guitest::entries(dir->path());
        const QStringList files = guitest::openFiles();
        QList<int> exits;
        platform::Process::setExitHandler([&](int status) { exits << status; });

        platform::FilePanel::setNextFileName(path("target.bin"));
        clickApply();
        QTRY_VERIFY(shell->controller->isRunning());
        QVERIFY(progressWindow()->isVisible());
        QVERIFY(progressWindow()->cancelButton()->isEnabled());
        stop(progressWindow());
        QVERIFY(varn::cancel_requested());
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
        QVERIFY(!varn::fromfp && !varn::tofp && !varn::patchfp);
        QVERIFY(exits.isEmpty()); // the progress window's closing ends nothing

        // The next run starts afresh: not cancelled, the button back.
        engineMayStart.release();
        platform::FilePanel::setNextFileName(path("target.bin"));
        clickApply();
        QTRY_VERIFY(!varn::cancel_requested());
        QVERIFY(guitest::waitForWorkflow(*shell));
        QVERIFY(progressWindow()->cancelButton()->isEnabled());
        QCOMPARE(guitest::readAll(path("target.bin")), guitest::readAll(VARN_TEST_DATA "/new.bin"));
    }

    void closingTheMainWindowDuringARunCancelsItFirst() {
        chooseApply();
        QList<int> exits;
        platform::Process::setExitHandler([&](int status) { exits << status; });
        platform::FilePanel::setNextFileName(path("target.bin"));
        clickApply();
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

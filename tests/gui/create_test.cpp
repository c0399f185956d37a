// Creating a patch from the window: the whole run against the command line's result and
// back through the apply tab, every message in its order, the save panel's proposal and
// extension, the remembered folder, and many runs in a row leaving no file open.
#include "gui_support.h"

#include "Alert.h"
#include "AppController.h"
#include "FilePanel.h"
#include "MainWindow.h"
#include "Preferences.h"
#include "Process.h"
#include "ProgressWindow.h"
#include "core/output.h"
#include "core/run.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>

// Drives the create tab of a real window and compares what lands on disk with the patch the
// command line makes from the same inputs. Each test starts from its own temporary folder and
// shell: choose fills the two file boxes, an answer for the save panel is queued in
// platform::FilePanel, and clickCreate starts the run. The answer has to be queued first, because
// the panel is offered during the click. Files, alerts and the engine's state are read only after
// the workflow has ended.
class CreateTest : public QObject {
    Q_OBJECT

    // random.bin holds bytes of this seed, edited.bin an edit of them chosen by it.
    static constexpr quint32 randomSeed = 7;

    std::unique_ptr<guitest::Shell> shell;
    std::unique_ptr<QTemporaryDir> dir;
    // Only joins the name to the folder without looking at the disk, so missing files and names
    // with a subfolder work too. An empty name would give the folder itself.
    QString path(const QString &name) const { return dir->filePath(name); }

    // An empty name empties the box with a null string; passed through path it would put the
    // folder's own path there. Tab 1 is the create tab, tab 0 the apply tab.
    void choose(const QString &original, const QString &modified) {
        shell->controller->tabs->setCurrentIndex(1);
        shell->controller->cOrigFileView->setFilePath(original.isEmpty() ? QString()
                                                                         : path(original));
        shell->controller->cModiFileView->setFilePath(modified.isEmpty() ? QString()
                                                                         : path(modified));
    }
    void clickCreate() { shell->window->findChild<QPushButton *>("createButton")->click(); }

    // Gives the reference bytes for the same two inputs. The output is the same cli.vrn each time,
    // also when one test calls this twice. A failed run gives an empty array, which the full
    // create test cannot take for a match since it first checks that the window's patch is not
    // empty.
    QByteArray patchFromTheCommandLine(const QString &original, const QString &modified,
                                       bool compact = false) {
        QStringList args{"create", path(original), path(modified), "-o", path("cli.vrn"), "-f",
                         "-q"};
        if (compact) {
            args << "--compact";
        }
        return guitest::runCommandLine(args) ? guitest::readAll(path("cli.vrn")) : QByteArray();
    }

  private slots:
    // Runs before each test and again before each data row, so no row sees files or window state
    // left in the folder or shell by another.
    void init() {
        guitest::resetPlatform();
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(QFile::copy(VARN_TEST_DATA "/old.bin", path("old.bin")));
        QVERIFY(QFile::copy(VARN_TEST_DATA "/new.bin", path("new.bin")));
        // 200 bytes of 0x00 here and 200 of 0xff in ones.bin share not a single byte value, which
        // the "nothing in common" row depends on.
        guitest::touch(dir->path(), "zeros.bin", QByteArray(200, '\0'));
        guitest::touch(dir->path(), "ones.bin", QByteArray(200, '\xff'));
        const QByteArray random = guitest::randomBytes(6000, randomSeed);
        guitest::touch(dir->path(), "random.bin", random);
        guitest::touch(dir->path(), "edited.bin", guitest::editedCopy(random, randomSeed));
        shell = std::make_unique<guitest::Shell>();
    }
    void cleanup() {
        // The window goes while the folder its boxes point into still exists. Plain member
        // destruction would take them the other way round, as dir is declared after shell.
        shell.reset();
        dir.reset();
    }

    void fullCreateMatchesTheCommandLineAndApplies_data() {
        QTest::addColumn<QString>("original");
        QTest::addColumn<QString>("modified");
        QTest::addColumn<bool>("compact");   // the "Compact patch" box is checked
        QTest::addColumn<QString>("format"); // how the apply tab's line starts
        QTest::newRow("plain") << "old.bin"
                               << "new.bin" << false << "Plain patch, made from “old.bin”";
        QTest::newRow("compact") << "old.bin"
                                 << "new.bin" << true << "Compact patch, made from “old.bin”";
        QTest::newRow("plain, edited random bytes of seed 7")
            << "random.bin"
            << "edited.bin" << false << "Plain patch, made from “random.bin”";
        QTest::newRow("compact, edited random bytes of seed 7")
            << "random.bin"
            << "edited.bin" << true << "Compact patch, made from “random.bin”";
    }
    // One pass through a patch's life: created, compared, applied back, and its folder remembered.
    // Later steps depend on earlier ones, since the apply tab takes the patch just written and the
    // last offer shows the folder it was saved in.
    void fullCreateMatchesTheCommandLineAndApplies() {
        QFETCH(QString, original);
        QFETCH(QString, modified);
        QFETCH(bool, compact);
        QFETCH(QString, format);
        choose(original, modified);
        if (compact) {
            guitest::clickCompactBox(*shell);
        }
        // In the plain rows nothing was clicked, so this also shows that a new window starts with
        // the box unchecked.
        QCOMPARE(shell->controller->compactPatch->isChecked(), compact);
        // A folder of its own lets the check of its entries show that the run leaves nothing
        // beside the patch. It also differs from the inputs' folder, so the remembered folder
        // cannot be mistaken for theirs.
        QVERIFY(QDir(dir->path()).mkdir("patches"));
        // Taken once the window exists, so that files the application itself keeps open are in
        // both lists and only the run's own would differ.
        const QStringList files = guitest::openFiles();
        shell->controller->hadError = true; // cleared right before the run
        guitest::ProgressShowings progress(shell->window->progressWindow());
        platform::FilePanel::setNextFileName(path("patches/update")); // typed without .vrn
        clickCreate();
        QVERIFY(guitest::waitForWorkflow(*shell));

        std::optional<platform::FilePanel::Offer> offer = platform::FilePanel::lastOffer();
        QVERIFY(offer && offer->save);
        QCOMPARE(offer->file, QString("Patch File.vrn"));
        QCOMPARE(offer->requiredFileType, QString("vrn"));
        // No patch has been saved yet, so no folder is proposed. After this run the same panel
        // offers the patches folder.
        QVERIFY(offer->directory.isNull());
        QVERIFY(platform::Alert::shown().isEmpty());
        QVERIFY(!shell->controller->hadError);
        QVERIFY(!shell->window->progressWindow()->isVisible());
        QCOMPARE(progress.texts, QStringList{"Creating Patch..."});
        // The engine's record of the run outlives the run, so its three file pointers must be back
        // to null as well as the files being closed.
        QVERIFY(!::app->engineRun().fromfp && !::app->engineRun().tofp &&
                !::app->engineRun().patchfp);
        QCOMPARE(guitest::openFiles(), files);
        // The engine holds the bare file name, with the extension already added to the typed
        // "update".
        QCOMPARE(QByteArray(::app->engineRun().patchname), QByteArray("update.vrn"));

        const QByteArray patch = guitest::readAll(path("patches/update.vrn"));
        QVERIFY(!patch.isEmpty());
        QCOMPARE(guitest::isCompactPatch(patch), compact);
        QCOMPARE(patch, patchFromTheCommandLine(original, modified, compact));
        QCOMPARE(guitest::entries(path("patches")), QStringList{"update.vrn"});
        // The mask drops the file type bits and keeps the permissions: a regular file with st_mode
        // 0100644 gives 0644.
        struct stat st {};
        QCOMPARE(stat(QFile::encodeName(path("patches/update.vrn")).constData(), &st), 0);
        QCOMPARE(st.st_mode & 0777, varn::new_file_mode());

        // The apply tab takes it back: it names its format, proposes the modified file's name,
        // and rebuilds it.
        shell->controller->tabs->setCurrentIndex(0);
        shell->controller->origFileView->setFilePath(path(original));
        shell->controller->patchFileView->setFilePath(path("patches/update.vrn"));
        QVERIFY2(shell->controller->patchExpectation->text().startsWith(format),
                 qPrintable(shell->controller->patchExpectation->text()));
        // The rebuilt file goes into the top folder, not into patches, so that the folders of the
        // two save panels can be told apart below.
        platform::FilePanel::setNextFileName(path("rebuilt.bin"));
        shell->window->findChild<QPushButton *>("applyButton")->click();
        QVERIFY(guitest::waitForWorkflow(*shell));
        QVERIFY(platform::Alert::shown().isEmpty());
        QCOMPARE(platform::FilePanel::lastOffer()->file, modified);
        QCOMPARE(guitest::readAll(path("rebuilt.bin")), guitest::readAll(path(modified)));

        // The next create offers the folder, which is remembered when the window closes.
        shell->controller->tabs->setCurrentIndex(1);
        // A cancel is enough to see what the panel offers, and writes no second patch.
        platform::FilePanel::setNextCancel();
        clickCreate();
        QCOMPARE(platform::FilePanel::lastOffer()->directory, path("patches"));
        QVERIFY(guitest::waitForWorkflow(*shell));
        QList<int> exits;
        // Records each exit status, so the list also shows that closing the window asks for
        // exactly one exit, with status 0.
        platform::Process::setExitHandler([&](int status) { exits << status; });
        shell->window->close();
        QCOMPARE(exits, QList<int>{0});
        QSettings stored(platform::Preferences::storeFile(), QSettings::IniFormat);
        // The two panels remember separately: psDir is where update.vrn was saved, fsDir where
        // rebuilt.bin was, and the later apply did not overwrite the first.
        QCOMPARE(stored.value("psDir").toString(), path("patches"));
        QCOMPARE(stored.value("fsDir").toString(), dir->path());
    }

    // Each row expects a single message, so the first failed check ends the run. With both boxes
    // empty only the original is asked for. The rows with an input that cannot be opened have no
    // output, because that is reported before a save panel is offered.
    void messagesInTheirOrder_data() {
        QTest::addColumn<QString>("original"); // empty: the box is empty
        QTest::addColumn<QString>("modified");
        QTest::addColumn<QString>("output"); // what the save panel answers; empty: no panel
        QTest::addColumn<QStringList>("messages");
        QTest::newRow("both boxes empty") << ""
                                          << ""
                                          << "" << QStringList{"Please select the original file."};
        QTest::newRow("modified box empty")
            << "old.bin"
            << ""
            << "" << QStringList{"Please select the modified file."};
        QTest::newRow("the same path twice")
            << "old.bin"
            << "old.bin"
            << ""
            << QStringList{"Please select two different files as the original file and the "
                           "modified file."};
        QTest::newRow("original cannot be opened")
            << "missing.bin"
            << "new.bin"
            << "" << QStringList{"Could not open original file."};
        QTest::newRow("modified cannot be opened")
            << "old.bin"
            << "missing.bin"
            << "" << QStringList{"Could not open modified file."};
        // init makes no folder "none", so both inputs open and the failure comes from the output
        // alone.
        QTest::newRow("output folder missing")
            << "old.bin"
            << "new.bin"
            << "none/p.vrn" << QStringList{"Could not open output patch file."};
        QTest::newRow("nothing in common")
            << "zeros.bin"
            << "ones.bin"
            << "p.vrn" << QStringList{"These files have nothing much in common.\n"};
    }
    void messagesInTheirOrder() {
        QFETCH(QString, original);
        QFETCH(QString, modified);
        QFETCH(QString, output);
        QFETCH(QStringList, messages);
        choose(original, modified);
        guitest::expectMessages(
            *shell, dir->path(), [this] { clickCreate(); }, messages,
            output.isEmpty() ? QString() : path(output), shell->controller->patchSaveDirectory);
    }

    // The two paths differ only as text, by the "./" in one of them, and the check for the same
    // file compares text. Reaching the save panel proves they passed; the missing alert alone
    // would also fit a click that did nothing.
    void twoPathsToTheSameFilePass() {
        choose("old.bin", "./old.bin");
        platform::FilePanel::setNextCancel();
        clickCreate();
        QVERIFY(guitest::waitForWorkflow(*shell));
        QVERIFY(platform::Alert::shown().isEmpty());
        QVERIFY(platform::FilePanel::lastOffer().has_value());
    }

    void anInputMayBeChosenAsThePatch() {
        // Typed without the extension, the name of an input becomes a new file beside it.
        const QByteArray expected = patchFromTheCommandLine("old.bin", "new.bin");
        choose("old.bin", "new.bin");
        // The extension is appended, not exchanged: "new.bin" becomes "new.bin.vrn" and the input
        // stays as it was.
        platform::FilePanel::setNextFileName(path("new.bin"));
        clickCreate();
        QVERIFY(guitest::waitForWorkflow(*shell));
        QCOMPARE(guitest::readAll(path("new.bin.vrn")), expected);
        QCOMPARE(guitest::readAll(path("new.bin")), guitest::readAll(VARN_TEST_DATA "/new.bin"));

        // Named with it, the patch replaces that input only after the run has read it whole.
        QVERIFY(QFile::rename(path("new.bin"), path("new.vrn")));
        // Has to be made before the click, since the window's run overwrites new.vrn, which is an
        // input here.
        const QByteArray replacing = patchFromTheCommandLine("old.bin", "new.vrn");
        choose("old.bin", "new.vrn");
        platform::FilePanel::setNextFileName(path("new.vrn"));
        clickCreate();
        QVERIFY(guitest::waitForWorkflow(*shell));
        QVERIFY(platform::Alert::shown().isEmpty());
        QCOMPARE(guitest::readAll(path("new.vrn")), replacing);
    }

    void manyCreatesInARowLeaveNoFileOpen_data() {
        QTest::addColumn<bool>("compact");
        QTest::newRow("plain") << false;
        QTest::newRow("compact") << true;
    }
    // One file left open by each run would add 40 entries to the list compared at the end. The
    // outputs p0.vrn to p39.vrn are all new files, so equal bytes also show that the output's name
    // does not enter the patch.
    void manyCreatesInARowLeaveNoFileOpen() {
        QFETCH(bool, compact);
        choose("old.bin", "new.bin");
        shell->controller->compactPatch->setChecked(compact);
        const QStringList files = guitest::openFiles();
        QByteArray first;
        for (int i = 0; i < 40; ++i) {
            const QString output = path(QString("p%1.vrn").arg(i));
            platform::FilePanel::setNextFileName(output);
            clickCreate();
            QVERIFY(guitest::waitForWorkflow(*shell));
            const QByteArray patch = guitest::readAll(output);
            QVERIFY(!patch.isEmpty());
            if (i == 0) {
                first = patch;
            }
            QCOMPARE(patch, first); // creating again gives the same bytes
        }
        QCOMPARE(guitest::isCompactPatch(first), compact);
        QVERIFY(platform::Alert::shown().isEmpty());
        QCOMPARE(guitest::openFiles(), files);
    }
};

QTEST_MAIN(CreateTest)
#include "create_test.moc"

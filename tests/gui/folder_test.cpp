// Folder patches through the real widgets: two folders on the create tab make one, and on
// the apply tab a folder original asks for a new folder or an update in place, with a
// confirmation that names the folder; the line under the boxes says what the patch does.
#include "folder_support.h"
#include "gui_support.h"

#include "Alert.h"
#include "AppController.h"
#include "EngineRun.h"
#include "FilePanel.h"
#include "MainWindow.h"
#include "ProgressWindow.h"

#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QSemaphore>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>

using namespace folder_test;

// Each test starts from two folders on disk, old and new, built from oldTree and newTree. Most
// then call makePatch, queue the answers for the coming alerts and panels, click apply and compare
// the folders with those trees again.
class FolderTest : public QObject {
    Q_OBJECT

    std::unique_ptr<guitest::Shell> shell;
    std::unique_ptr<QTemporaryDir> dir;
    // Starts with no permits, so an acquire blocks until the test releases one.
    QSemaphore engineMayStart; // what a test's start hook waits for
    QString path(const QString &name) const { return dir->filePath(name); }
    std::string spath(const QString &name) const { return path(name).toStdString(); }

    static tree oldTree() {
        return {{"lib", folder()},
                {"lib/app.so", file(noise(50000, 1), 0755)},
                {"notes.txt", file("old notes\n")},
                {"gone.txt", file("gone\n")}};
    }
    static tree newTree() {
        std::string app = noise(50000, 1);
        // Flips the lowest bit of one byte in the same noise that oldTree uses, so the file
        // differs in content but not in size or mode.
        app[100] ^= 1;
        return {{"lib", folder()},
                {"lib/app.so", file(app, 0755)},
                {"lib/link", link("app.so")},
                {"notes.txt", file("new notes\n")},
                {"added.txt", file("added\n")}};
    }

    // Creates tree.vrn on the create tab (index 1), then switches to the apply tab (index 0) and
    // fills its boxes. A test that calls this has only to queue its answers and click apply.
    void makePatch() {
        shell->controller->tabs->setCurrentIndex(1);
        shell->controller->cOrigFileView->setFilePath(path("old"));
        shell->controller->cModiFileView->setFilePath(path("new"));
        // Queued before the click, so that the answer is ready when the save panel asks for a
        // name.
        platform::FilePanel::setNextFileName(path("tree.vrn"));
        shell->window->findChild<QPushButton *>("createButton")->click();
        QVERIFY(guitest::waitForWorkflow(*shell));
        QVERIFY(platform::Alert::shown().isEmpty());
        QVERIFY(test_file_starts_as_folder_patch());
        shell->controller->tabs->setCurrentIndex(0);
        shell->controller->origFileView->setFilePath(path("old"));
        shell->controller->patchFileView->setFilePath(path("tree.vrn"));
    }
    bool test_file_starts_as_folder_patch() const {
        // The length of 8 counts the byte 0x89, the letters VRNF, CR, LF and 0x1A, and leaves out
        // the literal's closing null.
        return guitest::readAll(path("tree.vrn")).startsWith(QByteArray("\x89VRNF\r\n\x1a", 8));
    }
    void clickApply() { shell->window->findChild<QPushButton *>("applyButton")->click(); }

  private slots:
    void init() {
        guitest::resetPlatform();
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(QDir(dir->path()).mkdir("old") && QDir(dir->path()).mkdir("new"));
        build(spath("old"), oldTree());
        build(spath("new"), newTree());
        shell = std::make_unique<guitest::Shell>();
    }
    // A failed check in cancelDuringAFolderRun returns before the semaphore is released, so a run
    // may still be waiting here. It is dealt with before the folder it works on is removed.
    void cleanup() {
        guitest::endHeldRuns(engineMayStart, shell);
        dir.reset();
    }

    void twoFoldersMakeAPatchThatAppliesIntoANewFolder() {
        makePatch();
        auto *line = shell->window->findChild<QLabel *>("patchExpectation");
        QVERIFY(line);
        // Retried for a while, as the text may arrive some time after makePatch has filled the
        // boxes.
        QTRY_COMPARE(line->text(), QString("Folder patch: changes 2 files, adds 2, removes 1; "
                                           "every file it reads or writes is checked against "
                                           "its checksum."));
        platform::Alert::setNextAnswer(1); // a new folder
        platform::FilePanel::setNextFileName(path("patched"));
        clickApply();
        QVERIFY(guitest::waitForWorkflow(*shell));
        QCOMPARE(platform::Alert::shown(),
                 QStringList{"“old” is a folder. Write the patched folder as a new folder, or "
                             "update this one in place?"});
        // Compared as text, so that a mismatch prints both trees in readable form.
        QCOMPARE(QString::fromStdString(show(read_tree(spath("patched")))),
                 QString::fromStdString(show(newTree())));
        // Writing to a new folder must leave the original as it was.
        QCOMPARE(read_tree(spath("old")), oldTree());
        QVERIFY(!shell->window->progressWindow()->isVisible());
    }

    void inPlaceAsksFirstNamingTheFolder_data() {
        QTest::addColumn<int>("confirm"); // 1 update, 2 cancel
        QTest::newRow("confirmed") << 1;
        QTest::newRow("cancelled") << 2;
    }
    void inPlaceAsksFirstNamingTheFolder() {
        QFETCH(int, confirm);
        makePatch();
        // Answers are used in the order they are queued: this one goes to the question of new
        // folder or in place, the next to the confirmation.
        platform::Alert::setNextAnswer(2); // in place
        platform::Alert::setNextAnswer(confirm);
        clickApply();
        QVERIFY(guitest::waitForWorkflow(*shell));
        const QStringList shown = platform::Alert::shown();
        QCOMPARE(shown.size(), 2);
        QCOMPARE(shown[1], QString("Update the folder “old” in place? Every file the patch "
                                   "changes is replaced and every file it removes is deleted; "
                                   "files it does not mention are left alone."));
        // Confirming must give exactly the new tree, including the removal of gone.txt; cancelling
        // must change nothing.
        QCOMPARE(read_tree(spath("old")), confirm == 1 ? newTree() : oldTree());
        // The exact list shows that no temporary or backup folder is left beside the original, in
        // either case.
        QCOMPARE(guitest::entries(path(".")), (QStringList{"new", "old", "tree.vrn"}));
        if (confirm == 1) {
            // Once more: up to date, said so, and nothing changes.
            platform::Alert::clearShown();
            // Three answers this time: in place, confirm, and closing the final notice. The list
            // of alerts was cleared above, so that notice is at index 2.
            platform::Alert::setNextAnswer(2);
            platform::Alert::setNextAnswer(1);
            platform::Alert::setNextAnswer(1); // the alert that says so
            clickApply();
            QVERIFY(guitest::waitForWorkflow(*shell));
            QTRY_COMPARE(platform::Alert::shown().size(), 3);
            QCOMPARE(platform::Alert::shown()[2],
                     QString("The folder “old” is already up to date."));
            QCOMPARE(read_tree(spath("old")), newTree());
        }
    }

    // A changed old file is named in an alert, and nothing is written.
    void aDifferentOldFileIsNamed() {
        makePatch();
        // Done after the patch exists, so the file no longer matches what the patch was made from.
        guitest::touch(path("old/lib"), "app.so", "changed");
        // Read after the change, because the folder must keep the altered file and not go back to
        // oldTree.
        const tree before = read_tree(spath("old"));
        platform::Alert::setNextAnswer(2);
        platform::Alert::setNextAnswer(1);
        platform::Alert::setNextAnswer(1);
        clickApply();
        QVERIFY(guitest::waitForWorkflow(*shell));
        QTRY_VERIFY(platform::Alert::shown().size() >= 3);
        // Indexes 0 and 1 are the two questions, so the error is the third alert.
        QCOMPARE(platform::Alert::shown()[2],
                 QString("'lib/app.so' is different from the one used to create this patch\n"));
        QCOMPARE(read_tree(spath("old")), before);
        QVERIFY(shell->controller->hadError);
    }

    // A run cancelled from the progress window leaves the folder as it was and nothing beside
    // it, into a new folder and in place.
    void cancelDuringAFolderRun_data() {
        QTest::addColumn<int>("choice"); // 1 a new folder, 2 in place
        QTest::newRow("new folder") << 1;
        QTest::newRow("in place") << 2;
    }
    void cancelDuringAFolderRun() {
        QFETCH(int, choice);
        makePatch();
        // Holds the engine at its start so that the cancel is sure to arrive during the run. Set
        // only after makePatch, whose own run has nobody to release the semaphore. The hook must
        // block a thread other than this one, or the click below would never be reached.
        EngineRun::setStartHook([this] { engineMayStart.acquire(); });
        platform::Alert::setNextAnswer(choice);
        // A new folder needs a name from the save panel, while in place needs a second answer for
        // the confirmation.
        if (choice == 1) {
            platform::FilePanel::setNextFileName(path("patched"));
        } else {
            platform::Alert::setNextAnswer(1);
        }
        clickApply();
        QTRY_VERIFY(shell->controller->isRunning());
        QTest::mouseClick(shell->window->progressWindow()->cancelButton(), Qt::LeftButton);
        // Released only after the click, so the cancel has been asked for before the engine goes
        // on.
        engineMayStart.release();
        QVERIFY(guitest::waitForWorkflow(*shell));
        // The hook captures this test object and would block later runs, so it is removed.
        EngineRun::setStartHook(nullptr);
        QVERIFY(!shell->controller->hadError);
        // The choice happens to equal the number of questions: 1 for a new folder, 2 in place with
        // its confirmation. One alert more would be an error message.
        QCOMPARE(platform::Alert::shown().size(), choice); // the questions, no error
        QCOMPARE(read_tree(spath("old")), oldTree());
        // For a new folder this also shows that no part of “patched” remains.
        QCOMPARE(guitest::entries(path(".")), (QStringList{"new", "old", "tree.vrn"}));
    }

    // A file and a folder do not make a pair.
    void aFileAndAFolderAreRefused() {
        guitest::touch(dir->path(), "a.bin");
        shell->controller->tabs->setCurrentIndex(1);
        shell->controller->cOrigFileView->setFilePath(path("a.bin"));
        shell->controller->cModiFileView->setFilePath(path("new"));
        // No file name is queued for the save panel, because the refusal is expected before one is
        // needed.
        shell->window->findChild<QPushButton *>("createButton")->click();
        QTRY_COMPARE(platform::Alert::shown(),
                     QStringList{"Please select two files, or two folders, as the original and "
                                 "the modified."});
        QVERIFY(!QFileInfo::exists(path("new.vrn")));
    }
};

QTEST_MAIN(FolderTest)
#include "folder_test.moc"

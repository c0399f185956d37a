// The main window and its controller: start-up, remembered folders, drops on the window's
// boxes, files opened through the application, the menu by tab, picking, and closing.
#include "gui_support.h"

#include "Alert.h"
#include "AppController.h"
#include "FilePanel.h"
#include "MainWindow.h"
#include "Preferences.h"
#include "Process.h"
#include "core/run.h"

#include <QAccessible>
#include <QCheckBox>
#include <QDialog>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSettings>
#include <QTabBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>

namespace {

// The keys that hold folders. The compact choice is stored under a key of its own and is not among
// them.
const char *const all_keys[] = {"psDir", "fsDir", "oDir", "pDir", "coDir", "cmDir"};

// Searches by object name through all levels below the window, so a box is found on either tab,
// shown or not. The result is null when no box has the name.
LWFileDropBox *boxNamed(guitest::Shell &shell, const QString &name) {
    return shell.window->findChild<LWFileDropBox *>(name);
}

QCheckBox *compactBox(guitest::Shell &shell) {
    return shell.window->findChild<QCheckBox *>("compactPatch");
}

// What the store file holds, read back as another run of the program would.
QMap<QString, QString> storedKeys() {
    QSettings written(platform::Preferences::storeFile(), QSettings::IniFormat);
    QMap<QString, QString> keys;
    for (const QString &key : written.allKeys()) {
        keys[key] = written.value(key).toString();
    }
    return keys;
}

} // namespace

// Each test builds its own guitest::Shell, and tests that need stored values write them before
// doing so, because the controller takes them up at start. The temporary folder belongs to the
// whole object, so files made by one test or data row are still there in the next.
class ShellTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    // The statuses handed to the exit handler, in order. Comparing the whole list also shows that
    // closing was reported once and not twice.
    QList<int> exits;

  private slots:
    // Qt Test runs this before every test function and again before every data row, so no row sees
    // the exits of another.
    void init() {
        guitest::resetPlatform();
        exits.clear();
        // Records the status instead of ending the process, which lets a test go on after the
        // window closes. It is installed after the reset, so the reset cannot undo it.
        platform::Process::setExitHandler([this](int status) { exits.append(status); });
    }

    // Here and in the tables below, tab 0 is the apply tab and tab 1 the create tab; box is the
    // object name that boxNamed looks up.
    void startUpGivesEachBoxItsTexts_data() {
        QTest::addColumn<int>("tab");
        QTest::addColumn<QString>("box");
        QTest::addColumn<QString>("defaultText");
        QTest::addColumn<QString>("openMessage");
        QTest::newRow("apply original") << 0 << "origFileView"
                                        << "Drop Original File"
                                        << "Select Original File";
        QTest::newRow("apply patch") << 0 << "patchFileView"
                                     << "Drop Patch File"
                                     << "Select Patch File";
        QTest::newRow("create original") << 1 << "cOrigFileView"
                                         << "Drop Original File"
                                         << "Select Original File";
        QTest::newRow("create modified") << 1 << "cModiFileView"
                                         << "Drop Modified File"
                                         << "Select Modified File";
    }
    void startUpGivesEachBoxItsTexts() {
        QFETCH(int, tab);
        QFETCH(QString, box);
        QFETCH(QString, defaultText);
        QFETCH(QString, openMessage);
        guitest::Shell shell;
        QCOMPARE(::app, shell.controller);
        // The controller starts with a run of its own: no names left from anything before.
        const varn::run &run = ::app->engineRun();
        QVERIFY(!run.fromname && !run.toname && !run.patchname);
        QVERIFY(!shell.controller->hadError);
        // isNull is stricter than isEmpty: a folder that was never set must be a null string, not
        // merely an empty one.
        QVERIFY(shell.controller->patchSaveDirectory.isNull());
        QVERIFY(shell.controller->fileSaveDirectory.isNull());
        QCOMPARE(shell.controller->tabs->count(), 2);
        QCOMPARE(shell.controller->tabs->currentIndex(), 0);

        LWFileDropBox *view = boxNamed(shell, box);
        QVERIFY(view);
        // Three steps up from the box: its page, the stacked widget that QTabWidget keeps its
        // pages in, then the tab widget itself. A layout container put between box and page would
        // break this check and the next.
        QCOMPARE(view->parentWidget()->parentWidget()->parentWidget(),
                 shell.controller->tabs); // the box sits on its tab's page
        QCOMPARE(shell.controller->tabs->indexOf(view->parentWidget()), tab);
        QCOMPARE(view->defaultText(), defaultText);
        QCOMPARE(view->openMessage(), openMessage);
        QCOMPARE(view->accessibleName(), defaultText);
        QVERIFY(view->defaultDirectory().isNull());
        QVERIFY(view->filePath().isNull());
        QCOMPARE(view->delegate(), shell.controller);
    }

    // Each stored value ends in its own key, so two folders swapped on loading would show. The
    // test creates none of these folders, so they have to be restored without a check that they
    // exist.
    void rememberedFoldersAreRestored() {
        for (const char *key : all_keys) {
            platform::Preferences::setValue(key, QString("/remembered/") + key);
        }
        guitest::Shell shell;
        AppController &c = *shell.controller;
        QCOMPARE(c.patchSaveDirectory, QString("/remembered/psDir"));
        QCOMPARE(c.fileSaveDirectory, QString("/remembered/fsDir"));
        QCOMPARE(c.origFileView->defaultDirectory(), QString("/remembered/oDir"));
        QCOMPARE(c.patchFileView->defaultDirectory(), QString("/remembered/pDir"));
        QCOMPARE(c.cOrigFileView->defaultDirectory(), QString("/remembered/coDir"));
        QCOMPARE(c.cModiFileView->defaultDirectory(), QString("/remembered/cmDir"));
    }

    void compactChoiceIsRememberedAcrossRuns_data() {
        QTest::addColumn<QString>("stored");  // before the first run; empty: nothing stored
        QTest::addColumn<bool>("click");      // whether the box is clicked in the first run
        QTest::addColumn<bool>("checked");    // the box in the run after it
        QTest::addColumn<QString>("written"); // what the store holds then; empty: nothing
        // The default is not written out: an untouched box leaves no key, while a box unchecked by
        // hand leaves an explicit "false".
        QTest::newRow("never touched") << "" << false << false << "";
        QTest::newRow("checked") << "" << true << true << "true";
        QTest::newRow("left checked") << "true" << false << true << "true";
        QTest::newRow("unchecked") << "true" << true << false << "false";
        QTest::newRow("checked after being unchecked") << "false" << true << true << "true";
    }
    // Two shells in a row play two runs of the program. The first is destroyed at the end of its
    // block, so the store is what carries the choice to the second.
    void compactChoiceIsRememberedAcrossRuns() {
        QFETCH(QString, stored);
        QFETCH(bool, click);
        QFETCH(bool, checked);
        QFETCH(QString, written);
        if (!stored.isEmpty()) {
            platform::Preferences::setValue("compact", stored);
        }
        {
            guitest::Shell first;
            QCheckBox *box = compactBox(first);
            QVERIFY(box);
            // A missing key and a stored "false" both start unchecked.
            QCOMPARE(box->isChecked(), stored == "true");
            if (click) {
                guitest::clickCompactBox(first);
                // One click turns the starting state round, so the box is now checked exactly when
                // it was not stored as "true".
                QCOMPARE(box->isChecked(), stored != "true");
            }
            first.window->close();
        }
        // Checked after the first shell is gone, so its destruction must not have reported a
        // second exit either.
        QCOMPARE(exits, QList<int>{0});
        // Only the choice is written: no folder was learnt.
        QMap<QString, QString> expected;
        if (!written.isEmpty()) {
            expected["compact"] = written;
        }
        // The whole map is compared, so a stray key fails the test as surely as a wrong value.
        QCOMPARE(storedKeys(), expected);

        guitest::Shell second;
        QCOMPARE(compactBox(second)->isChecked(), checked);
        // The controller must hold the very widget that the window shows, not another box in the
        // same state.
        QCOMPARE(second.controller->compactPatch, compactBox(second));
    }

    void compactChoiceSitsOnTheCreateTabWithItsNote() {
        guitest::Shell shell;
        QCheckBox *box = compactBox(shell);
        QVERIFY(box);
        QCOMPARE(box->text(), QString("Compact patch"));
        QVERIFY(!box->isChecked());
        // The box shares a container with its note, and that container sits on the page, hence two
        // parents up here where a drop box needs one.
        QCOMPARE(shell.controller->tabs->indexOf(box->parentWidget()->parentWidget()), 1);
        auto *note = shell.window->findChild<QLabel *>("compactPatchNote");
        QVERIFY(note);
        QCOMPARE(note->parentWidget(), box->parentWidget());
        // Wording that the note has to keep; on a failure QVERIFY2 prints the piece that is
        // missing.
        for (const char *says : {"smaller", "checksums", "VarnPatch 0.2 or later"}) {
            QVERIFY2(note->text().contains(says), says);
        }
        QCOMPARE(box->accessibleDescription(), note->text());

        // The note stands under the box's text, and the line it is on is as tall as the
        // apply tab's, so that the boxes keep their size from tab to tab.
        shell.controller->tabs->setCurrentIndex(1);
        // Waits for the page to be shown, since the geometry read next means little before the
        // layout has run.
        QTRY_VERIFY(note->isVisible());
        // Both rectangles are relative to the same parent, as checked above, so they can be
        // compared directly.
        QVERIFY(note->geometry().top() >= box->geometry().bottom());
        QVERIFY(note->contentsMargins().left() > 0);
        shell.controller->tabs->setCurrentIndex(0);
        // Each size is read while its own tab is in front, because a hidden page may not have been
        // laid out yet.
        const QSize applyBox = shell.controller->origFileView->size();
        shell.controller->tabs->setCurrentIndex(1);
        QCOMPARE(shell.controller->cOrigFileView->size(), applyBox);

        // The keyboard reaches it between the boxes and the button, and Space toggles it.
        QList<QWidget *> reached;
        shell.controller->tabs->tabBar()->setFocus();
        // The focus is noted before each Tab, so the tab bar itself is the first entry. Only
        // membership is checked afterwards, not the order of the stops.
        for (int i = 0; i < 6; ++i) {
            reached << QApplication::focusWidget();
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        }
        QVERIFY(reached.contains(box));
        // Focus is set directly because the loop above may have ended on any control.
        box->setFocus();
        QTest::keyClick(box, Qt::Key_Space);
        QVERIFY(box->isChecked());
    }

    // With no folder learnt and no choice made, closing must not create keys with empty values.
    void firstCloseStoresNothingAndEndsWithZero() {
        guitest::Shell shell;
        shell.window->close();
        QCOMPARE(exits, QList<int>{0});
        QVERIFY(storedKeys().isEmpty());
    }

    // Mixes two folders stored earlier with two learnt in this run, one through a panel and one
    // set on the controller. All four must be in the store afterwards, and nothing else.
    void closingSavesWhatIsSetAndLeavesTheRest() {
        platform::Preferences::setValue("oDir", "/kept/from/before");
        platform::Preferences::setValue("cmDir", "/also/kept");
        guitest::Shell shell;
        // The create tab's original box learns a folder from its panel.
        QVERIFY(QDir(dir.path()).mkpath("originals"));
        // The file lies in a folder of its own, so that the folder learnt from it differs from the
        // temporary folder's root.
        const QString original = guitest::touch(dir.path(), "originals/a.bin");
        // The pick action chooses its box by the current tab. On the apply tab the file would go
        // to origFileView instead, and coDir would not be learnt.
        shell.controller->tabs->setCurrentIndex(1);
        // The panel's answer is set before the action is triggered, so no dialog waits for a user.
        platform::FilePanel::setNextFileName(original);
        shell.window->menuItem(AppController::PickOriginalFile)->trigger();
        // The answer may reach the box only after the event loop has run, so the check is retried.
        // Without the wait, the window could close before the folder is learnt.
        QTRY_COMPARE(shell.controller->cOrigFileView->filePath(), original);
        shell.controller->patchSaveDirectory = dir.filePath("patches");

        // Quitting from the menu closes the main window, which reports its closing.
        shell.window->findChild<QAction *>("quitAction")->trigger();
        QCOMPARE(exits, QList<int>{0});
        // fsDir and pDir are absent: neither was stored before nor set in this run.
        QMap<QString, QString> expected{{"oDir", "/kept/from/before"},
                                        {"cmDir", "/also/kept"},
                                        {"coDir", dir.filePath("originals")},
                                        {"psDir", dir.filePath("patches")}};
        QCOMPARE(storedKeys(), expected);
    }

    // A dialog that belongs to the main window can close without ending the program.
    void onlyTheMainWindowReportsItsClosing() {
        guitest::Shell shell;
        auto *other = new QDialog(shell.window);
        other->show();
        other->close();
        // Lets any event posted by the close arrive first; otherwise a late exit report would go
        // unseen.
        QCoreApplication::processEvents();
        QVERIFY(exits.isEmpty());
    }

    void dropsOnTheWindowsBoxes_data() {
        QTest::addColumn<QStringList>("dropped"); // "-" for unreadable data
        QTest::addColumn<QString>("taken");       // empty: the box keeps what it had
        QTest::addColumn<bool>("folder");         // only boxes that take folders take it
        QTest::newRow("one file") << QStringList{"b.bin"} << "b.bin" << false;
        // c.bin is dropped before b.bin, so a box that sorted the paths would take the wrong file.
        QTest::newRow("several files: the first")
            << QStringList{"c.bin", "b.bin"} << "c.bin" << false;
        QTest::newRow("a folder") << QStringList{"folder"} << "folder" << true;
        // A box that takes no folders keeps its old file here; it does not fall back to b.bin, the
        // second path.
        QTest::newRow("a folder first") << QStringList{"folder", "b.bin"} << "folder" << true;
        // No test creates missing.bin, so the path has the right form but leads nowhere.
        QTest::newRow("a missing path") << QStringList{"missing.bin"} << "" << false;
        QTest::newRow("unreadable data") << QStringList{"-"} << "" << false;
    }
    // Tries each row on every box of both tabs, each time from the same held file, so that a
    // refused drop can be told from an accepted one.
    void dropsOnTheWindowsBoxes() {
        QFETCH(QStringList, dropped);
        QFETCH(QString, taken);
        QFETCH(bool, folder);
        // a.bin is in no row's drop list, so finding it afterwards means that the box kept its
        // file.
        const QString held = guitest::touch(dir.path(), "a.bin");
        guitest::touch(dir.path(), "b.bin");
        guitest::touch(dir.path(), "c.bin");
        QDir(dir.path()).mkdir("folder");
        guitest::Shell shell;
        QStringList paths;
        for (const QString &name : dropped) {
            paths << dir.filePath(name);
        }
        for (int tab : {0, 1}) {
            // Brings the page to the front first, so that the drop lands on a visible box, as a
            // user's would.
            shell.controller->tabs->setCurrentIndex(tab);
            for (LWFileDropBox *box :
                 shell.controller->tabs->widget(tab)->findChildren<LWFileDropBox *>()) {
                box->setFilePath(held);
                // Read after setFilePath and before the drop, so that the comparison below covers
                // the drop alone.
                const QString before = box->defaultDirectory();
                // Made afresh for each drop and owned here until the end of the pass; dropOn gets
                // just a pointer to it.
                std::unique_ptr<QMimeData> data = dropped == QStringList{"-"}
                                                      ? guitest::unreadableDrag()
                                                      : guitest::fileDrag(paths);
                guitest::dropOn(box, data.get());
                // For the folder row, the patch box gives false and must still hold a.bin, while
                // the other boxes must hold the folder.
                const bool takes = !taken.isEmpty() && (!folder || box->acceptsFolders());
                QCOMPARE(box->filePath(), takes ? dir.filePath(taken) : held);
                // The patch box alone takes no folder.
                QCOMPARE(box->acceptsFolders(), box != shell.controller->patchFileView);
                QCOMPARE(box->defaultDirectory(), before); // a drop teaches no folder
            }
        }
        QVERIFY(platform::Alert::shown().isEmpty()); // never a message
    }

    // Calls the controller's drop handler directly with a box that has no place in the window.
    // Neither that box nor any of the window's own may take the file.
    void aBoxThatIsNotTheWindowsIsIgnored() {
        guitest::Shell shell;
        LWFileDropBox stranger;
        const QStringList files{guitest::touch(dir.path(), "a.bin")};
        shell.controller->dropBoxReceivedFiles(&stranger, &files);
        QVERIFY(stranger.filePath().isNull());
        for (LWFileDropBox *box : shell.window->findChildren<LWFileDropBox *>()) {
            QVERIFY(box->filePath().isNull());
        }
    }

    void openedFileBecomesThePatchOnTheApplyTab() {
        guitest::Shell shell;
        // Starts on the other tab, so that the switch back to the apply tab can be seen.
        shell.controller->tabs->setCurrentIndex(1);
        const QString path = dir.filePath("does-not-exist.vrn"); // taken unchecked
        QVERIFY(shell.controller->applicationOpenFile(nullptr, path));
        QCOMPARE(shell.controller->tabs->currentIndex(), 0);
        QCOMPARE(shell.controller->patchFileView->filePath(), path);
        QVERIFY(shell.controller->origFileView->filePath().isNull());
        // The opened path sets the file alone; the folder where the box's panel starts is not
        // learnt from it.
        QVERIFY(shell.controller->patchFileView->defaultDirectory().isNull());
    }

    void menuValidationByTab_data() {
        QTest::addColumn<int>("tab");
        QTest::addColumn<int>("action");
        QTest::addColumn<bool>("enabled");
        const std::pair<AppController::Action, const char *> actions[] = {
            {AppController::PickOriginalFile, "pick original"},
            {AppController::PickModifiedFile, "pick modified"},
            {AppController::PickPatchFile, "pick patch"},
            {AppController::CreatePatch, "create"},
            {AppController::ApplyPatch, "apply"}};
        for (int tab : {0, 1}) {
            for (const auto &[action, name] : actions) {
                // Picking the original is possible on both tabs. Otherwise the two sides must
                // agree: CreatePatch on tab 1 is true == true, so enabled; PickPatchFile on tab 1
                // is false == true, so disabled, and on tab 0 false == false, so enabled.
                bool enabled = action == AppController::PickOriginalFile ||
                               ((action == AppController::PickModifiedFile ||
                                 action == AppController::CreatePatch) == (tab == 1));
                // addRow formats the row's name, giving for instance "create tab, pick patch",
                // which is what a failure report shows.
                QTest::addRow("%s tab, %s", tab ? "create" : "apply", name)
                    << tab << int(action) << enabled;
            }
        }
    }
    void menuValidationByTab() {
        QFETCH(int, tab);
        QFETCH(int, action);
        QFETCH(bool, enabled);
        guitest::Shell shell;
        // Goes to the other tab and back. Setting the index that is already current sends no
        // change signal, so tab 0 would otherwise be tested only in its start-up state.
        shell.controller->tabs->setCurrentIndex(1 - tab);
        shell.controller->tabs->setCurrentIndex(tab);
        QAction *item = shell.window->menuItem(action);
        QVERIFY(item);
        QCOMPARE(shell.controller->validateMenuItem(item), enabled);
        QCOMPARE(item->isEnabled(), enabled); // the real menu item follows the tab
        // An action that is not one of the menu's picks or commands is left enabled.
        QAction other("other");
        QVERIFY(shell.controller->validateMenuItem(&other));
    }

    // The original appears once for each tab, because the same action fills a different box
    // depending on the tab; the other two picks are tried on the tab where they are enabled.
    void pickingChoosesTheBox_data() {
        QTest::addColumn<int>("tab");
        QTest::addColumn<int>("action");
        QTest::addColumn<QString>("box");
        QTest::addColumn<QString>("message");
        QTest::newRow("original on the apply tab")
            << 0 << int(AppController::PickOriginalFile) << "origFileView"
            << "Select Original File";
        QTest::newRow("original on the create tab")
            << 1 << int(AppController::PickOriginalFile) << "cOrigFileView"
            << "Select Original File";
        QTest::newRow("modified") << 1 << int(AppController::PickModifiedFile) << "cModiFileView"
                                  << "Select Modified File";
        QTest::newRow("patch") << 0 << int(AppController::PickPatchFile) << "patchFileView"
                               << "Select Patch File";
    }
    void pickingChoosesTheBox() {
        QFETCH(int, tab);
        QFETCH(int, action);
        QFETCH(QString, box);
        QFETCH(QString, message);
        guitest::Shell shell;
        shell.controller->tabs->setCurrentIndex(tab);
        const QString chosen = guitest::touch(dir.path(), "chosen.bin");
        platform::FilePanel::setNextFileName(chosen);
        shell.window->menuItem(action)->trigger();
        // The message is read as soon as the trigger returns, while the chosen path is waited for.
        QCOMPARE(platform::FilePanel::lastOffer()->message, message);
        QTRY_COMPARE(boxNamed(shell, box)->filePath(), chosen);
        // A wrong box filled in addition to the right one would pass the check above, so the
        // others are looked at too.
        for (LWFileDropBox *other : shell.window->findChildren<LWFileDropBox *>()) {
            if (other->objectName() != box) {
                QVERIFY(other->filePath().isNull());
            }
        }
    }

    void freeNamesDiscardsAllThreeAndCanRunTwice() {
        guitest::Shell shell;
        // Three different names, so that each pointer has something to discard.
        varn::set_name(::app->engineRun().fromname, "a");
        varn::set_name(::app->engineRun().toname, "b");
        varn::set_name(::app->engineRun().patchname, "c");
        shell.controller->freeNames();
        // A reference, not a copy: the checks after the second call see the run as it is then.
        const varn::run &run = ::app->engineRun();
        QVERIFY(!run.fromname && !run.toname && !run.patchname);
        // The names are already null here, so this covers the call with nothing left to free.
        shell.controller->freeNames();
        QVERIFY(!run.fromname && !run.toname && !run.patchname);
    }

    // Stays on the apply tab, where the shell starts, so the create tab's button is checked for
    // its name but not for a place in the Tab order.
    void everyControlHasANameAndAKeyboardPath() {
        guitest::Shell shell;
        QTabWidget *tabs = shell.controller->tabs;
        QCOMPARE(tabs->tabText(0), QString("Apply Patch"));
        QCOMPARE(tabs->tabText(1), QString("Create Patch"));
        auto *apply = shell.window->findChild<QPushButton *>("applyButton");
        auto *create = shell.window->findChild<QPushButton *>("createButton");
        // Asks the accessibility interface, as a screen reader does. A button without an
        // accessible name of its own answers with its text, so either source satisfies this.
        QCOMPARE(QAccessible::queryAccessibleInterface(apply)->text(QAccessible::Name),
                 QString("Apply Patch"));
        QCOMPARE(QAccessible::queryAccessibleInterface(create)->text(QAccessible::Name),
                 QString("Create Patch"));
        QCOMPARE(QAccessible::queryAccessibleInterface(shell.controller->patchFileView)
                     ->text(QAccessible::Name),
                 QString("Drop Patch File"));

        // Tab moves through the tab bar, both boxes and the button.
        QList<QWidget *> reached;
        tabs->tabBar()->setFocus();
        // Six stops leave room for the tab bar, both boxes and the button. As the focus is noted
        // before the key is sent, the tab bar counts as the first.
        for (int i = 0; i < 6; ++i) {
            reached << QApplication::focusWidget();
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        }
        QVERIFY(reached.contains(tabs->tabBar()));
        QVERIFY(reached.contains(shell.controller->origFileView));
        QVERIFY(reached.contains(shell.controller->patchFileView));
        QVERIFY(reached.contains(apply));

        // The caption's mnemonic focuses its box; Enter there opens the box's panel.
        QTest::keyClick(shell.window, Qt::Key_P, Qt::AltModifier);
        QCOMPARE(QApplication::focusWidget(), shell.controller->patchFileView);
        // Cancelling is arranged before Return is pressed, so the panel closes without a file; the
        // message it offered is still kept for the check.
        platform::FilePanel::setNextCancel();
        QTest::keyClick(shell.controller->patchFileView, Qt::Key_Return);
        QCOMPARE(platform::FilePanel::lastOffer()->message, QString("Select Patch File"));
    }
};

QTEST_MAIN(ShellTest)
#include "app_shell_test.moc"

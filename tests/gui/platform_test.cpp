// The window-system layer over real Qt widgets: sheets and their completions, the panels
// and alerts with and without their hooks, file queries, preferences, reveal, redraw.
#include "gui_support.h"

#include "Alert.h"
#include "FilePanel.h"
#include "Files.h"
#include "Preferences.h"
#include "Redraw.h"
#include "Reveal.h"
#include "Sheet.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDesktopServices>
#include <QDialog>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

namespace {

// Answers the next question box that shows up modal (the save dialog's "replace?").
void answerNextQuestion(QMessageBox::StandardButton answer, bool *asked) {
    // Must be called before the key press that raises the question: a modal box can hold that call
    // in its own event loop, where this timer still fires. `asked` has to outlive the timer, which
    // goes on polling every 10 ms until a message box appears.
    auto *poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, poll, [poll, answer, asked] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box) {
            return;
        }
        *asked = true;
        // Stopped before the click so that events handled during the click cannot fire it again.
        // Deletion is deferred because this code runs inside the timer's own signal.
        poll->stop();
        poll->deleteLater();
        box->button(answer)->click();
    });
    poll->start(10);
}

// Returns the first file dialog among the window's sheets, or null when there is none, as when a
// hook answers instead of a real panel.
QFileDialog *showingPanel(QWidget *window) {
    for (QDialog *dialog : platform::Sheet::showing(window)) {
        if (auto *panel = qobject_cast<QFileDialog *>(dialog)) {
            return panel;
        }
    }
    return nullptr;
}

// A file manager on the session bus that records what it was asked to show, or refuses.
class FakeFileManager : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

  public:
    // When set, ShowItems replies with an error and records nothing, which makes the caller take
    // its fallback.
    bool refuse = false;
    QStringList shown;

  public slots:
    // The slot's name and argument types form the D-Bus method that callers look up, so changing
    // either makes the call fail to find it.
    void ShowItems(const QStringList &uris, const QString &) {
        if (refuse) {
            sendErrorReply(QDBusError::Failed, "no window can be opened");
            return;
        }
        shown += uris;
    }
};

// Stands in for the desktop's URL opening: QDesktopServices calls the slot by its name, "open",
// which must therefore stay a slot taking one QUrl.
class FolderOpener : public QObject {
    Q_OBJECT
  public:
    QList<QUrl> opened;
  public slots:
    void open(const QUrl &url) { opened.append(url); }
};

} // namespace

// Qt Test runs each private slot as a test, with init and cleanup around every run and every data
// row. A slot ending in _data supplies the rows for the test of the same name.
class PlatformTest : public QObject {
    Q_OBJECT

  private:
    // The parent for the sheets. Deleting it also deletes dialogs parented to it, so a test that
    // stops early leaves no sheet for the next one.
    std::unique_ptr<QMainWindow> window;

  private slots:
    // Hooks are reset before the window exists, so nothing queued by an earlier test can answer
    // for this one. If the window is not exposed, the failed check skips the test itself.
    void init() {
        guitest::resetPlatform();
        window = std::make_unique<QMainWindow>();
        window->resize(400, 300);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    }
    void cleanup() { window.reset(); }

    void sheetReportsOkOrCancelOnceAndIsWindowModal_data() {
        QTest::addColumn<bool>("accept");
        QTest::addColumn<int>("expected");
        QTest::newRow("accepted") << true << 1;
        QTest::newRow("rejected") << false << 0;
    }
    void sheetReportsOkOrCancelOnceAndIsWindowModal() {
        QFETCH(bool, accept);
        QFETCH(int, expected);
        auto *dialog = new QDialog;
        QList<int> codes;
        // The dialog is made without a parent, and the checks below expect begin to give it the
        // window as parent, which then owns it. The completion refers to a local list, so it must
        // not run after this function returns.
        platform::Sheet::begin(dialog, window.get(), [&](int code) { codes.append(code); });
        QVERIFY(codes.isEmpty()); // begin returns before any answer
        QVERIFY(dialog->isVisible());
        QCOMPARE(dialog->windowModality(), Qt::WindowModal);
        QCOMPARE(dialog->parentWidget(), window.get());
        QCOMPARE(platform::Sheet::showing(window.get()), QList<QDialog *>{dialog});
        accept ? dialog->accept() : dialog->reject();
        // Compared without waiting: the completion has to run inside accept or reject, not later
        // from the event loop.
        QCOMPARE(codes, QList<int>{expected});
        QVERIFY(platform::Sheet::showing(window.get()).isEmpty());
        // Finishing again (or ending it) does not call back a second time.
        platform::Sheet::end(dialog);
        // A completion still attached would add a 1 here, giving {1, 1} in the accepted row and
        // {0, 1} in the rejected one. The dialog is still used at this point, so the sheet layer
        // must not delete it as soon as it is answered.
        dialog->done(QDialog::Accepted);
        QCOMPARE(codes, QList<int>{expected});
    }

    void sheetEndedCancelsAndADialogBegunAgainHasItsOwnCompletion() {
        auto *dialog = new QDialog(window.get());
        QList<QString> calls;
        platform::Sheet::begin(dialog, window.get(),
                               [&](int code) { calls.append(QString("first %1").arg(code)); });
        // Ending a sheet from code reports 0, the same code as a rejection; it appears as "first
        // 0" below.
        platform::Sheet::end(dialog);
        QVERIFY(!dialog->isVisible());
        platform::Sheet::end(dialog); // not showing: nothing happens
        // If the first completion stayed attached, accepting now would also add "first 1", so the
        // exact list proves it was removed.
        platform::Sheet::begin(dialog, window.get(),
                               [&](int code) { calls.append(QString("second %1").arg(code)); });
        dialog->accept();
        QCOMPARE(calls, (QStringList{"first 0", "second 1"}));
    }

    // The type is added unless the name already ends in it. A different extension is kept, so
    // "Patch.txt" becomes "Patch.txt.vrn", and an empty type changes nothing.
    void requiredFileTypeIsAddedToANameWithoutIt_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("saved");
        QTest::newRow("no extension") << "/d/Patch"
                                      << "vrn"
                                      << "/d/Patch.vrn";
        QTest::newRow("the extension") << "/d/Patch.vrn"
                                       << "vrn"
                                       << "/d/Patch.vrn";
        QTest::newRow("another extension") << "/d/Patch.txt"
                                           << "vrn"
                                           << "/d/Patch.txt.vrn";
        // Guards against looking for the extension anywhere in the path: here ".vrn" occurs in the
        // folder, yet the file name still needs it.
        QTest::newRow("extension in a folder name") << "/d.vrn/Patch"
                                                    << "vrn"
                                                    << "/d.vrn/Patch.vrn";
        QTest::newRow("no required type") << "/d/new"
                                          << ""
                                          << "/d/new";
    }
    void requiredFileTypeIsAddedToANameWithoutIt() {
        QFETCH(QString, typed);
        QFETCH(QString, type);
        QFETCH(QString, saved);
        QCOMPARE(platform::FilePanel::withRequiredFileType(typed, type), saved);
    }

    void panelHookAnswersInOrderAfterBeginReturns() {
        QTemporaryDir dir;
        // Queues two answers, taken in order: the save panel gets the file name and the open panel
        // the cancel. The name has no extension, so that the result shows the type being added.
        platform::FilePanel::setNextFileName(dir.filePath("first"));
        platform::FilePanel::setNextCancel();
        QList<platform::PanelResult> results;
        auto record = [&](const platform::PanelResult &r) { results.append(r); };
        platform::FilePanel::beginSave(window.get(), "Save", "vrn", "/start", "Patch File.vrn",
                                       record);
        // The answer must come from the event loop, after begin has returned, as with a real
        // panel.
        QVERIFY(results.isEmpty());
        QVERIFY(platform::FilePanel::lastOffer().has_value());
        QCOMPARE(platform::FilePanel::lastOffer()->directory, QString("/start"));
        QCOMPARE(platform::FilePanel::lastOffer()->file, QString("Patch File.vrn"));
        QVERIFY(platform::FilePanel::lastOffer()->save);
        // Begun while the first answer is still due. lastOffer now describes this panel, so the
        // save panel's offer had to be checked before this line.
        platform::FilePanel::beginOpen(window.get(), "Pick", QString(), QString(), record);
        QCOMPARE(platform::FilePanel::lastOffer()->message, QString("Pick"));
        QVERIFY(platform::FilePanel::lastOffer()->directory.isNull());
        QTRY_COMPARE(results.size(), 2);
        QCOMPARE(results[0].returnCode, 1);
        // A hooked answer goes through the same rule as a typed one: "first" comes back as
        // "first.vrn". The directory reported is that of the chosen file, not the "/start" that
        // was offered.
        QCOMPARE(results[0].filename, dir.filePath("first.vrn"));
        QCOMPARE(results[0].directory, dir.path());
        QCOMPARE(results[1].returnCode, 0);
        QVERIFY(results[1].filename.isEmpty());
        // Both queued answers were used up, and neither call put up a real dialog.
        QCOMPARE(platform::FilePanel::pendingAnswers(), 0);
        QVERIFY(platform::Sheet::showing(window.get()).isEmpty());
    }

    void openPanelTakesOneExistingFileAndNoFolder() {
        QTemporaryDir dir;
        guitest::touch(dir.path(), "a.bin");
        QVERIFY(QDir(dir.path()).mkdir("sub"));
        QList<platform::PanelResult> results;
        // Opens a panel and returns the dialog on screen. It relies on the previous panel being
        // gone, since showingPanel returns the first one it finds.
        auto begin = [&] {
            platform::FilePanel::beginOpen(
                window.get(), "Select Original File", dir.path(), QString(),
                [&](const platform::PanelResult &r) { results.append(r); });
            return showingPanel(window.get());
        };

        QFileDialog *panel = begin();
        QVERIFY(panel);
        QCOMPARE(panel->windowTitle(), QString("Select Original File"));
        QCOMPARE(panel->fileMode(), QFileDialog::ExistingFile);
        // "fileNameEdit" is the object name inside Qt's own file dialog. A native dialog has no
        // such child, so these tests need the Qt one.
        auto *name = panel->findChild<QLineEdit *>("fileNameEdit");
        QVERIFY(name);
        name->setText("a.bin");
        QTest::keyClick(name, Qt::Key_Return);
        QTRY_COMPARE(results.size(), 1);
        QCOMPARE(results[0].returnCode, 1);
        QCOMPARE(results[0].filename, dir.filePath("a.bin"));
        QCOMPARE(results[0].directory, dir.path());

        panel = begin();
        name = panel->findChild<QLineEdit *>("fileNameEdit");
        name->setText("sub");
        QTest::keyClick(name, Qt::Key_Return);
        // Gives a wrongly reported choice the chance to arrive before the count is checked.
        QCoreApplication::processEvents();
        QVERIFY(panel->isVisible()); // a folder is entered, not chosen
        QCOMPARE(results.size(), 1);
        // Closes the panel while `results` still exists, since its completion writes to that local
        // list. The cancel is the second result.
        QTest::keyClick(panel, Qt::Key_Escape);
        QTRY_COMPARE(results.size(), 2);
    }

    void savePanelAddsTheTypeAndAsksBeforeReplacing() {
        QTemporaryDir dir;
        guitest::touch(dir.path(), "old.vrn");
        QList<platform::PanelResult> results;
        auto begin = [&] {
            platform::FilePanel::beginSave(
                window.get(), "Save Patch", "vrn", dir.path(), "Patch File.vrn",
                [&](const platform::PanelResult &r) { results.append(r); });
            return showingPanel(window.get());
        };

        QFileDialog *panel = begin();
        QVERIFY(panel);
        auto *name = panel->findChild<QLineEdit *>("fileNameEdit");
        QCOMPARE(name->text(), QString("Patch File.vrn"));
        name->setText("notes.txt");
        QTest::keyClick(name, Qt::Key_Return);
        QTRY_COMPARE(results.size(), 1);
        // The extension typed by the user is kept and the required one follows it.
        QCOMPARE(results[0].filename, dir.filePath("notes.txt.vrn"));

        // An existing file: the panel asks, and "No" keeps it open.
        panel = begin();
        name = panel->findChild<QLineEdit *>("fileNameEdit");
        bool asked = false;
        // Set up before Return is pressed, because the question may block that call until it is
        // answered.
        answerNextQuestion(QMessageBox::No, &asked);
        // Only "old.vrn" exists, not "old", so the question appears only if the type is added
        // before the panel looks for an existing file.
        name->setText("old");
        QTest::keyClick(name, Qt::Key_Return);
        QTRY_VERIFY(asked);
        QVERIFY(panel->isVisible());
        // Answering "No" must not call the completion; the one result is still that of
        // "notes.txt".
        QCOMPARE(results.size(), 1);

        // The flag is cleared so that it can show a second question. The name field still holds
        // "old", so pressing Return is enough.
        asked = false;
        answerNextQuestion(QMessageBox::Yes, &asked);
        QTest::keyClick(name, Qt::Key_Return);
        QTRY_COMPARE(results.size(), 2);
        QVERIFY(asked);
        QCOMPARE(results[1].returnCode, 1);
        QCOMPARE(results[1].filename, dir.filePath("old.vrn"));
    }

    void cancelledPanelReportsNoFile() {
        QList<platform::PanelResult> results;
        platform::FilePanel::beginOpen(window.get(), QString(), QDir::tempPath(), QString(),
                                       [&](const platform::PanelResult &r) { results.append(r); });
        QFileDialog *panel = showingPanel(window.get());
        QVERIFY(panel);
        QTest::keyClick(panel, Qt::Key_Escape);
        QTRY_COMPARE(results.size(), 1);
        QCOMPARE(results[0].returnCode, 0);
        QVERIFY(results[0].filename.isEmpty());
    }

    void alertIsOnePlainWarningWithOk() {
        QList<int> answers;
        // Holds markup, quotes and line breaks at both ends, so the checks show that tags are
        // displayed as typed and only the final line break is dropped.
        const QString message = "\n<b>\"x\" is not a valid VarnPatch file (6).</b>\n";
        platform::Alert::begin(window.get(), message, [&](int code) { answers.append(code); });
        QList<QDialog *> sheets = platform::Sheet::showing(window.get());
        QCOMPARE(sheets.size(), 1);
        auto *box = qobject_cast<QMessageBox *>(sheets.first());
        QVERIFY(box);
        QCOMPARE(box->icon(), QMessageBox::Warning);
        QCOMPARE(box->textFormat(), Qt::PlainText);
        QCOMPARE(box->text(), message.chopped(1)); // the leading line break stays
        QVERIFY(box->informativeText().isEmpty());
        QCOMPARE(box->buttons().size(), 1);
        QCOMPARE(box->buttons().first()->text(), QString("OK"));
        // The record keeps the message exactly as passed, with the final line break that the box
        // leaves out.
        QCOMPARE(platform::Alert::shown(), QStringList{message});
        QVERIFY(answers.isEmpty());
        box->buttons().first()->click();
        QCOMPARE(answers, QList<int>{1});
    }

    void alertHookAnswersWithoutShowingAndRecordsInOrder() {
        // One queued answer is used per alert, so two alerts need two answers.
        platform::Alert::setNextAnswer(1);
        platform::Alert::setNextAnswer(1);
        QList<int> answers;
        platform::Alert::begin(window.get(), "first", [&](int code) { answers.append(code); });
        platform::Alert::begin(window.get(), "second", [&](int code) { answers.append(code); });
        QVERIFY(platform::Sheet::showing(window.get()).isEmpty());
        // As with the panels, a hooked alert answers later from the event loop and not inside
        // begin.
        QVERIFY(answers.isEmpty());
        QTRY_COMPARE(answers, (QList<int>{1, 1}));
        QCOMPARE(platform::Alert::shown(), (QStringList{"first", "second"}));
    }

    void fileQueries_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("exists");
        QTest::addColumn<bool>("folder");
        QTest::newRow("file") << "file" << true << false;
        QTest::newRow("folder") << "folder" << true << true;
        QTest::newRow("missing") << "missing" << false << false;
        QTest::newRow("empty path") << "" << false << false;
    }
    void fileQueries() {
        QFETCH(QString, name);
        QFETCH(bool, exists);
        QFETCH(bool, folder);
        QTemporaryDir dir;
        guitest::touch(dir.path(), "file");
        QVERIFY(QDir(dir.path()).mkdir("folder"));
        bool isDirectory = false;
        // The empty row must pass an empty path: dir.filePath("") would name the temporary folder
        // itself, which exists.
        QString path = name.isEmpty() ? QString() : dir.filePath(name);
        QCOMPARE(platform::Files::fileExists(path, &isDirectory), exists);
        QCOMPARE(isDirectory, folder);
    }

    void iconsHaveSeveralSizesEvenForMissingFiles() {
        // The count runs for the whole process, so only the difference made by this one lookup is
        // compared.
        const int before = platform::Files::iconLookups();
        QIcon icon = platform::Files::iconForFile(QDir::temp().filePath("no-such-file.bin"));
        QVERIFY(!icon.isNull());
        QVERIFY(!icon.availableSizes().isEmpty());
        QCOMPARE(platform::Files::iconLookups(), before + 1);
    }

    void preferencesAreWrittenOnlyToTheTemporaryStore() {
        QVERIFY(!platform::Preferences::value("oDir").has_value());
        platform::Preferences::setValue("oDir", "/some/folder");
        // An empty string is a stored value, distinct from a key that was never set, which has no
        // value at all.
        platform::Preferences::setValue("psDir", "");
        // Writes the values out before the store's file is opened by path below.
        platform::Preferences::synchronize();
        // Kept before the store is replaced, so that the later check can show the new store uses
        // another file and holds none of the old keys.
        const QString file = platform::Preferences::storeFile();
        QSettings written(file, QSettings::IniFormat);
        QCOMPARE(written.value("oDir").toString(), QString("/some/folder"));
        QCOMPARE(platform::Preferences::value("psDir"), std::optional<QString>(QString("")));

        platform::Preferences::useTemporaryStore();
        QVERIFY(platform::Preferences::storeFile() != file);
        QVERIFY(!platform::Preferences::value("oDir").has_value());
    }

    void redrawPaintsAtOnce() {
        QWidget widget;
        widget.resize(50, 50);
        widget.show();
        QVERIFY(QTest::qWaitForWindowExposed(&widget));
        // Handles the paints left over from showing the widget, so that the counter starts after
        // them.
        QCoreApplication::processEvents();
        // Declared after the widget so that it is destroyed first; the widget is its parent and
        // would otherwise try to delete an object on the stack.
        guitest::PaintCounter paints(&widget);
        platform::Redraw::displayIfNeeded(&widget);
        QCOMPARE(paints.count(), 1); // before any event is processed
        widget.hide();
        // A hidden widget has nothing to paint, so the count stays at 1.
        platform::Redraw::displayIfNeeded(&widget);
        QCOMPARE(paints.count(), 1);
    }

    void revealAsksTheFileManagerOrOpensTheFolder() {
        // A named connection of its own, so that closing it at the end leaves the process's
        // default session connection alone.
        QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "fake");
        if (!bus.isConnected()) {
            QSKIP("no session bus: the test runs under dbus-run-session");
        }
        FakeFileManager manager;
        // The object is registered before the service name is claimed, so a caller that finds the
        // name also finds the object.
        QVERIFY(bus.registerObject("/org/freedesktop/FileManager1", &manager,
                                   QDBusConnection::ExportAllSlots));
        QVERIFY(bus.registerService("org.freedesktop.FileManager1"));
        FolderOpener opener;
        // Sends "file" URLs to the local opener instead of the desktop, so no real folder window
        // opens.
        QDesktopServices::setUrlHandler("file", &opener, "open");

        QTemporaryDir dir;
        const QString path = dir.filePath("shown file.bin");
        guitest::touch(dir.path(), "shown file.bin");
        platform::Reveal::selectFile(path);
        QTRY_COMPARE(manager.shown, QStringList{QUrl::fromLocalFile(path).toString()});
        // The folder fallback must stay unused when the file manager accepts the request.
        QVERIFY(opener.opened.isEmpty());

        manager.refuse = true;
        platform::Reveal::selectFile(path);
        // After a refusal, the folder holding the file is opened, not the file itself.
        QTRY_COMPARE(opener.opened, QList<QUrl>{QUrl::fromLocalFile(dir.path())});

        // The URL handler and the bus registration last beyond this function, while the objects
        // they refer to are local, so both are withdrawn before returning.
        QDesktopServices::unsetUrlHandler("file");
        bus.unregisterService("org.freedesktop.FileManager1");
        QDBusConnection::disconnectFromBus("fake");
    }
};

// Creates the application object that widgets need and runs the test slots. The include below
// brings in the generated meta-object code, needed because the Q_OBJECT classes are defined in a
// source file and not in a header.
QTEST_MAIN(PlatformTest)
#include "platform_test.moc"

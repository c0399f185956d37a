// The drop box's state and interaction: defaults, setters and their redraws, the path and
// its icon, the open panel, clicks and keys, the contextual menu, and real drag events.
#include "gui_support.h"

#include "DesktopWording.h"
#include "FilePanel.h"
#include "Files.h"
#include "LWFileDropBox.h"
#include "Reveal.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QContextMenuEvent>
#include <QDir>
#include <QDragEnterEvent>
#include <QFile>
#include <QMenu>
#include <QTemporaryDir>
#include <QTest>
#include <functional>
#include <optional>

using Change = std::function<void(LWFileDropBox &)>;
// A data table keeps its cells by meta-type, so the function type has to be declared before it can
// be a column and be fetched again.
Q_DECLARE_METATYPE(Change)

namespace {

// Stands in for the box's owner and only writes down what it is told. It sets no path, so a path
// that changes after a drop could only come from the box itself.
struct Delegate : LWFileDropBoxDelegate {
    struct Call {
        LWFileDropBox *box;
        // No value means the box passed a null pointer, its sign for a drag whose data could not
        // be read. That stays distinct from an empty list.
        std::optional<QStringList> files;
    };
    QList<Call> calls;
    void dropBoxReceivedFiles(LWFileDropBox *box, const QStringList *files) override {
        // Copies the list instead of keeping the pointer, so the record does not depend on how
        // long the box's list lives.
        calls.append({box, files ? std::optional<QStringList>(*files) : std::nullopt});
    }
};

} // namespace

// Exercises one shown 240 x 240 box, made anew for each test and data row. Panel answers are
// queued in platform::FilePanel before the click, key or menu item that opens the panel; lastOffer
// then tells what the panel was asked to show, and pendingAnswers how many answers are still
// unused.
class DropBoxTest : public QObject {
    Q_OBJECT

    std::unique_ptr<LWFileDropBox> box;
    // Unlike the box, this folder lives as long as the test object, so files made by one test or
    // row are still there in the next.
    QTemporaryDir dir;

    // Delivers the events already waiting, so that repaints caused by earlier steps are over
    // before a PaintCounter starts.
    void settle() {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }

  private slots:
    void init() {
        guitest::resetPlatform();
        box = std::make_unique<LWFileDropBox>();
        box->resize(240, 240);
        box->show();
        // A window not yet exposed gets no paint events, and the tests that wait for a redraw
        // would then fail.
        QVERIFY(QTest::qWaitForWindowExposed(box.get()));
        settle();
    }
    void cleanup() { box.reset(); }

    // Uses a box of its own, because the one from init has already been resized and shown.
    void defaults() {
        LWFileDropBox fresh;
        QCOMPARE(fresh.backgroundColor(), QColor(Qt::white));
        // Colours compare by their 16-bit channels. 0.5 is stored as 32768, while 128 of 255 would
        // be stored as 32896, so QColor(128, 128, 128) would not be equal here.
        QCOMPARE(fresh.forgroundColor(), QColor::fromRgbF(0.5f, 0.5f, 0.5f));
        QVERIFY(fresh.icon().isNull());
        QVERIFY(fresh.openMessage().isNull());
        QCOMPARE(fresh.defaultText(), QString("Drop files here."));
        QVERIFY(fresh.filePath().isNull());
        QVERIFY(fresh.defaultDirectory().isNull());
        QVERIFY(fresh.showArrow());
        QVERIFY(!fresh.depressed());
        QVERIFY(fresh.rounded());
        QVERIFY(!fresh.inFrame());
        QVERIFY(!fresh.delegate());
        QVERIFY(fresh.acceptDrops());
    }

    // The rows that expect a redraw set a value other than the default, so a setter may skip equal
    // values and still pass. The open message and the default directory show up only in the panel,
    // so they must not cause a redraw.
    void settersRedrawOrNot_data() {
        QTest::addColumn<Change>("change");
        QTest::addColumn<bool>("redraws");
        QTest::newRow("background colour")
            << Change([](LWFileDropBox &b) { b.setBackgroundColor(Qt::yellow); }) << true;
        QTest::newRow("foreground colour")
            << Change([](LWFileDropBox &b) { b.setForgroundColor(Qt::blue); }) << true;
        QTest::newRow("icon") << Change([](LWFileDropBox &b) {
            QPixmap p(16, 16);
            p.fill(Qt::red);
            b.setIcon(QIcon(p));
        }) << true;
        QTest::newRow("default text")
            << Change([](LWFileDropBox &b) { b.setDefaultText("Drop Patch File"); }) << true;
        QTest::newRow("arrow") << Change([](LWFileDropBox &b) { b.setShowsArrow(false); }) << true;
        QTest::newRow("depressed")
            << Change([](LWFileDropBox &b) { b.setDepressed(true); }) << true;
        QTest::newRow("rounded") << Change([](LWFileDropBox &b) { b.setRounded(false); }) << true;
        QTest::newRow("open message")
            << Change([](LWFileDropBox &b) { b.setOpenMessage("Select Patch File"); }) << false;
        QTest::newRow("default directory")
            << Change([](LWFileDropBox &b) { b.setDefaultDirectory("/some/folder"); }) << false;
        QTest::newRow("a new path")
            << Change([](LWFileDropBox &b) { b.setFilePath("/a/b"); }) << true;
        QTest::newRow("no path on an empty box")
            << Change([](LWFileDropBox &b) { b.setFilePath(QString()); }) << false;
    }
    // A repaint comes later through the event loop, so its arrival is polled for. Its absence
    // cannot be polled, so that branch lets the loop run for 50 ms and then expects the count to
    // be still 0.
    void settersRedrawOrNot() {
        QFETCH(Change, change);
        QFETCH(bool, redraws);
        guitest::PaintCounter paints(box.get());
        change(*box);
        if (redraws) {
            QTRY_VERIFY(paints.count() > 0);
        } else {
            QTest::qWait(50);
            QCOMPARE(paints.count(), 0);
        }
    }

    void pathKeepsItsIconAndTheSamePathDoesNothing() {
        const QString path = guitest::touch(dir.path(), "held.bin");
        // The count is shared by the whole process and earlier boxes may have raised it, so only
        // the difference is checked.
        const int lookups = platform::Files::iconLookups();
        box->setFilePath(path);
        QCOMPARE(box->filePath(), path);
        QVERIFY(!box->icon().isNull());
        QCOMPARE(platform::Files::iconLookups(), lookups + 1);
        QCOMPARE(box->accessibleDescription(), path);
        // Uses up the repaint of the path just set; otherwise the counter below would see it and
        // blame the second, equal path.
        settle();

        guitest::PaintCounter paints(box.get());
        box->setFilePath(QString(path)); // an equal path in another string
        QTest::qWait(50);
        QCOMPARE(paints.count(), 0);
        QCOMPARE(platform::Files::iconLookups(), lookups + 1);

        // A null path clears the icon along with the path. The counter was still 0 a moment ago,
        // so the redraw awaited below comes from this clearing.
        box->setFilePath(QString());
        QVERIFY(box->filePath().isNull());
        QVERIFY(box->icon().isNull());
        QTRY_VERIFY(paints.count() > 0);
        // A path that does not exist is taken as it is, with a file icon.
        box->setFilePath(dir.filePath("gone.bin"));
        QCOMPARE(box->filePath(), dir.filePath("gone.bin"));
        QVERIFY(!box->icon().isNull());
    }

    // The menu has no parent, so whoever asks for it owns it, hence the unique_ptr. What an item
    // does is stored as a number in its data, which the box reads to validate it.
    void defaultMenuHasItsFourItems() {
        std::unique_ptr<QMenu> menu(LWFileDropBox::defaultMenu());
        std::unique_ptr<QMenu> again(LWFileDropBox::defaultMenu());
        QVERIFY(menu.get() != again.get()); // built anew for every request
        QVERIFY(!menu->parent());
        QCOMPARE(menu->title(), QString("Contextual Menu"));
        QStringList titles;
        QList<int> actions;
        for (QAction *item : menu->actions()) {
            titles << item->text();
            actions << item->data().toInt();
            QVERIFY(item->shortcut().isEmpty());
        }
        QCOMPARE(titles,
                 (QStringList{"Select...", "Choose Folder...", "Reveal in Finder", "Clear"}));
        QCOMPARE(actions, (QList<int>{LWFileDropBox::PickFile, LWFileDropBox::PickFolder,
                                      LWFileDropBox::RevealInFinder, LWFileDropBox::PickNoFile}));
    }

    void menuReadsAsThisDesktopSaysIt() {
        DesktopWording wording;
        // Items get their text when the menu is built, so the translator is needed only around
        // that call. Taking it out straight afterwards keeps the new wording from other tests.
        QCoreApplication::installTranslator(&wording);
        std::unique_ptr<QMenu> menu(LWFileDropBox::defaultMenu());
        QCoreApplication::removeTranslator(&wording);
        QStringList titles;
        for (QAction *item : menu->actions()) {
            titles << item->text();
        }
        QCOMPARE(titles,
                 (QStringList{"Select...", "Choose Folder...", "Show in File Manager", "Clear"}));
        // Other texts with the same words elsewhere are left alone.
        QVERIFY(wording.translate("Other", "Reveal in Finder").isNull());
    }

    // Two states times six actions give twelve rows, and two more cover a box that refuses
    // folders. Picking a file or folder is possible with or without a path; revealing and clearing
    // need one; an unknown number and an item without data stay disabled.
    void validateMenuItem_data() {
        QTest::addColumn<bool>("holding");
        QTest::addColumn<QVariant>("action");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<bool>("folders"); // the box takes folders
        const QList<std::pair<const char *, QVariant>> actions = {
            {"select", LWFileDropBox::PickFile},
            {"folder", LWFileDropBox::PickFolder},
            {"reveal", LWFileDropBox::RevealInFinder},
            {"clear", LWFileDropBox::PickNoFile},
            {"other", 42},
            {"none", QVariant()}};
        for (bool holding : {false, true}) {
            for (const auto &[name, action] : actions) {
                // The validity test comes first because an empty QVariant converts to 0, which
                // could equal one of the action numbers.
                bool enabled = action.isValid() && action.toInt() != 42 &&
                               (action.toInt() == LWFileDropBox::PickFile ||
                                action.toInt() == LWFileDropBox::PickFolder || holding);
                QTest::addRow("%s %s", holding ? "holding" : "empty", name)
                    << holding << action << enabled << true;
            }
        }
        // Refusing folders disables only the folder item; the row after it shows that choosing a
        // file stays possible.
        QTest::addRow("files only: folder")
            << false << QVariant(LWFileDropBox::PickFolder) << false << false;
        QTest::addRow("files only: select")
            << false << QVariant(LWFileDropBox::PickFile) << true << false;
    }
    void validateMenuItem() {
        QFETCH(bool, holding);
        QFETCH(QVariant, action);
        QFETCH(bool, enabled);
        QFETCH(bool, folders);
        box->setAcceptsFolders(folders);
        if (holding) {
            box->setFilePath(guitest::touch(dir.path(), "f"));
        }
        QAction item("item");
        item.setData(action);
        QCOMPARE(box->validateMenuItem(&item), enabled);
    }

    // Opens the box's real menu four times and triggers items in it, following the box from empty
    // to holding a file and back to empty.
    void contextMenuActsOnTheBox() {
        QStringList revealed;
        platform::Reveal::setHandler([&](const QString &path) { revealed << path; });
        // The event is handled before sendEvent returns and the menu does not block, so it can be
        // looked up at once. A null result means that no menu is visible.
        auto openMenu = [this]() -> QMenu * {
            QContextMenuEvent event(QContextMenuEvent::Keyboard, box->rect().center(),
                                    box->mapToGlobal(box->rect().center()));
            QCoreApplication::sendEvent(box.get(), &event);
            auto *menu = box->findChild<QMenu *>("dropBoxMenu");
            return menu && menu->isVisible() ? menu : nullptr;
        };
        auto item = [](QMenu *menu, int action) -> QAction * {
            for (QAction *a : menu->actions()) {
                if (a->data().toInt() == action) {
                    return a;
                }
            }
            return nullptr;
        };

        QMenu *menu = openMenu();
        QVERIFY(menu);
        QVERIFY(item(menu, LWFileDropBox::PickFile)->isEnabled());
        QVERIFY(!item(menu, LWFileDropBox::RevealInFinder)->isEnabled());
        QVERIFY(!item(menu, LWFileDropBox::PickNoFile)->isEnabled());
        menu->close();
        // The lookup goes by object name, so the old menu must be gone before the next one opens,
        // or openMenu could find the wrong one.
        QTRY_VERIFY(!box->findChild<QMenu *>("dropBoxMenu")); // deleted once closed

        const QString path = guitest::touch(dir.path(), "shown.bin");
        box->setFilePath(path);
        menu = openMenu();
        QVERIFY(item(menu, LWFileDropBox::RevealInFinder)->isEnabled());
        // Triggering an action from code leaves the menu open, unlike a click on it, so the test
        // closes the menu itself.
        item(menu, LWFileDropBox::RevealInFinder)->trigger();
        QCOMPARE(revealed, QStringList{path});
        QCOMPARE(box->filePath(), path);
        menu->close();
        QTRY_VERIFY(!box->findChild<QMenu *>("dropBoxMenu"));

        menu = openMenu();
        item(menu, LWFileDropBox::PickNoFile)->trigger();
        QVERIFY(box->filePath().isNull());
        menu->close();
        QTRY_VERIFY(!box->findChild<QMenu *>("dropBoxMenu"));

        menu = openMenu();
        // Queued before the trigger. The count of 0 afterwards shows that this item opened a panel
        // which used up the answer.
        platform::FilePanel::setNextCancel();
        item(menu, LWFileDropBox::PickFile)->trigger();
        QVERIFY(platform::FilePanel::lastOffer().has_value());
        QCOMPARE(platform::FilePanel::pendingAnswers(), 0);
        menu->close();
    }

    // First an empty box, whose panel starts in the default directory with no file, then one
    // holding a file, whose panel starts at that file.
    void panelStartsAtTheFileOrInTheDefaultDirectory() {
        Delegate delegate;
        box->setDelegate(&delegate);
        box->setOpenMessage("Select Original File");
        box->setDefaultDirectory("/start/here");
        const QString chosen = guitest::touch(dir.path(), "chosen.bin");

        platform::FilePanel::setNextFileName(chosen);
        QTest::mouseDClick(box.get(), Qt::LeftButton);
        std::optional<platform::FilePanel::Offer> offer = platform::FilePanel::lastOffer();
        QVERIFY(offer && !offer->save);
        QCOMPARE(offer->message, QString("Select Original File"));
        QCOMPARE(offer->directory, QString("/start/here"));
        QVERIFY(offer->file.isNull());
        // The path may be set only after the double click has returned, so it is waited for.
        QTRY_COMPARE(box->filePath(), chosen);
        // Choosing a file also moves the default directory to that file's folder, away from
        // "/start/here".
        QCOMPARE(box->defaultDirectory(), dir.path());
        // A file chosen in the panel goes straight into the box; the delegate hears nothing of it.
        QVERIFY(delegate.calls.isEmpty());

        // Holding a file: the panel opens at it; a cancel changes nothing.
        QVERIFY(QDir(dir.path()).mkdir("other"));
        // Makes the default directory differ from the held file's folder, so the next offer shows
        // which of the two wins: the file's.
        box->setDefaultDirectory(dir.filePath("other"));
        platform::FilePanel::setNextCancel();
        QTest::mouseDClick(box.get(), Qt::LeftButton);
        offer = platform::FilePanel::lastOffer();
        QCOMPARE(offer->directory, dir.path());
        QCOMPARE(offer->file, QString("chosen.bin"));
        QTRY_COMPARE(platform::FilePanel::pendingAnswers(), 0);
        // Once the answer is used, a little more time lets a wrong late change of path or
        // directory show itself before both are checked.
        QTest::qWait(20);
        QCOMPARE(box->filePath(), chosen);
        QCOMPARE(box->defaultDirectory(), dir.filePath("other"));
    }

    void onlyADoubleClickOpensThePanel_data() {
        QTest::addColumn<QString>("clicks");
        QTest::addColumn<int>("panels");
        QTest::newRow("single") << "single" << 0;
        QTest::newRow("double") << "double" << 1;
        QTest::newRow("triple") << "triple" << 1; // the second press opens it, the third not
        QTest::newRow("right double") << "right double" << 0;
    }
    void onlyADoubleClickOpensThePanel() {
        QFETCH(QString, clicks);
        QFETCH(int, panels);
        // Every panel that opens takes one answer.
        for (int i = 0; i < 3; ++i) {
            platform::FilePanel::setNextCancel();
        }
        if (clicks == "single") {
            QTest::mouseClick(box.get(), Qt::LeftButton);
        } else if (clicks == "double") {
            QTest::mouseDClick(box.get(), Qt::LeftButton);
        } else if (clicks == "triple") {
            // A triple click is sent as a double click followed by one more single click, so the
            // third press arrives as an ordinary one.
            QTest::mouseDClick(box.get(), Qt::LeftButton);
            QTest::mouseClick(box.get(), Qt::LeftButton);
        } else {
            QTest::mouseDClick(box.get(), Qt::RightButton);
        }
        QCOMPARE(3 - platform::FilePanel::pendingAnswers(), panels);
    }

    // Keypad Enter carries KeypadModifier, so the box cannot simply demand that no modifier is
    // set: it has to let this one pass and still refuse Ctrl.
    void keysOpenThePanel_data() {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<bool>("opens");
        QTest::newRow("Return") << int(Qt::Key_Return) << int(Qt::NoModifier) << true;
        QTest::newRow("Enter") << int(Qt::Key_Enter) << int(Qt::KeypadModifier) << true;
        QTest::newRow("Space") << int(Qt::Key_Space) << int(Qt::NoModifier) << true;
        QTest::newRow("Ctrl+Return") << int(Qt::Key_Return) << int(Qt::ControlModifier) << false;
        QTest::newRow("a letter") << int(Qt::Key_A) << int(Qt::NoModifier) << false;
    }
    void keysOpenThePanel() {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(bool, opens);
        QCOMPARE(box->focusPolicy(), Qt::StrongFocus);
        box->setFocus();
        // Queued for the rows that open nothing as well; there it stays unused, and the missing
        // offer is what counts.
        platform::FilePanel::setNextCancel();
        QTest::keyClick(box.get(), Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        QCOMPARE(platform::FilePanel::lastOffer().has_value(), opens);
    }

    // The names are deliberately unsorted, and a folder and a missing path are among the rows: the
    // box passes on what was dragged without sorting, filtering or looking at the disk.
    void dropsReachTheDelegateInTheDragsOrder_data() {
        QTest::addColumn<QStringList>("names"); // "-" stands for unreadable data
        QTest::addColumn<bool>("readable");
        QTest::newRow("several files") << QStringList{"c.bin", "a.bin", "b.bin"} << true;
        QTest::newRow("a folder") << QStringList{"folder"} << true;
        QTest::newRow("a missing path") << QStringList{"missing.bin"} << true;
        QTest::newRow("unreadable data") << QStringList{"-"} << false;
    }
    void dropsReachTheDelegateInTheDragsOrder() {
        QFETCH(QStringList, names);
        QFETCH(bool, readable);
        guitest::touch(dir.path(), "a.bin");
        guitest::touch(dir.path(), "b.bin");
        guitest::touch(dir.path(), "c.bin");
        // The result is left unchecked because the folder remains from the first row on, and
        // making it again in later rows fails.
        QDir(dir.path()).mkdir("folder");
        Delegate delegate;
        box->setDelegate(&delegate);
        // The box holds a file beforehand, so the last check can tell an untouched path from one
        // replaced by the drop.
        box->setFilePath(dir.filePath("a.bin"));

        QStringList paths;
        for (const QString &name : names) {
            paths << dir.filePath(name);
        }
        std::unique_ptr<QMimeData> data =
            readable ? guitest::fileDrag(paths) : guitest::unreadableDrag();
        // Also true for unreadable data: the drag is accepted on entering, and the failure to read
        // shows only at the drop, as a null list.
        QVERIFY(guitest::dragEnter(box.get(), data.get()));
        QVERIFY(box->inFrame());
        guitest::dropOn(box.get(), data.get());

        QCOMPARE(delegate.calls.size(), 1);
        QCOMPARE(delegate.calls[0].box, box.get());
        QCOMPARE(delegate.calls[0].files.has_value(), readable);
        if (readable) {
            QCOMPARE(*delegate.calls[0].files, paths);
        }
        QVERIFY(!box->inFrame());                         // no leave event follows a drop
        QCOMPARE(box->filePath(), dir.filePath("a.bin")); // only the delegate sets a path
    }

    // Walks through the drags a box may meet: one offering only a move, one proposing a move but
    // allowing a copy, one with text alone, and a drop while no delegate is set.
    void dragHighlightAndWhatIsAccepted() {
        std::unique_ptr<QMimeData> files = guitest::fileDrag({guitest::touch(dir.path(), "f.bin")});
        // A drag that proposes a move is taken as a copy; one that offers no copy at all is
        // not taken, so that its source never deletes the file.
        QDragEnterEvent moveOnly(QPoint(10, 10), Qt::MoveAction, files.get(), Qt::LeftButton,
                                 Qt::NoModifier);
        QCoreApplication::sendEvent(box.get(), &moveOnly);
        QVERIFY(!moveOnly.isAccepted());
        QVERIFY(!box->inFrame());
        QDragEnterEvent enter(QPoint(10, 10), Qt::MoveAction | Qt::CopyAction, files.get(),
                              Qt::LeftButton, Qt::ShiftModifier); // Shift proposes a move
        // Checks the starting point: the event does propose a move, so the copy seen afterwards is
        // the box's own doing.
        QCOMPARE(enter.dropAction(), Qt::MoveAction);
        QCoreApplication::sendEvent(box.get(), &enter);
        QVERIFY(enter.isAccepted());
        QCOMPARE(enter.dropAction(), Qt::CopyAction);
        QVERIFY(box->inFrame());
        guitest::dragLeave(box.get());
        QVERIFY(!box->inFrame());

        // Text without any file is refused on entering, so the highlight must not come on either.
        QMimeData text;
        text.setText("just words");
        QVERIFY(!guitest::dragEnter(box.get(), &text));
        QVERIFY(!box->inFrame());

        // Without a delegate a drop is still taken, and nothing else happens.
        guitest::dropOn(box.get(), files.get());
        QVERIFY(!box->inFrame());
        QVERIFY(box->filePath().isNull());
    }

    // A screen reader sees the box as a button named by its default text. The description is "No
    // file chosen" while the box is empty and the path once it holds one.
    void accessibleAsAButtonThatOpensThePanel() {
        box->setDefaultText("Drop Patch File");
        // The interface belongs to Qt's accessibility cache, so the test must not delete it.
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(box.get());
        QVERIFY(accessible);
        QCOMPARE(accessible->role(), QAccessible::Button);
        QCOMPARE(accessible->text(QAccessible::Name), QString("Drop Patch File"));
        QCOMPARE(accessible->text(QAccessible::Description), QString("No file chosen"));
        QAccessibleActionInterface *actions = accessible->actionInterface();
        QVERIFY(actions);
        QVERIFY(actions->actionNames().contains(QAccessibleActionInterface::pressAction()));
        platform::FilePanel::setNextCancel();
        actions->doAction(QAccessibleActionInterface::pressAction());
        QVERIFY(platform::FilePanel::lastOffer().has_value());
    }
};

// Supplies main with the application object that widgets need. The moc file is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(DropBoxTest)
#include "drop_box_test.moc"

// Applying a patch of either format from the window: the whole run against the command
// line's result, every message in its order, the save panel's proposal, the output's
// permissions, atomic outputs, the remembered folder, and the line that says what the patch
// expects, read without disturbing an apply under way.
#include "gui_support.h"

#include "Alert.h"
#include "AppController.h"
#include "FilePanel.h"
#include "MainWindow.h"
#include "PatchExpectation.h"
#include "Preferences.h"
#include "Process.h"
#include "ProgressWindow.h"
#include "compact/format.h"
#include "core/messages.h"
#include "core/run.h"

#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>

namespace {

// One match with 4-byte fields, offset 512 and length 1008: past the end of the 1000-byte
// original that the trailer records.
QByteArray damagedPatch() {
    // The explicit length 9 keeps the zero bytes, where a plain string literal would end at the
    // first one. Both fields are little-endian: 00 02 00 00 is 0x200 = 512 and F0 03 00 00 is
    // 0x3F0 = 1008, so the match would end at 1520.
    const QByteArray match("\x01\x00\x02\x00\x00\xF0\x03\x00\x00", 9);
    return guitest::makePatch(match, "old.bin", "new.bin", 1000);
}

// A copy of the compact patch `name` of `folder` with one byte changed: its checksum no
// longer matches.
void damageCopy(const QString &folder, const QString &name, const QString &damaged) {
    // The flip is an exclusive or with one bit, so the byte is certain to differ while the file
    // keeps its size. The file must not be empty, since the middle byte is indexed without a
    // check.
    QByteArray bytes = guitest::readAll(folder + '/' + name);
    bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x40);
    guitest::touch(folder, damaged, bytes);
}

// Both formats report a wrong original with this same text. The failed-run test compares it for
// the plain patch too, while the message table spells the plain wording out.
const QString oldDiffers = varn::msg_old_differs;

// The mask 07777 keeps the set-id and sticky bits, so a test can see whether they were dropped;
// 0777 would hide them. A failed stat gives 0, which differs from each mode expected here, so a
// missing output fails the comparison.
mode_t modeOf(const QString &path) {
    struct stat st {};
    return stat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

} // namespace

// Qt Test runs init() before and cleanup() after each data row, so each row has its own folder,
// window and controller and may overwrite or chmod its files freely. A test sets the boxes with
// choose(), scripts the panel's answer, clicks, and then waits for the workflow before it looks at
// results.
class ApplyTest : public QObject {
    Q_OBJECT

    std::unique_ptr<guitest::Shell> shell;
    // Declared after the shell, the folder would be destroyed before it if left to the members'
    // order; cleanup() resets the two explicitly to get the opposite order.
    std::unique_ptr<QTemporaryDir> dir;
    QString path(const QString &name) const { return dir->filePath(name); }

    // An empty name becomes a null path, which stands for an empty box. Passing it through path()
    // would name the temporary folder itself instead.
    void choose(const QString &original, const QString &patch) {
        shell->controller->origFileView->setFilePath(original.isEmpty() ? QString()
                                                                        : path(original));
        shell->controller->patchFileView->setFilePath(patch.isEmpty() ? QString() : path(patch));
    }
    // click() returns after the button's handlers have run, so early messages and the panel's
    // offer are already recorded then. The rest of an apply needs the event loop, which
    // waitForWorkflow() provides.
    void clickApply() { shell->window->findChild<QPushButton *>("applyButton")->click(); }

  private slots:
    // The order matters: compact.vrn is built from the copies of old.bin and new.bin, and the
    // damaged and cut patches are derived from compact.vrn.
    void init() {
        guitest::resetPlatform();
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(QFile::copy(VARN_TEST_DATA "/old.bin", path("old.bin")));
        QVERIFY(QFile::copy(VARN_TEST_DATA "/worked-example.vrn", path("worked.vrn")));
        // QFile::copy takes over the source's permissions, so the mode is set here to owner read
        // and write, whatever the test data has.
        QFile::setPermissions(path("old.bin"), QFile::ReadOwner | QFile::WriteOwner);
        // One byte less than the 1000 that the patches record, the smallest difference in size
        // that must be refused.
        guitest::touch(dir->path(), "short.bin", QByteArray(999, 'x'));
        guitest::touch(dir->path(), "tiny.vrn", "abcd");
        guitest::touch(dir->path(), "damaged.vrn", damagedPatch());
        // A compact patch of the same pair, and originals it must refuse: one of another
        // size, and one of the same size with a byte changed, which only its checksum tells.
        QVERIFY(QFile::copy(VARN_TEST_DATA "/new.bin", path("new.bin")));
        QVERIFY(guitest::runCommandLine({"create", "--compact", path("old.bin"), path("new.bin"),
                                         "-o", path("compact.vrn"), "-q"}));
        QByteArray changed = guitest::readAll(path("old.bin"));
        // Flipping the lowest bit of byte 500 leaves the length at 1000, so a comparison of sizes
        // alone would accept this file.
        changed[500] = char(changed[500] ^ 1);
        guitest::touch(dir->path(), "changed.bin", changed);
        damageCopy(dir->path(), "compact.vrn", "damaged-compact.vrn");
        // Nine bytes are taken off the end and the rest is left intact, which gives the "cut
        // short" message rather than the one for a changed byte.
        guitest::touch(dir->path(), "cut-compact.vrn",
                       guitest::readAll(path("compact.vrn")).chopped(9));
        shell = std::make_unique<guitest::Shell>();
    }
    // The window and controller go first, while the folder that their boxes point into still
    // exists.
    void cleanup() {
        shell.reset();
        dir.reset();
    }

    void fullApplyMatchesTheCommandLine_data() {
        QTest::addColumn<QString>("patch");
        QTest::newRow("plain") << "worked.vrn";
        QTest::newRow("compact") << "compact.vrn";
    }
    // Runs one apply to its end and checks what the user sees, what the engine holds afterwards,
    // the bytes written, and the folder kept for next time. The output goes to a new folder, so
    // that its listing also shows any leftover temporary file.
    void fullApplyMatchesTheCommandLine() {
        QFETCH(QString, patch);
        choose("old.bin", patch);
        QVERIFY(QDir(dir->path()).mkdir("out"));
        // Taken before the run and compared after it: a stream left open by the apply would show
        // up as an extra entry.
        const QStringList files = guitest::openFiles();
        // Must exist before the click, since it records the progress window's texts as they are
        // shown; by the end of the run the window is hidden again.
        guitest::ProgressShowings progress(shell->window->progressWindow());
        shell->controller->hadError = true; // cleared right before the run
        // The panel's answer has to be set before the click that opens it.
        platform::FilePanel::setNextFileName(path("out/rebuilt.bin"));
        clickApply();
        QVERIFY(guitest::waitForWorkflow(*shell));

        // The panel proposed the recorded modified name in the remembered folder (none yet).
        std::optional<platform::FilePanel::Offer> offer = platform::FilePanel::lastOffer();
        QVERIFY(offer && offer->save);
        QCOMPARE(offer->file, QString("new.bin"));
        // Null, not merely empty: no folder has been remembered yet.
        QVERIFY(offer->directory.isNull());
        QVERIFY(offer->requiredFileType.isEmpty());
        QCOMPARE(progress.texts, QStringList{"Applying Patch..."});
        QVERIFY(!shell->window->progressWindow()->isVisible());
        QVERIFY(platform::Alert::shown().isEmpty());
        QVERIFY(!shell->controller->hadError);
        QCOMPARE(guitest::openFiles(), files);
        // The descriptor comparison shows that the files are closed; this shows that the engine's
        // pointers were cleared too, so a later run cannot mistake them for open streams.
        QVERIFY(!::app->engineRun().fromfp && !::app->engineRun().tofp &&
                !::app->engineRun().patchfp);

        const QByteArray rebuilt = guitest::readAll(path("out/rebuilt.bin"));
        QCOMPARE(rebuilt, guitest::readAll(VARN_TEST_DATA "/new.bin"));
        QProcess cli;
        // A separate process with the same inputs. The window's result is thus compared twice,
        // with the stored new.bin and with what the program itself writes.
        cli.start(VARNPATCH_BIN,
                  {"apply", path("old.bin"), path(patch), "-o", path("cli.bin"), "-q"});
        QVERIFY(cli.waitForFinished(10000));
        QCOMPARE(cli.exitCode(), 0);
        QCOMPARE(rebuilt, guitest::readAll(path("cli.bin")));
        // Just the chosen name may remain: a temporary file used while writing would appear here
        // as a second entry.
        QCOMPARE(guitest::entries(path("out")), QStringList{"rebuilt.bin"});

        // The engine's names: the original's, the patch's, and the output's last components.
        QCOMPARE(QByteArray(::app->engineRun().fromname), QByteArray("old.bin"));
        QCOMPARE(QByteArray(::app->engineRun().patchname), patch.toUtf8());
        QCOMPARE(QByteArray(::app->engineRun().toname), QByteArray("rebuilt.bin"));

        // The next apply offers the folder, which is remembered when the window closes.
        platform::FilePanel::setNextCancel();
        // This second apply is cancelled in the panel. It serves to read the folder offered, which
        // is the one the first output went to.
        clickApply();
        QCOMPARE(platform::FilePanel::lastOffer()->directory, path("out"));
        QVERIFY(guitest::waitForWorkflow(*shell));
        QList<int> exits;
        // The handler collects the exit status instead of letting the close end the test process.
        // One entry of 0 means that closing asked to exit once, with success.
        platform::Process::setExitHandler([&](int status) { exits << status; });
        shell->window->close();
        QCOMPARE(exits, QList<int>{0});
        // Read through a separate QSettings object after the close, so the value has to have
        // reached the store file and not just the controller's memory.
        QSettings stored(platform::Preferences::storeFile(), QSettings::IniFormat);
        QCOMPARE(stored.value("fsDir").toString(), path("out"));
    }

    // The rows fix where each check stands. An empty output column means that the apply stops
    // before the save panel; a name there means that the panel is answered first and the message
    // comes after it.
    void messagesInTheirOrder_data() {
        QTest::addColumn<QString>("original"); // empty: the box is empty
        QTest::addColumn<QString>("patch");
        QTest::addColumn<QString>("output"); // what the save panel answers; empty: no panel
        QTest::addColumn<QStringList>("messages");
        // Both boxes are at fault, yet one message is expected: the original is checked first and
        // the apply stops there.
        QTest::newRow("both boxes empty") << ""
                                          << ""
                                          << "" << QStringList{"Please select the original file."};
        QTest::newRow("patch box empty") << "old.bin"
                                         << ""
                                         << "" << QStringList{"Please select the patch file."};
        QTest::newRow("patch cannot be opened") << "old.bin"
                                                << "missing.vrn"
                                                << "" << QStringList{"Could not open patch file."};
        // Two messages for one failure: the engine's own, which names the file, then the window's
        // general one.
        QTest::newRow("not a patch")
            << "old.bin"
            << "tiny.vrn"
            << ""
            << QStringList{"\"tiny.vrn\" is not a valid VarnPatch file (1).\n",
                           "Invalid patch file."};
        QTest::newRow("original cannot be opened")
            << "missing.bin"
            << "worked.vrn"
            << "" << QStringList{"Could not open original file."};
        QTest::newRow("output folder missing")
            << "old.bin"
            << "worked.vrn"
            << "none/out.bin" << QStringList{"Could not open output file."};
        // The original opens without trouble, so the panel is answered before the size is
        // compared: 999 bytes against the recorded 1000.
        QTest::newRow("a different original")
            << "short.bin"
            << "worked.vrn"
            << "out.bin"
            << QStringList{"'Old' file is different from the one used to create this patch\n"};
        // The trailer is sound, so the patch passes the check made before the panel. The fault
        // appears when the run meets the match that ends at 1520 in a 1000-byte original.
        QTest::newRow("a damaged command stream")
            << "old.bin"
            << "damaged.vrn"
            << "out.bin" << QStringList{QString::asprintf(varn::msg_damaged, "damaged.vrn")};
        QTest::newRow("compact: an original of another size")
            << "short.bin"
            << "compact.vrn"
            << "out.bin" << QStringList{oldDiffers};
        QTest::newRow("compact: an original of the same size with a byte changed")
            << "changed.bin"
            << "compact.vrn"
            << "out.bin" << QStringList{oldDiffers};
        // Unlike the damaged plain patch, this one is refused before the save panel, because its
        // checksum covers the changed byte.
        QTest::newRow("compact: a changed byte")
            << "old.bin"
            << "damaged-compact.vrn"
            << ""
            << QStringList{QString::asprintf(varn::msg_compact_damaged, "damaged-compact.vrn"),
                           "Invalid patch file."};
        QTest::newRow("compact: cut short")
            << "old.bin"
            << "cut-compact.vrn"
            << ""
            << QStringList{QString::asprintf(varn::msg_compact_cut, "cut-compact.vrn"),
                           "Invalid patch file."};
        QTest::newRow("compact: the output folder missing")
            << "old.bin"
            << "compact.vrn"
            << "none/out.bin" << QStringList{"Could not open output file."};
    }
    void messagesInTheirOrder() {
        QFETCH(QString, original);
        QFETCH(QString, patch);
        QFETCH(QString, output);
        QFETCH(QStringList, messages);
        choose(original, patch);
        guitest::expectMessages(
            *shell, dir->path(), [this] { clickApply(); }, messages,
            output.isEmpty() ? QString() : path(output), shell->controller->fileSaveDirectory);
    }

    void failedRunLeavesAnExistingTargetAlone_data() {
        QTest::addColumn<QString>("original");
        QTest::addColumn<QString>("patch");
        QTest::newRow("plain") << "short.bin"
                               << "worked.vrn";
        QTest::newRow("compact, another size") << "short.bin"
                                               << "compact.vrn";
        QTest::newRow("compact, the same size") << "changed.bin"
                                                << "compact.vrn";
    }
    // The chosen output already exists. A refused original must leave its content as it was and
    // add no file beside it.
    void failedRunLeavesAnExistingTargetAlone() {
        QFETCH(QString, original);
        QFETCH(QString, patch);
        choose(original, patch);
        guitest::touch(dir->path(), "precious.bin", "keep me");
        // Listed after precious.bin is made, so the later comparison catches both a removed target
        // and a leftover temporary file.
        const QStringList before = guitest::entries(dir->path());
        platform::Alert::setNextAnswer(1);
        platform::FilePanel::setNextFileName(path("precious.bin"));
        clickApply();
        QVERIFY(guitest::waitForWorkflow(*shell));
        QCOMPARE(platform::Alert::shown(), QStringList{oldDiffers});
        QCOMPARE(guitest::readAll(path("precious.bin")), QByteArray("keep me"));
        QCOMPARE(guitest::entries(dir->path()), before);
    }

    void theOriginalItselfMayBeTheOutput_data() {
        QTest::addColumn<QString>("patch");
        QTest::newRow("plain") << "worked.vrn";
        QTest::newRow("compact") << "compact.vrn";
    }
    // Input and output are one path. Matches copy from the original until the end of the run, so
    // the file must not be overwritten while it is still being read. The expected bytes come from
    // the test data, as old.bin is replaced.
    void theOriginalItselfMayBeTheOutput() {
        QFETCH(QString, patch);
        choose("old.bin", patch);
        platform::FilePanel::setNextFileName(path("old.bin"));
        clickApply();
        QVERIFY(guitest::waitForWorkflow(*shell));
        QVERIFY(platform::Alert::shown().isEmpty());
        QCOMPARE(guitest::readAll(path("old.bin")), guitest::readAll(VARN_TEST_DATA "/new.bin"));
    }

    // The modes are octal but held as int, so a failing comparison prints them in decimal: 0755
    // shows as 493 and 0640 as 416.
    void outputGetsTheOriginalsPermissionBits_data() {
        QTest::addColumn<int>("original");
        QTest::addColumn<int>("output");
        QTest::newRow("a program") << 0755 << 0755;
        QTest::newRow("private") << 0600 << 0600;
        QTest::newRow("group readable") << 0640 << 0640;
        // 07755 & 0777 = 0755: the plain permission bits carry over and the three special ones do
        // not.
        QTest::newRow("set-id and sticky bits dropped") << 07755 << 0755;
    }
    void outputGetsTheOriginalsPermissionBits() {
        QFETCH(int, original);
        QFETCH(int, output);
        QCOMPARE(chmod(QFile::encodeName(path("old.bin")).constData(), mode_t(original)), 0);
        choose("old.bin", "worked.vrn");
        platform::FilePanel::setNextFileName(path("out.bin"));
        clickApply();
        QVERIFY(guitest::waitForWorkflow(*shell));
        QCOMPARE(int(modeOf(path("out.bin"))), output);
    }

    void recordedNameIsOnlyAName_data() {
        QTest::addColumn<QByteArray>("recorded");
        QTest::addColumn<QString>("proposed");
        QTest::newRow("plain") << QByteArray("new.bin") << "new.bin";
        QTest::newRow("a path") << QByteArray("../../etc/passwd") << "passwd";
        // The literal is split because a hex escape takes every hex digit that follows: "\x01b"
        // would be the single character 0x1B. The three control characters, 0x01, tab and 0x7F,
        // each become an underscore.
        QTest::newRow("control characters") << QByteArray("a\x01"
                                                          "b\tc\x7f")
                                            << "a_b_c_";
        // Nothing follows the last slash, so no name is left to propose and the panel's field
        // stays empty.
        QTest::newRow("a folder's name") << QByteArray("some/dir/") << "";
        // The last component is "..", which names a folder and not a file, so it is dropped as
        // well.
        QTest::newRow("dot dot") << QByteArray("x/..") << "";
        QTest::newRow("empty") << QByteArray("") << "";
    }
    // Checks the function directly, then the same name on its way through a patch's trailer to the
    // save panel.
    void recordedNameIsOnlyAName() {
        QFETCH(QByteArray, recorded);
        QFETCH(QString, proposed);
        QCOMPARE(plainFileName(recorded.constData()), proposed);
        // The recorded original size is 0 although old.bin has 1000 bytes. That does not matter
        // here: sizes are compared after the panel, and the panel is cancelled.
        guitest::touch(dir->path(), "named.vrn",
                       guitest::makePatch(QByteArray("\x02\x03xyz", 5), "o", recorded, 0));
        choose("old.bin", "named.vrn");
        platform::FilePanel::setNextCancel();
        const QStringList files = guitest::openFiles();
        clickApply();
        QVERIFY(guitest::waitForWorkflow(*shell));
        QCOMPARE(platform::FilePanel::lastOffer()->file, proposed);
        QCOMPARE(guitest::openFiles(), files); // the cancel closed both inputs
    }

    void patchExpectationLine_data() {
        const QString plain("Plain patch, made from “old.bin” (1,000 bytes); it carries no "
                            "checksum, so its result cannot be checked.");
        const QString compact("Compact patch, made from “old.bin” (1,000 bytes); the original "
                              "and the result are checked against its checksums.");
        // Added when the chosen original's size differs from the recorded one: 999 against 1000
        // for short.bin. Without an original, or with the right size, the line ends before it.
        const QString otherSize(" The chosen original has 999 bytes.");
        QTest::addColumn<QString>("original"); // empty: the box is empty
        QTest::addColumn<QString>("patch");
        QTest::addColumn<QString>("line");
        QTest::newRow("plain, no original") << ""
                                            << "worked.vrn" << plain;
        QTest::newRow("plain, an original of another size") << "short.bin"
                                                            << "worked.vrn" << plain + otherSize;
        QTest::newRow("plain, the original") << "old.bin"
                                             << "worked.vrn" << plain;
        // Without a recorded size there is nothing to compare old.bin with, so no sentence about
        // the chosen original follows.
        QTest::newRow("plain, no size recorded")
            << "old.bin"
            << "nolen.vrn"
            << "Plain patch, made from “old.bin” (its size is not recorded); it carries no "
               "checksum, so its result cannot be checked.";
        QTest::newRow("compact, no original") << ""
                                              << "compact.vrn" << compact;
        QTest::newRow("compact, an original of another size")
            << "short.bin"
            << "compact.vrn" << compact + otherSize;
        QTest::newRow("compact, the original") << "old.bin"
                                               << "compact.vrn" << compact;
        QTest::newRow("not a patch") << "old.bin"
                                     << "tiny.vrn"
                                     << "“tiny.vrn” is not a valid patch file.";
        QTest::newRow("a compact patch with a changed byte")
            << "old.bin"
            << "damaged-compact.vrn"
            << "“damaged-compact.vrn” is not a valid patch file.";
        QTest::newRow("no patch") << "old.bin"
                                  << ""
                                  << "";
    }
    void patchExpectationLine() {
        QFETCH(QString, original);
        QFETCH(QString, patch);
        QFETCH(QString, line);
        QVERIFY(QFile::copy(VARN_TEST_DATA "/trailer-without-length.vrn", path("nolen.vrn")));
        auto *label = shell->window->findChild<QLabel *>("patchExpectation");
        QVERIFY(label);
        // The line quotes a name taken from the patch. As plain text, any markup in that name is
        // shown literally and not interpreted.
        QCOMPARE(label->textFormat(), Qt::PlainText);
        QVERIFY(label->text().isEmpty());
        // A marker in the engine's state: if reading a patch for the line went through this run,
        // the name would be overwritten, and the check at the end would show it.
        varn::set_name(::app->engineRun().toname, "kept from the last run");

        // The line follows either box: from another patch's line to this one's.
        shell->controller->patchFileView->setFilePath(path("worked.vrn"));
        QVERIFY(!label->text().isEmpty());
        shell->controller->patchFileView->setFilePath(patch.isEmpty() ? QString() : path(patch));
        // Set after the patch, the reverse of choose(), so the sentence about the size can appear
        // only if a change of the original's box also refreshes the line.
        shell->controller->origFileView->setFilePath(original.isEmpty() ? QString()
                                                                        : path(original));
        // Compared without handling events in between: the line must be up to date as soon as
        // setFilePath() returns.
        QCOMPARE(label->text(), line);

        // Checking reports nothing and leaves the engine's state as the last run left it.
        QVERIFY(platform::Alert::shown().isEmpty());
        QCOMPARE(QByteArray(::app->engineRun().toname), QByteArray("kept from the last run"));
        QVERIFY(!::app->engineRun().patchfp && !::app->engineRun().patchname);
    }

    // Checks the values behind the label, read straight from the files. An invalid or missing
    // patch is reported through the valid flag alone, without an alert.
    void patchExpectationReadsWhatEachFormatRecords() {
        const PatchExpectation plain = readPatchExpectation(path("worked.vrn"));
        QVERIFY(plain.valid);
        QCOMPARE(plain.format, PatchExpectation::Plain);
        QCOMPARE(plain.originalName, QString("old.bin"));
        // Typed as std::uint64_t because QCOMPARE wants both sides to have the same type.
        QCOMPARE(plain.originalLength, std::uint64_t{1000});
        QVERIFY(plain.originalChecksum.isEmpty());
        QVERIFY(!plain.checksResult());

        // The compact patch's figures are those the command line's info shows.
        QByteArray info;
        QVERIFY(guitest::runCommandLine({"info", path("compact.vrn")}, &info));
        const PatchExpectation compact = readPatchExpectation(path("compact.vrn"));
        QVERIFY(compact.valid);
        QCOMPARE(compact.format, PatchExpectation::Compact);
        QCOMPARE(compact.originalName, QString("old.bin"));
        QCOMPARE(compact.originalLength, std::uint64_t{1000});
        QVERIFY(compact.checksResult());
        QCOMPARE(compact.originalChecksum.size(), qsizetype(varn::compact::sum_bytes));
        // The checksum is held as raw bytes and turned into hex for the search, two digits to a
        // byte. The space at the end makes the match stop where the printed checksum stops, so a
        // shortened value would not pass.
        QVERIFY2(info.contains("Original checksum:  " + compact.originalChecksum.toHex() + " "),
                 info.constData());

        const PatchExpectation damaged = readPatchExpectation(path("damaged-compact.vrn"));
        QVERIFY(!damaged.valid);
        QVERIFY(!readPatchExpectation(path("missing.vrn")).valid);
        QVERIFY(platform::Alert::shown().isEmpty());
    }

    // The line is read again whenever a box changes, even while an apply holds its checked
    // patch and waits for the save panel: the apply must still rebuild from its own patch.
    void readingAnotherPatchLeavesAnApplyUnderWayAlone_data() {
        QTest::addColumn<QString>("held");  // the patch the apply checked
        QTest::addColumn<QString>("other"); // the patch whose line is read meanwhile
        QTest::addColumn<QString>("line");  // how that line starts
        // Each format is held while each is read, four rows in all, because the two formats might
        // disturb the engine's state in different ways.
        for (const char *held : {"plain", "compact"}) {
            for (const char *other : {"plain", "compact"}) {
                const bool compact = QByteArray(other) == "compact";
                QTest::addRow("%s, then %s", held, other)
                    << (QByteArray(held) == "compact" ? "compact.vrn" : "worked.vrn")
                    << QString("other-%1.vrn").arg(other)
                    << QString("%1 patch, made from “random.bin”")
                           .arg(compact ? "Compact" : "Plain");
            }
        }
    }
    // Changes the patch box between the check of the patch and the answer of the save panel, then
    // lets the apply finish. Its result must come from the patch it opened, not from the one now
    // named in the box.
    void readingAnotherPatchLeavesAnApplyUnderWayAlone() {
        QFETCH(QString, held);
        QFETCH(QString, other);
        QFETCH(QString, line);
        // The other patches are made from a different pair of files, so their line names
        // random.bin and cannot be taken for that of the held patch.
        const QByteArray random = guitest::randomBytes(5000, 11);
        guitest::touch(dir->path(), "random.bin", random);
        guitest::touch(dir->path(), "edited.bin", guitest::editedCopy(random, 11));
        for (const char *format : {"compact", "plain"}) {
            QStringList args{"create",
                             path("random.bin"),
                             path("edited.bin"),
                             "-q",
                             "-o",
                             path(QString("other-%1.vrn").arg(format))};
            if (QByteArray(format) == "compact") {
                args << "--compact";
            }
            QVERIFY(guitest::runCommandLine(args));
        }

        choose("old.bin", held);
        platform::FilePanel::setNextFileName(path("out.bin"));
        clickApply(); // the patch is checked; the panel answers once events are handled
        // Shows that the apply really is under way with its patch open; otherwise the change below
        // would test nothing. No events may be handled before that change, or the panel would
        // answer first.
        QVERIFY(::app->engineRun().patchfp);
        shell->controller->patchFileView->setFilePath(path(other));
        QVERIFY2(shell->controller->patchExpectation->text().startsWith(line),
                 qPrintable(shell->controller->patchExpectation->text()));
        QVERIFY(guitest::waitForWorkflow(*shell));
        QCOMPARE(platform::Alert::shown(), QStringList());
        // The rebuilt file matches new.bin, the result of the held patch. Had the other patch been
        // used, the bytes would differ or an alert would have been shown.
        QCOMPARE(guitest::readAll(path("out.bin")), guitest::readAll(path("new.bin")));
        QCOMPARE(QByteArray(::app->engineRun().toname), QByteArray("out.bin"));
    }
};

QTEST_MAIN(ApplyTest)
#include "apply_test.moc"

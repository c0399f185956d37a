// Applying a patch from the window: the whole run against the command line's result, every
// message in its order, the save panel's proposal, the output's permissions, atomic
// outputs, the remembered folder, and the line that says what the patch expects.
#include "gui_support.h"

#include "Alert.h"
#include "AppController.h"
#include "FilePanel.h"
#include "MainWindow.h"
#include "PatchExpectation.h"
#include "Preferences.h"
#include "Process.h"
#include "ProgressWindow.h"
#include "core/messages.h"
#include "core/state.h"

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
    const QByteArray match("\x01\x00\x02\x00\x00\xF0\x03\x00\x00", 9);
    return guitest::makePatch(match, "old.bin", "new.bin", 1000);
}

mode_t modeOf(const QString &path) {
    struct stat st {};
    return stat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

} // namespace

class ApplyTest : public QObject {
    Q_OBJECT

    std::unique_ptr<guitest::Shell> shell;
    std::unique_ptr<QTemporaryDir> dir;
    QString path(const QString &name) const { return dir->filePath(name); }

    void choose(const QString &original, const QString &patch) {
        shell->controller->origFileView->setFilePath(original.isEmpty() ? QString()
                                                                        : path(original));
        shell->controller->patchFileView->setFilePath(patch.isEmpty() ? QString() : path(patch));
    }
    void clickApply() { shell->window->findChild<QPushButton *>("applyButton")->click(); }

  private slots:
    void init() {
        guitest::resetPlatform();
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(QFile::copy(VARN_TEST_DATA "/old.bin", path("old.bin")));
        QVERIFY(QFile::copy(VARN_TEST_DATA "/worked-example.vrn", path("worked.vrn")));
        QFile::setPermissions(path("old.bin"), QFile::ReadOwner | QFile::WriteOwner);
        guitest::touch(dir->path(), "short.bin", QByteArray(999, 'x'));
        guitest::touch(dir->path(), "tiny.vrn", "abcd");
        guitest::touch(dir->path(), "damaged.vrn", damagedPatch());
        shell = std::make_unique<guitest::Shell>();
    }
    void cleanup() {
        shell.reset();
        dir.reset();
    }

    void fullApplyMatchesTheCommandLine() {
        choose("old.bin", "worked.vrn");
        QVERIFY(QDir(dir->path()).mkdir("out"));
        const QStringList files = guitest::openFiles();
        guitest::ProgressShowings progress(shell->window->progressWindow());
        shell->controller->hadError = true; // cleared right before the run
        platform::FilePanel::setNextFileName(path("out/rebuilt.bin"));
        clickApply();
        QVERIFY(guitest::waitForWorkflow(*shell));

        // The panel proposed the recorded modified name in the remembered folder (none yet).
        std::optional<platform::FilePanel::Offer> offer = platform::FilePanel::lastOffer();
        QVERIFY(offer && offer->save);
        QCOMPARE(offer->file, QString("new.bin"));
        QVERIFY(offer->directory.isNull());
        QVERIFY(offer->requiredFileType.isEmpty());
        QCOMPARE(progress.texts, QStringList{"Applying Patch..."});
        QVERIFY(!shell->window->progressWindow()->isVisible());
        QVERIFY(platform::Alert::shown().isEmpty());
        QVERIFY(!shell->controller->hadError);
        QCOMPARE(guitest::openFiles(), files);
        QVERIFY(!varn::fromfp && !varn::tofp && !varn::patchfp);

        const QByteArray rebuilt = guitest::readAll(path("out/rebuilt.bin"));
        QCOMPARE(rebuilt, guitest::readAll(VARN_TEST_DATA "/new.bin"));
        QProcess cli;
        cli.start(VARNPATCH_BIN,
                  {"apply", path("old.bin"), path("worked.vrn"), "-o", path("cli.bin"), "-q"});
        QVERIFY(cli.waitForFinished(10000));
        QCOMPARE(cli.exitCode(), 0);
        QCOMPARE(rebuilt, guitest::readAll(path("cli.bin")));
        QCOMPARE(guitest::entries(path("out")), QStringList{"rebuilt.bin"});

        // The engine's names: the original's, the patch's, and the output's last components.
        QCOMPARE(QByteArray(varn::fromname), QByteArray("old.bin"));
        QCOMPARE(QByteArray(varn::patchname), QByteArray("worked.vrn"));
        QCOMPARE(QByteArray(varn::toname), QByteArray("rebuilt.bin"));

        // The next apply offers the folder, which is remembered when the window closes.
        platform::FilePanel::setNextCancel();
        clickApply();
        QCOMPARE(platform::FilePanel::lastOffer()->directory, path("out"));
        QVERIFY(guitest::waitForWorkflow(*shell));
        QList<int> exits;
        platform::Process::setExitHandler([&](int status) { exits << status; });
        shell->window->close();
        QCOMPARE(exits, QList<int>{0});
        QSettings stored(platform::Preferences::storeFile(), QSettings::IniFormat);
        QCOMPARE(stored.value("fsDir").toString(), path("out"));
    }

    void messagesInTheirOrder_data() {
        QTest::addColumn<QString>("original"); // empty: the box is empty
        QTest::addColumn<QString>("patch");
        QTest::addColumn<QString>("output"); // what the save panel answers; empty: no panel
        QTest::addColumn<QStringList>("messages");
        QTest::newRow("both boxes empty") << ""
                                          << ""
                                          << "" << QStringList{"Please select the original file."};
        QTest::newRow("patch box empty") << "old.bin"
                                         << ""
                                         << "" << QStringList{"Please select the patch file."};
        QTest::newRow("patch cannot be opened") << "old.bin"
                                                << "missing.vrn"
                                                << "" << QStringList{"Could not open patch file."};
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
        QTest::newRow("a different original")
            << "short.bin"
            << "worked.vrn"
            << "out.bin"
            << QStringList{"'Old' file is different from the one used to create this patch\n"};
        QTest::newRow("a damaged command stream")
            << "old.bin"
            << "damaged.vrn"
            << "out.bin" << QStringList{QString::asprintf(varn::msg_damaged, "damaged.vrn")};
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

    void failedRunLeavesAnExistingTargetAlone() {
        choose("short.bin", "worked.vrn");
        guitest::touch(dir->path(), "precious.bin", "keep me");
        platform::Alert::setNextAnswer(1);
        platform::FilePanel::setNextFileName(path("precious.bin"));
        clickApply();
        QVERIFY(guitest::waitForWorkflow(*shell));
        QCOMPARE(platform::Alert::shown().size(), 1);
        QCOMPARE(guitest::readAll(path("precious.bin")), QByteArray("keep me"));
    }

    void theOriginalItselfMayBeTheOutput() {
        choose("old.bin", "worked.vrn");
        platform::FilePanel::setNextFileName(path("old.bin"));
        clickApply();
        QVERIFY(guitest::waitForWorkflow(*shell));
        QVERIFY(platform::Alert::shown().isEmpty());
        QCOMPARE(guitest::readAll(path("old.bin")), guitest::readAll(VARN_TEST_DATA "/new.bin"));
    }

    void outputGetsTheOriginalsPermissionBits_data() {
        QTest::addColumn<int>("original");
        QTest::addColumn<int>("output");
        QTest::newRow("a program") << 0755 << 0755;
        QTest::newRow("private") << 0600 << 0600;
        QTest::newRow("group readable") << 0640 << 0640;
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
        QTest::newRow("control characters") << QByteArray("a\x01"
                                                          "b\tc\x7f")
                                            << "a_b_c_";
        QTest::newRow("a folder's name") << QByteArray("some/dir/") << "";
        QTest::newRow("dot dot") << QByteArray("x/..") << "";
        QTest::newRow("empty") << QByteArray("") << "";
    }
    void recordedNameIsOnlyAName() {
        QFETCH(QByteArray, recorded);
        QFETCH(QString, proposed);
        QCOMPARE(plainFileName(recorded.constData()), proposed);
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

    void patchExpectationLine() {
        auto *line = shell->window->findChild<QLabel *>("patchExpectation");
        QVERIFY(line);
        QCOMPARE(line->textFormat(), Qt::PlainText);
        QVERIFY(line->text().isEmpty());
        varn::set_name(varn::toname, "kept from the last run");

        const QString plain("Plain patch, made from “old.bin” (1,000 bytes); it carries no "
                            "checksum, so its result cannot be checked.");
        choose("", "worked.vrn");
        QCOMPARE(line->text(), plain);
        choose("short.bin", "worked.vrn");
        QCOMPARE(line->text(), plain + " The chosen original has 999 bytes.");
        choose("old.bin", "worked.vrn");
        QCOMPARE(line->text(), plain);
        choose("old.bin", "tiny.vrn");
        QCOMPARE(line->text(), QString("“tiny.vrn” is not a valid patch file."));
        QVERIFY(QFile::copy(VARN_TEST_DATA "/trailer-without-length.vrn", path("nolen.vrn")));
        choose("old.bin", "nolen.vrn");
        QVERIFY(line->text().contains("its size is not recorded"));
        choose("old.bin", "");
        QVERIFY(line->text().isEmpty());

        // Checking reports nothing and leaves the engine's state as the last run left it.
        QVERIFY(platform::Alert::shown().isEmpty());
        QCOMPARE(QByteArray(varn::toname), QByteArray("kept from the last run"));
        QVERIFY(!varn::patchfp && !varn::patchname);
    }
};

QTEST_MAIN(ApplyTest)
#include "apply_test.moc"

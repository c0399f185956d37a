// Faults in the window's workflows: pipes and devices as inputs or outputs, inputs of 4 GiB, a
// full disk, folders that cannot be written. Each ends in one alert, no output, nothing held
// open, and a file that stood at the target untouched; a named pipe never stops the window.
#include "gui_support.h"

#include "Alert.h"
#include "AppController.h"
#include "FilePanel.h"
#include "MainWindow.h"
#include "core/run.h"

#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Appends the lowest byte first, and zero bytes are kept because a QByteArray carries its own
// length. For example, 262144 (0x00040000) becomes 00 00 04 00.
QByteArray le32(quint32 value) {
    QByteArray out;
    for (int i = 0; i < 4; ++i) {
        out += char((value >> (8 * i)) & 0xFF);
    }
    return out;
}

// The newline at the end belongs to the expected text. The 4 GiB rows expect this same text, so
// the file has to be called big.bin whichever input box it goes into.
const char *const tooLarge =
    "\"big.bin\" is too large: files of 4 GiB or more are not supported.\n";
// 262144 bytes, chosen to be more than either limit in fullDisk: a tmpfs of 64k (65536 bytes) and
// a file size limit of 100000 bytes. Lowering it under those would let the writes succeed.
constexpr int outputSize = 256 * 1024;

} // namespace

// Qt Test calls init before and cleanup after every data row, so each row gets its own window and
// its own folder of inputs. The _data slots fill the tables, and the slot of the same name reads
// one row with QFETCH.
class FaultTest : public QObject {
    Q_OBJECT

    std::unique_ptr<guitest::Shell> shell;
    // path() builds on this, so it is created first in init and dropped last in cleanup.
    std::unique_ptr<QTemporaryDir> dir;
    // Full path of the tmpfs that the current row mounted, or empty if there is none. cleanup
    // relies on it to know whether there is something to unmount.
    QString mounted;
    QString path(const QString &name) const { return dir->filePath(name); }

    // Fills the boxes of the workflow's tab and presses its button.
    void run(const QString &workflow, const QString &first, const QString &second) {
        guitest::startWorkflow(*shell, workflow, path(first), path(second));
    }
    QString &savedDirectory(const QString &workflow) {
        return guitest::savedDirectory(*shell, workflow);
    }
    // Makes the folder and mounts a tmpfs of the given options on it. The tests run left to right
    // and stop at the first failure, so without root nothing is created. A false result makes the
    // callers skip the row instead of failing it.
    bool mountTmpfs(const QString &name, const char *options) {
        const QByteArray where = QFile::encodeName(path(name));
        if (geteuid() != 0 || mkdir(where.constData(), 0755) != 0 ||
            mount("varn-test", where.constData(), "tmpfs", MS_NOSUID | MS_NODEV, options) != 0) {
            return false;
        }
        // Recorded only once the mount has succeeded, so that cleanup never tries to unmount a
        // plain folder.
        mounted = path(name);
        return true;
    }

  private slots:
    void init() {
        guitest::resetPlatform();
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(QFile::copy(VARN_TEST_DATA "/old.bin", path("old.bin")));
        QVERIFY(QFile::copy(VARN_TEST_DATA "/new.bin", path("new.bin")));
        QVERIFY(QFile::copy(VARN_TEST_DATA "/trailer-without-length.vrn", path("p.vrn")));
        // Nobody opens the other end of this pipe, so an ordinary blocking open of it would wait
        // forever. That is what makes it a test of whether the window stays responsive.
        QCOMPARE(mkfifo(QFile::encodeName(path("pipe")).constData(), 0644), 0);
        // The patch's save panel adds the extension, so the pipe for it carries one.
        QCOMPARE(mkfifo(QFile::encodeName(path("pipe.vrn")).constData(), 0644), 0);
        // A link to the real device, since making a device node would need root. The checks at the
        // end of unusableFiles look at both the link and what it points to.
        QVERIFY(QFile::link("/dev/null", path("device")));
        QFile big(path("big.bin"));
        // 4294967296 bytes, one more than an unsigned 32-bit number can hold. The cast matters,
        // because shifting a plain int by 32 is undefined.
        QVERIFY(big.open(QIODevice::WriteOnly) && big.resize(qint64(1) << 32)); // sparse
        // Inputs whose outputs are 256 KiB: copy.vrn copies large.bin whole, and unrelated.bin
        // shares only its first 64 bytes with it, so that its patch is nearly all additions.
        const QByteArray large = guitest::randomBytes(outputSize, 1);
        guitest::touch(dir->path(), "large.bin", large);
        // The patch body is nine bytes: 01, then four zero bytes, then 262144 as 00 00 04 00.
        guitest::touch(dir->path(), "copy.vrn",
                       guitest::makePatch("\x01" + le32(0) + le32(outputSize), "large.bin",
                                          "out.bin", outputSize));
        guitest::touch(dir->path(), "unrelated.bin",
                       large.left(64) + guitest::randomBytes(outputSize, 2));
        shell = std::make_unique<guitest::Shell>();
    }
    // The order matters: the window goes first, then the mount, then the folder, which cannot be
    // removed while something is mounted inside it. Qt Test also calls this after a failed or
    // skipped row, so a mount does not outlive its row.
    void cleanup() {
        shell.reset();
        if (!mounted.isEmpty()) {
            // MNT_DETACH takes the mount out of the tree at once even if something in it is still
            // open, where a plain unmount would fail as busy.
            umount2(QFile::encodeName(mounted).constData(), MNT_DETACH);
            mounted.clear();
        }
        dir.reset();
    }

    // Rows with an empty output are refused for an input before any save panel appears. The others
    // get as far as the panel: those with a bad output, and also the 4 GiB ones, which therefore
    // need a usable name to answer it with.
    void unusableFiles_data() {
        QTest::addColumn<QString>("workflow");
        QTest::addColumn<QString>("first");  // the original
        QTest::addColumn<QString>("second"); // the patch or the modified file
        QTest::addColumn<QString>("output"); // what the save panel answers; empty: no panel
        QTest::addColumn<QString>("message");
        QTest::newRow("apply: a pipe as the patch") << "apply"
                                                    << "old.bin"
                                                    << "pipe"
                                                    << ""
                                                    << "Could not open patch file.";
        QTest::newRow("apply: a pipe as the original") << "apply"
                                                       << "pipe"
                                                       << "p.vrn"
                                                       << ""
                                                       << "Could not open original file.";
        QTest::newRow("apply: a device as the original") << "apply"
                                                         << "device"
                                                         << "p.vrn"
                                                         << ""
                                                         << "Could not open original file.";
        QTest::newRow("apply: a pipe as the output") << "apply"
                                                     << "old.bin"
                                                     << "p.vrn"
                                                     << "pipe"
                                                     << "Could not open output file.";
        QTest::newRow("apply: a device as the output") << "apply"
                                                       << "old.bin"
                                                       << "p.vrn"
                                                       << "device"
                                                       << "Could not open output file.";
        QTest::newRow("apply: a 4 GiB original") << "apply"
                                                 << "big.bin"
                                                 << "p.vrn"
                                                 << "out.bin" << tooLarge;
        QTest::newRow("create: a pipe as the original") << "create"
                                                        << "pipe"
                                                        << "new.bin"
                                                        << ""
                                                        << "Could not open original file.";
        QTest::newRow("create: a pipe as the modified file") << "create"
                                                             << "old.bin"
                                                             << "pipe"
                                                             << ""
                                                             << "Could not open modified file.";
        QTest::newRow("create: a pipe as the patch") << "create"
                                                     << "old.bin"
                                                     << "new.bin"
                                                     << "pipe.vrn"
                                                     << "Could not open output patch file.";
        QTest::newRow("create: a 4 GiB original") << "create"
                                                  << "big.bin"
                                                  << "new.bin"
                                                  << "out.vrn" << tooLarge;
        QTest::newRow("create: a 4 GiB modified file") << "create"
                                                       << "old.bin"
                                                       << "big.bin"
                                                       << "out.vrn" << tooLarge;
    }
    void unusableFiles() {
        QFETCH(QString, workflow);
        QFETCH(QString, first);
        QFETCH(QString, second);
        QFETCH(QString, output);
        QFETCH(QString, message);
        // An empty output is handed on as an empty string and not through path(), which would turn
        // it into the path of the test folder itself.
        guitest::expectMessages(
            *shell, dir->path(), [&] { run(workflow, first, second); }, {message},
            output.isEmpty() ? QString() : path(output), savedDirectory(workflow));
        // These checks run for each row, whether or not it uses the pipes or the device. An output
        // written to a temporary file and renamed over the target would leave a regular file
        // there, and S_ISFIFO would then fail.
        struct stat st {};
        for (const char *pipe : {"pipe", "pipe.vrn"}) {
            QCOMPARE(lstat(QFile::encodeName(path(pipe)).constData(), &st), 0);
            QVERIFY(S_ISFIFO(st.st_mode));
        }
        // lstat looks at the link itself, so a link replaced by a regular file is noticed. The
        // stat of /dev/null after it checks that the device behind the link is still a character
        // device, which matters when the tests run as root.
        QCOMPARE(lstat(QFile::encodeName(path("device")).constData(), &st), 0);
        QVERIFY(S_ISLNK(st.st_mode));
        QCOMPARE(stat("/dev/null", &st), 0);
        QVERIFY(S_ISCHR(st.st_mode));
    }

    void fullDisk_data() {
        QTest::addColumn<QString>("workflow");
        QTest::addColumn<bool>("tmpfs"); // else a file size limit
        // Gives four rows, each workflow once with a real full disk and once with a limit that
        // needs no root.
        for (const char *workflow : {"apply", "create"}) {
            QTest::addRow("%s: a full tmpfs", workflow) << workflow << true;
            QTest::addRow("%s: a file size limit", workflow) << workflow << false;
        }
    }
    void fullDisk() {
        QFETCH(QString, workflow);
        QFETCH(bool, tmpfs);
        QString folder = dir->path();
        if (tmpfs) {
            // 64k holds the small file put there beforehand but not the 262144 bytes of output.
            // The inputs stay in the outer folder, so only the output runs out of room.
            if (!mountTmpfs("small", "size=64k")) {
                QSKIP("needs root and the right to mount a tmpfs");
            }
            folder = path("small");
        }
        const QString target = folder + (workflow == "apply" ? "/out.bin" : "/out.vrn");
        // Written before the limit is set. The seven bytes are what must still be there after the
        // failed write.
        guitest::touch(folder, QFileInfo(target).fileName(), "keep me");
        // Kept whole so that it can be put back. Only the soft limit is lowered below, and a
        // process without privileges may raise that again up to the hard limit.
        rlimit saved{};
        QCOMPARE(getrlimit(RLIMIT_FSIZE, &saved), 0);
        auto handler = std::signal(SIGXFSZ, SIG_IGN); // the write fails instead of killing us
        if (!tmpfs) {
            rlimit limit = saved;
            // The limit holds for each file this process writes, not just the output, so it is set
            // as late as possible. The 262144-byte inputs already exist by then, since init wrote
            // them.
            limit.rlim_cur = 100000;
            QCOMPARE(setrlimit(RLIMIT_FSIZE, &limit), 0);
        }
        guitest::expectMessages(
            *shell, folder,
            [&] { run(workflow, "large.bin", workflow == "apply" ? "copy.vrn" : "unrelated.bin"); },
            {"Could not write \"" + QFileInfo(target).fileName() + "\".\n"}, target,
            savedDirectory(workflow));
        // The limit and the signal handler belong to the whole process, so they are put back
        // before the last comparison: a failing QCOMPARE returns at once and later rows would
        // inherit them.
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, handler);
        QCOMPARE(guitest::readAll(target), QByteArray("keep me"));
    }

    // The message depends on the workflow alone; both ways of locking the folder must lead to the
    // same text.
    void lockedFolder_data() {
        QTest::addColumn<QString>("workflow");
        QTest::addColumn<bool>("readOnlyMount"); // else a folder without write permission
        QTest::addColumn<QString>("message");
        QTest::newRow("apply: a read-only mount")
            << "apply" << true << "Could not open output file.";
        QTest::newRow("apply: no write permission")
            << "apply" << false << "Could not open output file.";
        QTest::newRow("create: a read-only mount")
            << "create" << true << "Could not open output patch file.";
        QTest::newRow("create: no write permission")
            << "create" << false << "Could not open output patch file.";
    }
    void lockedFolder() {
        QFETCH(QString, workflow);
        QFETCH(bool, readOnlyMount);
        QFETCH(QString, message);
        const QString target = path("locked/out");
        const QByteArray folder = QFile::encodeName(path("locked"));
        if (readOnlyMount) {
            // The mount rows need root and the permission rows need an ordinary user, so a single
            // run skips one kind or the other.
            if (!mountTmpfs("locked", "size=1m")) {
                QSKIP("needs root and the right to mount a tmpfs");
            }
            // Has to come before the remount, after which nothing can be created in the folder.
            guitest::touch(path("locked"), "out", "keep me");
            // MS_REMOUNT changes the flags of the tmpfs already mounted there and keeps its
            // contents, so the file written above survives. cleanup unmounts it as usual.
            QCOMPARE(
                mount("varn-test", folder.constData(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=1m"),
                0);
        } else {
            if (geteuid() == 0) {
                QSKIP("permission bits do not stop root");
            }
            QCOMPARE(mkdir(folder.constData(), 0755), 0);
            guitest::touch(path("locked"), "out", "keep me");
            // Comes after the file is written, for the same reason as the remount. With 0555 the
            // folder can be listed and its files reached, but no entry can be added, renamed or
            // removed.
            QCOMPARE(chmod(folder.constData(), 0555), 0);
        }
        guitest::expectMessages(
            *shell, path("locked"),
            [&] { run(workflow, "old.bin", workflow == "apply" ? "p.vrn" : "new.bin"); }, {message},
            target, savedDirectory(workflow));
        QCOMPARE(guitest::readAll(target), QByteArray("keep me"));
        // The read-only case needs no such step: once cleanup has unmounted the tmpfs, the folder
        // underneath still has mode 0755.
        if (!readOnlyMount) {
            chmod(folder.constData(), 0755); // so that the folder can be removed
        }
    }
};

// Supplies main with an application object, which the widgets need. The moc output is included
// below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(FaultTest)
#include "fault_test.moc"

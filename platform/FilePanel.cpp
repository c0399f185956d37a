/*
 * Runs open, folder and save dialogs and reports each outcome as a PanelResult. Every begin
 * function first stores its arguments as the last offer, then lets a queued test answer finish the
 * call, and otherwise sets up a QFileDialog that run() shows through Sheet. Saving applies
 * withRequiredFileType on both routes, so a test answer gets the same extension as a typed name.
 * The answer queue and the last offer are shared by the whole process and outlive any one panel.
 */
#include "FilePanel.h"

#include "Sheet.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QQueue>
#include <QTimer>

namespace platform {

namespace {

// One queued outcome. When `ok` is false it stands for cancel and `path` is not read.
struct Answer {
    bool ok = false;
    QString path;
};

QQueue<Answer> &answers() {
    static QQueue<Answer> queue;
    return queue;
}

// Empty until a panel is begun; each later panel overwrites it, so only the latest offer is kept.
std::optional<FilePanel::Offer> &offer() {
    static std::optional<FilePanel::Offer> last;
    return last;
}

// The save dialog gives a name typed with another extension the required one too, and
// only then lets the dialog check whether that file exists and ask before replacing it.
class SaveDialog : public QFileDialog {
  public:
    SaveDialog(QWidget *parent, QString requiredFileType)
        : QFileDialog(parent), m_requiredFileType(std::move(requiredFileType)) {}

    void accept() override {
        const QStringList files = selectedFiles();
        if (!m_requiredFileType.isEmpty() && !files.isEmpty()) {
            QString wanted = FilePanel::withRequiredFileType(files.first(), m_requiredFileType);
            // With type "vrn", "song.txt" is reselected as "song.txt.vrn". The new name must be in
            // place before the base accept() runs, since that works on the current selection.
            if (wanted != files.first()) {
                selectFile(wanted);
            }
        }
        QFileDialog::accept();
    }

  private:
    QString m_requiredFileType;
};

// Turns the dialog's end into a result in which code 1 guarantees a filename. Any other code, or
// an accept with nothing selected, becomes 0 with both strings left null.
PanelResult resultOf(QFileDialog *dialog, int returnCode) {
    PanelResult result;
    result.returnCode = returnCode;
    const QStringList files = dialog->selectedFiles();
    if (returnCode == 1 && !files.isEmpty()) {
        QFileInfo chosen(files.first());
        result.filename = chosen.absoluteFilePath();
        // Taken from the chosen path, not from the dialog's current folder: "/a/b.vrn" gives "/a",
        // and choosing the folder "/a/b" also gives "/a".
        result.directory = chosen.absolutePath();
    } else {
        result.returnCode = 0;
    }
    return result;
}

// Answers from the test hook arrive like a person's: after begin has returned.
bool answerFromHook(QWidget *window, const QString &requiredFileType,
                    const FilePanel::Completion &done) {
    if (answers().isEmpty()) {
        return false;
    }
    Answer answer = answers().dequeue();
    PanelResult result;
    if (answer.ok) {
        // The open panels pass an empty type, which leaves the path as queued. A relative path is
        // resolved against the process's current directory.
        QFileInfo chosen(FilePanel::withRequiredFileType(answer.path, requiredFileType));
        result.returnCode = 1;
        result.filename = chosen.absoluteFilePath();
        result.directory = chosen.absolutePath();
    }
    QObject *context = window ? static_cast<QObject *>(window) : QCoreApplication::instance();
    // Copies of `done` and `result` are captured because the caller's references may be gone when
    // the timer fires. `done` must hold a callable, since calling an empty std::function throws.
    // Destroying the context object first cancels the call.
    QTimer::singleShot(0, context, [done, result] { done(result); });
    return true;
}

void run(QFileDialog *dialog, QWidget *window, const QString &directory, const QString &file,
         const FilePanel::Completion &done) {
    // Qt's own widget dialog is used, so that SaveDialog::accept() can adjust the name before the
    // check for an existing file.
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    // Only a null string means "not given"; an empty but non-null one is still passed on. The
    // directory is set before the file so that a relative file name is selected inside it.
    if (!directory.isNull()) {
        dialog->setDirectory(directory);
    }
    if (!file.isNull()) {
        dialog->selectFile(file);
    }
    Sheet::begin(dialog, window, [dialog, done](int returnCode) {
        // The result copies what it needs out of the dialog, so `done` does not depend on the
        // dialog's lifetime.
        PanelResult result = resultOf(dialog, returnCode);
        dialog->deleteLater();
        done(result);
    });
}

} // namespace

QString FilePanel::withRequiredFileType(const QString &path, const QString &requiredFileType) {
    // The comparison is case-sensitive and includes the dot: for "vrn", "a.vrn" stays, while "a",
    // "avrn" and "a.VRN" become "a.vrn", "avrn.vrn" and "a.VRN.vrn". A path ending in a slash
    // names a folder and is left alone.
    if (requiredFileType.isEmpty() || path.endsWith('.' + requiredFileType) || path.endsWith('/')) {
        return path;
    }
    return path + '.' + requiredFileType;
}

void FilePanel::beginOpen(QWidget *window, const QString &message, const QString &directory,
                          const QString &file, const Completion &done) {
    // Stored before the hook is tried, so tests can inspect the offer even when no dialog is
    // built.
    offer() = Offer{false, message, directory, file, QString()};
    if (answerFromHook(window, QString(), done)) {
        return;
    }
    auto *dialog = new QFileDialog(window);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setWindowTitle(message.isNull() ? QFileDialog::tr("Open") : message);
    run(dialog, window, directory, file, done);
}

void FilePanel::beginOpenFolder(QWidget *window, const QString &message, const QString &directory,
                                const Completion &done) {
    offer() = Offer{false, message, directory, QString(), QString()};
    if (answerFromHook(window, QString(), done)) {
        return;
    }
    auto *dialog = new QFileDialog(window);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly);
    dialog->setWindowTitle(message.isNull() ? QFileDialog::tr("Open") : message);
    run(dialog, window, directory, QString(), done);
}

void FilePanel::beginSave(QWidget *window, const QString &title, const QString &requiredFileType,
                          const QString &directory, const QString &file, const Completion &done) {
    offer() = Offer{true, title, directory, file, requiredFileType};
    if (answerFromHook(window, requiredFileType, done)) {
        return;
    }
    auto *dialog = new SaveDialog(window, requiredFileType);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    if (!requiredFileType.isEmpty()) {
        // The default suffix covers names typed without any extension; SaveDialog::accept()
        // handles those that have a different one.
        dialog->setDefaultSuffix(requiredFileType);
    }
    dialog->setWindowTitle(title);
    run(dialog, window, directory, file, done);
}

void FilePanel::setNextFileName(const QString &path) {
    answers().enqueue(Answer{true, path});
}

void FilePanel::setNextCancel() {
    answers().enqueue(Answer{false, QString()});
}

int FilePanel::pendingAnswers() {
    // Counts answers not yet taken by a panel, so a test can tell whether every panel it expected
    // was begun.
    return static_cast<int>(answers().size());
}

void FilePanel::clearAnswers() {
    answers().clear();
}

std::optional<FilePanel::Offer> FilePanel::lastOffer() {
    // Returns a copy, which later panels do not change; it is empty if none has been begun since
    // the last clear.
    return offer();
}

void FilePanel::clearLastOffer() {
    offer().reset();
}

} // namespace platform

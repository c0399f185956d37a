/*
 * Carries each apply or create workflow from a click to its finished output as a chain of
 * callbacks. A slot checks the chosen paths, makes a new engine run, opens the inputs a file
 * workflow needs and shows a panel or a question. The answer's callback opens an output where
 * there is one and hands the work to runEngine. The closure that follows the engine closes the
 * streams, settles the output, takes the progress window down and signals the end. What a later
 * stage needs waits in members, so a workflow may start only while no run is going.
 */
#include "AppController.h"

#include "Alert.h"
#include "FilePanel.h"
#include "Files.h"
#include "PatchExpectation.h"
#include "Preferences.h"
#include "Process.h"
#include "Sheet.h"
#include "Sinks.h"
#include "bus_guard.h"
#include "core/messages.h"
#include "core/output.h"
#include "core/report.h"

#include <QAction>
#include <QCheckBox>
#include <QDialog>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QTabWidget>
#include <cstdio>
#include <sys/stat.h>

// Null before awakeFromNib and again once the controller it points to is destroyed, so users
// outside the controller's lifetime have to expect null.
AppController *app = nullptr;

namespace {

// The four boxes with the preference keys of their open panels' folders and their texts.
struct BoxSetting {
    // A pointer to member, not to a box: the table is a compile-time constant, while the boxes
    // exist only once a window is built. It is resolved with this->*box.
    LWFileDropBox *AppController::*box;
    const char *key;
    const char *defaultText;
    const char *openMessage;
};

// Start-up, the drop handler and the closing of the window all walk this table, so a new row takes
// part in all three. Its outlet must be connected before awakeFromNib, which dereferences every
// box. Changing a key loses the folder stored under the old one.
constexpr BoxSetting box_settings[] = {
    {&AppController::origFileView, "oDir", "Drop Original File", "Select Original File"},
    {&AppController::patchFileView, "pDir", "Drop Patch File", "Select Patch File"},
    {&AppController::cOrigFileView, "coDir", "Drop Original File", "Select Original File"},
    {&AppController::cModiFileView, "cmDir", "Drop Modified File", "Select Modified File"},
};

// Whether the create tab writes compact patches, stored as "true" or "false"; absent, it
// does not.
constexpr const char compact_key[] = "compact";

// An absent key gives a null string, not just an empty one. The difference matters on closing,
// where windowWillClose skips null folders and so leaves keys that were never set absent.
QString stored(const char *key) {
    std::optional<QString> value = platform::Preferences::value(key);
    return value ? *value : QString();
}

// Reading and writing share these two texts. Start-up compares the stored text with the one for
// true, so any other content leaves the box unchecked.
QString storedChoice(bool checked) {
    return checked ? QStringLiteral("true") : QStringLiteral("false");
}

// Paths go to the C library in the file system's representation; a name is the last path
// component, taken before that conversion.
QByteArray fileSystemPath(const QString &path) {
    return QFile::encodeName(path);
}
// For "/data/old.bin" this gives "old.bin"; a path that ends in a slash has no last component and
// gives an empty name.
QByteArray lastComponent(const QString &path) {
    return QFile::encodeName(QFileInfo(path).fileName());
}

// The format must take exactly one string argument, because nothing else is passed and the
// compiler's check of it is switched off here. A null name is printed as an empty one.
QString engineMessage(const char *format, const char *name) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    char text[1024];
    // snprintf keeps at most 1023 bytes and the terminator, so an overlong name shortens the
    // message instead of overrunning the buffer.
    std::snprintf(text, sizeof text, format, name ? name : "");
#pragma GCC diagnostic pop
    return QString::fromLocal8Bit(text);
}

} // namespace

AppController::AppController(QObject *parent) : QObject(parent) {}

AppController::~AppController() {
    // The engine's closures hold this pointer and work on m_run and m_output, so a run has to be
    // over before the members go. Cancelling first keeps the wait short; the wait also lets the
    // run's final closure execute while everything still exists.
    cancelRun();
    m_engine.waitForEnd();
    // Cleared only if it still points here, so that destroying an older controller does not unset
    // a newer one.
    if (::app == this) {
        ::app = nullptr;
    }
}

void AppController::awakeFromNib() {
    ::app = this;
    // m_run is null until this call; freeNames, engineRun and the workflows all dereference it and
    // so depend on start-up having happened.
    newRun();
    hadError = false;
    patchSaveDirectory = stored("psDir");
    fileSaveDirectory = stored("fsDir");
    for (const BoxSetting &setting : box_settings) {
        LWFileDropBox *box = this->*setting.box;
        box->setDefaultDirectory(stored(setting.key));
        box->setDefaultText(setting.defaultText);
        box->setOpenMessage(setting.openMessage);
    }
    // With nothing stored the left side is a null string, which differs from "true", so the box
    // starts unchecked.
    compactPatch->setChecked(stored(compact_key) == storedChoice(true));
    // A patch is a file; an original or a modified one may be a folder.
    patchFileView->setAcceptsFolders(false);
}

// Takes the first path of a drop and ignores the rest. The box changes only if the path exists and
// is of a kind the box accepts; otherwise it keeps what it had.
void AppController::dropBoxReceivedFiles(LWFileDropBox *sender, const QStringList *files) {
    LWFileDropBox *target = nullptr;
    for (const BoxSetting &setting : box_settings) {
        if (this->*setting.box == sender) {
            target = sender;
            break;
        }
    }
    // Covers a sender that is none of the four boxes, a null list and an empty one; first() must
    // not be called on an empty list.
    if (!target || !files || files->isEmpty()) {
        return;
    }
    const QString &path = files->first();
    bool isDirectory = false;
    // A plain file passes for every box, a folder only where the box accepts it. A folder dropped
    // on the patch box gives isDirectory true and acceptsFolders false, so it is ignored.
    if (platform::Files::fileExists(path, &isDirectory) &&
        (!isDirectory || target->acceptsFolders())) {
        target->setFilePath(path);
    }
}

bool AppController::applicationOpenFile(QObject *, const QString &filename) {
    // Shows the apply tab before filling its box, so that the user sees where the opened file went
    // even if the create tab was in front.
    tabs->setCurrentIndex(0);
    patchFileView->setFilePath(filename);
    return true;
}

void AppController::freeNames() {
    varn::free_names(*m_run);
}

// Replaces the run object, and with it the streams, names and cancel mark of the last workflow. It
// must not be called while the engine works on the old object; the workflows check isRunning
// before they get here. Each run points to the same m_session, which is how state passes from one
// run to the next.
void AppController::newRun() {
    m_run = std::make_unique<varn::run>();
    m_run->sinks = gui::engineSinks();
    m_run->console.fp = stderr; // the engine's console copy, as the command line has it
    m_run->owner = &m_session;
    m_run->guard = frontend::bus_guard();
}

// 0 is the apply tab and 1 the create tab, by the order in which MainWindow adds them. Reordering
// the tabs means changing every comparison with these numbers.
int AppController::selectedTab() const {
    return tabs->currentIndex();
}

bool AppController::validateMenuItem(const QAction *item) const {
    bool known = false;
    // An item without a number in its data, such as Quit, leaves known false and stays enabled.
    int action = item->data().toInt(&known);
    if (!known) {
        return true;
    }
    switch (action) {
    // Enabled on both tabs, since pickOriginalFile picks the box by the selected tab.
    case PickOriginalFile:
        return true;
    case PickModifiedFile:
    case CreatePatch:
        return selectedTab() == 1;
    case PickPatchFile:
    case ApplyPatch:
        return selectedTab() == 0;
    default:
        return true;
    }
}

void AppController::windowWillClose(QObject *) {
    // Cancel comes before the wait, which would otherwise last as long as the whole run. Waiting
    // lets the run's final closure settle the pending output before the process ends.
    if (isRunning()) {
        cancelRun();
        waitForRun();
    }
    for (const BoxSetting &setting : box_settings) {
        QString directory = (this->*setting.box)->defaultDirectory();
        if (!directory.isNull()) {
            platform::Preferences::setValue(setting.key, directory);
        }
    }
    if (!patchSaveDirectory.isNull()) {
        platform::Preferences::setValue("psDir", patchSaveDirectory);
    }
    if (!fileSaveDirectory.isNull()) {
        platform::Preferences::setValue("fsDir", fileSaveDirectory);
    }
    // Written only once it differs, so that a run that never checks the box stores nothing.
    const QString compact = storedChoice(compactPatch->isChecked());
    // An absent key counts as "false". Absent and unchecked compares "false" with "false" and
    // writes nothing; absent and checked writes "true"; a stored "true" with the box now unchecked
    // writes "false".
    if (compact != platform::Preferences::value(compact_key).value_or(storedChoice(false))) {
        platform::Preferences::setValue(compact_key, compact);
    }
    // Comes after the last setValue and before the exit, since no later step could still save
    // anything.
    platform::Preferences::synchronize();
    platform::Process::exit(0);
}

// Both tabs have an original box and share this one action. Any tab other than 1 falls to the
// apply tab's box.
void AppController::pickOriginalFile(QObject *sender) {
    (selectedTab() == 1 ? cOrigFileView : origFileView)->pickFile(sender);
}

void AppController::pickModifiedFile(QObject *sender) {
    cModiFileView->pickFile(sender);
}

void AppController::pickPatchFile(QObject *sender) {
    patchFileView->pickFile(sender);
}

// Serves errors found before a run as well as those the engine reports during one. The mark set
// here is what makes finishOutput discard the output. The message only joins the queue if an alert
// is already up, because that alert's callback will fetch it.
void AppController::displayErrorMessage(const QString &message) {
    hadError = true;
    endProgress();
    m_alerts.enqueue(message);
    if (!m_alertShowing) {
        showNextAlert();
    }
}

// The queue must not be empty, as dequeue takes an element without checking. Callers enqueue first
// or test isEmpty.
void AppController::showNextAlert() {
    m_alertShowing = true;
    // With two errors in a row, the first is dequeued and shown while the second stays queued;
    // when the first alert ends, this callback finds the queue filled and shows the second. The
    // flag drops between the two, and showNextAlert raises it again at once.
    platform::Alert::begin(window, m_alerts.dequeue(), [this](int returnCode) {
        _alertEnd(nullptr, returnCode, nullptr);
        m_alertShowing = false;
        if (!m_alerts.isEmpty()) {
            showNextAlert();
        }
    });
}

// The answer is not used; the queue moves on in showNextAlert's callback.
void AppController::_alertEnd(QObject *, int, void *) {}

// The end of the sheet needs no work of its own, since a run is wound up in the closure given to
// runEngine.
void AppController::_progressEnd(QObject *, int, void *) {}

// Can be called more than once for a run: an error report takes the window down and the run's
// final closure does so again. Errors found before a run call it too, with no progress showing.
void AppController::endProgress() {
    platform::Sheet::end(progressWindow);
    progressWindow->hide();
}

void AppController::cancelRun() {
    if (isRunning()) {
        // Relaxed order is enough because the flag carries no other data between the threads; the
        // engine only has to see it at some later point. With no run going the request is dropped,
        // so it cannot affect the next run.
        m_run->cancel.store(true, std::memory_order_relaxed);
    }
}

// Both closures reach the run through m_run, so it must not be replaced until `after` has been
// called. Callers have all inputs, and any pending output, open before they come here.
void AppController::runEngine(const char *status, std::function<void()> entry,
                              std::function<void()> after) {
    m_run->cancel.store(false, std::memory_order_relaxed);
    // Set before the sheet opens, so that the progress window does not appear with the text of the
    // run before.
    varn::update_progress_message(*m_run, "%s", status);
    platform::Sheet::begin(progressWindow, window, [this](int returnCode) {
        _progressEnd(progressWindow, returnCode, nullptr);
    });
    // Errors reported before this point, such as a missing file in an earlier attempt, must not
    // make the coming run count as failed. The reset has to precede start, after which the engine
    // may report at any time.
    hadError = false;
    m_engine.start(std::move(entry), std::move(after));
}

// Needs the streams closed already, because buffered output reaches the file only when its stream
// is flushed or closed. Both callers close them first. It also needs m_newFpath still set, since
// the failure message takes its name from there.
void AppController::finishOutput() {
    // A cancelled run need not have reported an error, so both marks are tested.
    if (hadError || m_run->cancelled()) {
        varn::pending_discard(m_output);
        return;
    }
    // Any nonzero result means that the output did not get into place; the user is told the file's
    // name, not the error number.
    if (int error = varn::pending_commit(m_output, true)) {
        (void)error;
        displayErrorMessage(engineMessage(varn::msg_could_not_write,
                                          lastComponent(QString::fromStdString(m_newFpath))));
    }
}

void AppController::applyPatch(QObject *) {
    // Also guards the run object: newRun further down would destroy the one the engine is using.
    if (isRunning()) {
        return;
    }
    const QString original = origFileView->filePath();
    const QString patch = patchFileView->filePath();
    // A null path means that nothing was chosen. The original is tested first, so with both boxes
    // empty the user gets one message, not two.
    if (original.isNull()) {
        displayErrorMessage("Please select the original file.");
        return;
    }
    if (patch.isNull()) {
        displayErrorMessage("Please select the patch file.");
        return;
    }
    // Decided by the original alone, as the patch box takes no folders. Whether the patch fits a
    // folder is tested in applyFolderPatch.
    if (QFileInfo(original).isDir()) {
        applyFolderPatch(original, patch);
        return;
    }
    const QByteArray originalPath = fileSystemPath(original);
    const QByteArray patchPath = fileSystemPath(patch);
    newRun();
    m_folderRun = false;
    // Named before anything is opened, so that the engine's messages can name the patch.
    varn::set_name(m_run->fromname, lastComponent(original));
    // The third name, toname, is not set here: the check below supplies it from the patch, and the
    // save panel then suggests it.
    varn::set_name(m_run->patchname, lastComponent(patch));

    if (!(m_run->patchfp = varn::input_open(patchPath))) {
        displayErrorMessage("Could not open patch file.");
        return;
    }
    // Runs before the original is opened and before the user is asked for a target, so a bad patch
    // costs no further steps. What it records in m_recorded is what varn::apply works from later.
    if (!varn::check(*m_run, &m_recorded).ok()) {
        displayErrorMessage("Invalid patch file."); // after the check's own message
        varn::close_streams(*m_run);
        return;
    }
    if (!(m_run->fromfp = varn::input_open(originalPath))) {
        displayErrorMessage("Could not open original file.");
        varn::close_streams(*m_run);
        return;
    }
    // The recorded name is only a name: never a path, never control characters.
    platform::FilePanel::beginSave(window, tr("Save the Rebuilt File"), QString(),
                                   fileSaveDirectory, plainFileName(m_run->toname),
                                   [this](const platform::PanelResult &panel) {
                                       _applyPatchEnd(panel, panel.returnCode, nullptr);
                                   });
}

// The patch and the original have stayed open since applyPatch, so every way out of here has to
// close them or pass them to the run.
void AppController::_applyPatchEnd(const platform::PanelResult &panel, int returnCode, void *) {
    if (returnCode != 1) {
        varn::close_streams(*m_run);
        emit workflowFinished();
        return;
    }
    // Remembered as soon as a target is chosen, whether or not the run then succeeds; it is stored
    // when the window closes.
    fileSaveDirectory = panel.directory;
    m_newFpath = fileSystemPath(panel.filename).toStdString();
    // Replaces the name recorded in the patch, so that later messages speak of the file the user
    // chose.
    varn::set_name(m_run->toname, lastComponent(panel.filename));

    // The rebuilt file keeps the original's read, write and execute bits, so that a patched
    // program stays runnable; set-id and sticky bits are not carried over. It is written
    // beside the target and moved over it only after a successful run.
    struct stat original {};
    // A set-user-id program with mode 0104755 gives 0755 after the mask. If fstat fails, the file
    // gets the default mode for new files. The original's stream must still be open here.
    mode_t mode = fstat(fileno(m_run->fromfp), &original) == 0 ? (original.st_mode & 0777)
                                                               : varn::new_file_mode();
    if (!(m_run->tofp = varn::pending_open(m_output, m_newFpath, mode))) {
        displayErrorMessage("Could not open output file.");
        m_newFpath.clear();
        varn::close_streams(*m_run);
        emit workflowFinished();
        return;
    }
    // This holds because finishOutput discards the pending output after an error or a cancel.
    m_run->output_discarded_on_failure = true;
    runEngine(
        "Applying Patch...", [this] { varn::apply(*m_run, m_recorded); },
        [this] {
            // What the run left open is closed here, once.
            varn::close_streams(*m_run);
            // After the streams are closed and before m_newFpath is cleared, as it needs both.
            finishOutput();
            m_newFpath.clear();
            endProgress();
            // Last, so that listeners find the workflow over: the streams are closed, the output
            // is settled, and isRunning is already false because EngineRun drops its thread before
            // calling this closure.
            emit workflowFinished();
        });
}

// Checks run from cheap to costly: a choice in both boxes, two different texts, two of the same
// kind. Only then is the old run replaced and anything opened.
void AppController::createPatch(QObject *) {
    if (isRunning()) {
        return;
    }
    const QString original = cOrigFileView->filePath();
    const QString modified = cModiFileView->filePath();
    if (original.isNull()) {
        displayErrorMessage("Please select the original file.");
        return;
    }
    if (modified.isNull()) {
        displayErrorMessage("Please select the modified file.");
        return;
    }
    // Only the texts are compared: two paths to the same file pass.
    if (modified == original) {
        displayErrorMessage(
            "Please select two different files as the original file and the modified file.");
        return;
    }
    // isDir is also false for a path that no longer exists. Such a path counts as a file here, and
    // if its partner is a file too, the failed open below reports it.
    const bool originalFolder = QFileInfo(original).isDir();
    const bool modifiedFolder = QFileInfo(modified).isDir();
    if (originalFolder != modifiedFolder) {
        displayErrorMessage("Please select two files, or two folders, as the original and the "
                            "modified.");
        return;
    }
    const QByteArray originalPath = fileSystemPath(original);
    const QByteArray modifiedPath = fileSystemPath(modified);
    // Read once now and kept for the workflow, so the format does not depend on the box's state
    // when the engine starts.
    m_compactRun = compactPatch->isChecked();
    newRun(); // patchname stays unset until the output is chosen
    m_folderRun = originalFolder;
    if (m_folderRun) {
        // A folder patch: the engine walks both trees itself once the patch is named.
        m_oldFolder = originalPath.toStdString();
        // Kept as members because the engine's thread takes pointers into these strings long after
        // this function has returned.
        m_newFolder = modifiedPath.toStdString();
        platform::FilePanel::beginSave(window, tr("Save the Patch"), "vrn", patchSaveDirectory,
                                       QFileInfo(modified).fileName() + ".vrn",
                                       [this](const platform::PanelResult &panel) {
                                           _createPatchEnd(panel, panel.returnCode, nullptr);
                                       });
        return;
    }
    varn::set_name(m_run->fromname, lastComponent(original));
    varn::set_name(m_run->toname, lastComponent(modified));

    if (!(m_run->fromfp = varn::input_open(originalPath))) {
        displayErrorMessage("Could not open original file.");
        return;
    }
    if (!(m_run->tofp = varn::input_open(modifiedPath))) {
        displayErrorMessage("Could not open modified file.");
        // The original is open by now and has to be closed; the failure before this one had
        // nothing to close.
        varn::close_streams(*m_run);
        return;
    }
    platform::FilePanel::beginSave(window, tr("Save the Patch"), "vrn", patchSaveDirectory,
                                   "Patch File.vrn", [this](const platform::PanelResult &panel) {
                                       _createPatchEnd(panel, panel.returnCode, nullptr);
                                   });
}

// Serves file and folder patches alike. A folder workflow arrives with no input open, so the patch
// is its only stream here; a file workflow brings two open inputs.
void AppController::_createPatchEnd(const platform::PanelResult &panel, int returnCode, void *) {
    if (returnCode != 1) {
        varn::close_streams(*m_run);
        emit workflowFinished();
        return;
    }
    patchSaveDirectory = panel.directory;
    m_newFpath = fileSystemPath(panel.filename).toStdString();
    // Could not be set earlier, since the name is known only from the panel.
    varn::set_name(m_run->patchname, lastComponent(panel.filename));
    // Written beside the target and moved over it only after a successful run, so that a
    // failed run leaves no patch and choosing an input as the patch loses nothing.
    if (!(m_run->patchfp = varn::pending_open(m_output, m_newFpath, varn::new_file_mode()))) {
        displayErrorMessage("Could not open output patch file.");
        m_newFpath.clear();
        varn::close_streams(*m_run);
        emit workflowFinished();
        return;
    }
    runEngine(
        "Creating Patch...",
        [this] {
            // Decided when the workflow began. The compact choice is passed on for two files only;
            // the folder call takes no format.
            if (m_folderRun) {
                varn::create_folder(*m_run, m_oldFolder.c_str(), m_newFolder.c_str());
                return;
            }
            varn::create(*m_run,
                         m_compactRun ? varn::patch_format::compact : varn::patch_format::plain);
        },
        [this] {
            // What the run left open is closed here, once.
            varn::close_streams(*m_run);
            finishOutput();
            m_newFpath.clear();
            endProgress();
            emit workflowFinished();
        });
}

// Opens and checks the patch, then asks how to apply it. The patch stays open through the
// questions that follow, so each callback must close it or start the run.
void AppController::applyFolderPatch(const QString &original, const QString &patch) {
    newRun();
    m_folderRun = true;
    m_inPlace = false;
    varn::set_name(m_run->patchname, lastComponent(patch));
    if (!(m_run->patchfp = varn::input_open(fileSystemPath(patch)))) {
        displayErrorMessage("Could not open patch file.");
        return;
    }
    // Tested before the full check, so that a patch for a single file gets advice on what to
    // select instead of being called invalid.
    if (!varn::is_folder_patch(m_run->patchfp)) {
        varn::close_streams(*m_run);
        displayErrorMessage("This patch rebuilds a file: please select the original file it was "
                            "made from, not a folder.");
        return;
    }
    // A member, because the engine reads it only after one or two further questions. Each attempt
    // gets a fresh object and keeps nothing of the last patch.
    m_folderPatch = std::make_unique<varn::folder_patch>();
    if (!varn::check_folder(*m_run, m_folderPatch.get()).ok()) {
        displayErrorMessage("Invalid patch file."); // after the check's own message
        varn::close_streams(*m_run);
        return;
    }
    m_oldFolder = fileSystemPath(original).toStdString();
    // Kept apart from m_oldFolder: this is text for questions, messages and the suggested name,
    // while the other is the encoded path for the engine.
    m_oldFolderName = QFileInfo(original).fileName();
    platform::Alert::beginChoice(
        window,
        tr("“%1” is a folder. Write the patched folder as a new folder, or update this one in "
           "place?")
            .arg(m_oldFolderName),
        {tr("New Folder..."), tr("Update the Folder in Place"), tr("Cancel")},
        [this](int answer) { _folderChoiceEnd(answer); });
}

// Answers count the buttons from 1: new folder, update in place, cancel. Anything but 1 or 2 ends
// the workflow and closes the patch.
void AppController::_folderChoiceEnd(int answer) {
    if (answer == 1) {
        // For a folder named "music" the panel suggests "music patched", beside whatever the last
        // rebuilt file was saved as.
        platform::FilePanel::beginSave(window, tr("Save the New Folder"), QString(),
                                       fileSaveDirectory, m_oldFolderName + " patched",
                                       [this](const platform::PanelResult &panel) {
                                           _applyFolderEnd(panel, panel.returnCode, nullptr);
                                       });
        return;
    }
    if (answer == 2) {
        // A second question, since this way changes and deletes the user's own files; nothing has
        // been written up to this point.
        platform::Alert::beginChoice(
            window,
            tr("Update the folder “%1” in place? Every file the patch changes is replaced and "
               "every file it removes is deleted; files it does not mention are left alone.")
                .arg(m_oldFolderName),
            {tr("Update in Place"), tr("Cancel")},
            [this](int confirmed) { _inPlaceConfirmEnd(confirmed); });
        return;
    }
    varn::close_streams(*m_run);
    emit workflowFinished();
}

void AppController::_applyFolderEnd(const platform::PanelResult &panel, int returnCode, void *) {
    if (returnCode != 1) {
        varn::close_streams(*m_run);
        emit workflowFinished();
        return;
    }
    fileSaveDirectory = panel.directory;
    m_newFolder = fileSystemPath(panel.filename).toStdString();
    m_inPlace = false;
    runFolderApply();
}

// Only the first button goes ahead; every other answer closes the patch and leaves the folder
// untouched.
void AppController::_inPlaceConfirmEnd(int answer) {
    if (answer != 1) {
        varn::close_streams(*m_run);
        emit workflowFinished();
        return;
    }
    m_inPlace = true;
    // The member is shared with createPatch and the new-folder way, so a path left by an earlier
    // workflow is dropped and not passed on.
    m_newFolder.clear();
    runFolderApply();
}

// Both folder ways meet here, told apart by m_inPlace, which must be set before the call. There is
// no finishOutput, because no pending output was opened: apply_folder is given the paths
// themselves.
void AppController::runFolderApply() {
    runEngine(
        m_inPlace ? "Updating the Folder..." : "Applying Patch...",
        [this] {
            varn::apply_folder(*m_run, *m_folderPatch, m_oldFolder.c_str(), m_newFolder.c_str(),
                               m_inPlace, &m_folderOutcome);
        },
        [this] {
            varn::close_streams(*m_run);
            endProgress();
            // The outcome is written on the engine's thread and read here only after that thread
            // has ended. The first two tests keep a failed or cancelled run from being announced
            // as up to date.
            if (!hadError && !m_run->cancelled() && m_folderOutcome.up_to_date) {
                // Queued directly and not through displayErrorMessage, since this is a notice and
                // must not set hadError.
                m_alerts.enqueue(tr("The folder “%1” is already up to date.").arg(m_oldFolderName));
                if (!m_alertShowing) {
                    showNextAlert();
                }
            }
            emit workflowFinished();
        });
}

void AppController::updatePatchExpectation() {
    // The label is missing until the window connects it, and during a run the text stays as it is.
    if (!patchExpectation || isRunning()) {
        return;
    }
    patchExpectation->setText(
        describePatchExpectation(patchFileView->filePath(), origFileView->filePath()));
}

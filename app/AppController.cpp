#include "AppController.h"

#include "Alert.h"
#include "FilePanel.h"
#include "Files.h"
#include "PatchExpectation.h"
#include "Preferences.h"
#include "Process.h"
#include "Sheet.h"
#include "compact/compact.h"
#include "core/messages.h"
#include "core/output.h"
#include "core/report.h"
#include "core/state.h"
#include "plain/diff.h"
#include "plain/patch.h"

#include <QAction>
#include <QCheckBox>
#include <QDialog>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QTabWidget>
#include <cstdio>
#include <sys/stat.h>

AppController *app = nullptr;

namespace {

// The four boxes with the preference keys of their open panels' folders and their texts.
struct BoxSetting {
    LWFileDropBox *AppController::*box;
    const char *key;
    const char *defaultText;
    const char *openMessage;
};

constexpr BoxSetting box_settings[] = {
    {&AppController::origFileView, "oDir", "Drop Original File", "Select Original File"},
    {&AppController::patchFileView, "pDir", "Drop Patch File", "Select Patch File"},
    {&AppController::cOrigFileView, "coDir", "Drop Original File", "Select Original File"},
    {&AppController::cModiFileView, "cmDir", "Drop Modified File", "Select Modified File"},
};

// Whether the create tab writes compact patches, stored as "true" or "false"; absent, it
// does not.
constexpr const char compact_key[] = "compact";

QString stored(const char *key) {
    std::optional<QString> value = platform::Preferences::value(key);
    return value ? *value : QString();
}

QString storedChoice(bool checked) {
    return checked ? QStringLiteral("true") : QStringLiteral("false");
}

// Paths go to the C library in the file system's representation; a name is the last path
// component, taken before that conversion.
QByteArray fileSystemPath(const QString &path) {
    return QFile::encodeName(path);
}
QByteArray lastComponent(const QString &path) {
    return QFile::encodeName(QFileInfo(path).fileName());
}

void closeIfOpen(FILE *&fp) {
    if (fp) {
        std::fclose(fp);
        fp = nullptr;
    }
}

QString engineMessage(const char *format, const char *name) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    char text[1024];
    std::snprintf(text, sizeof text, format, name ? name : "");
#pragma GCC diagnostic pop
    return QString::fromLocal8Bit(text);
}

} // namespace

AppController::AppController(QObject *parent) : QObject(parent) {}

AppController::~AppController() {
    cancelRun();
    m_engine.waitForEnd();
    if (::app == this) {
        ::app = nullptr;
    }
}

void AppController::awakeFromNib() {
    ::app = this;
    varn::free_names();
    hadError = false;
    patchSaveDirectory = stored("psDir");
    fileSaveDirectory = stored("fsDir");
    for (const BoxSetting &setting : box_settings) {
        LWFileDropBox *box = this->*setting.box;
        box->setDefaultDirectory(stored(setting.key));
        box->setDefaultText(setting.defaultText);
        box->setOpenMessage(setting.openMessage);
    }
    compactPatch->setChecked(stored(compact_key) == storedChoice(true));
}

void AppController::dropBoxReceivedFiles(LWFileDropBox *sender, const QStringList *files) {
    LWFileDropBox *target = nullptr;
    for (const BoxSetting &setting : box_settings) {
        if (this->*setting.box == sender) {
            target = sender;
            break;
        }
    }
    if (!target || !files || files->isEmpty()) {
        return;
    }
    const QString &path = files->first();
    bool isDirectory = false;
    if (platform::Files::fileExists(path, &isDirectory) && !isDirectory) {
        target->setFilePath(path);
    }
}

bool AppController::applicationOpenFile(QObject *, const QString &filename) {
    tabs->setCurrentIndex(0);
    patchFileView->setFilePath(filename);
    return true;
}

void AppController::freeNames() {
    varn::free_names();
}

int AppController::selectedTab() const {
    return tabs->currentIndex();
}

bool AppController::validateMenuItem(const QAction *item) const {
    bool known = false;
    int action = item->data().toInt(&known);
    if (!known) {
        return true;
    }
    switch (action) {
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
    if (compact != platform::Preferences::value(compact_key).value_or(storedChoice(false))) {
        platform::Preferences::setValue(compact_key, compact);
    }
    platform::Preferences::synchronize();
    platform::Process::exit(0);
}

void AppController::pickOriginalFile(QObject *sender) {
    (selectedTab() == 1 ? cOrigFileView : origFileView)->pickFile(sender);
}

void AppController::pickModifiedFile(QObject *sender) {
    cModiFileView->pickFile(sender);
}

void AppController::pickPatchFile(QObject *sender) {
    patchFileView->pickFile(sender);
}

void AppController::displayErrorMessage(const QString &message) {
    hadError = true;
    endProgress();
    m_alerts.enqueue(message);
    if (!m_alertShowing) {
        showNextAlert();
    }
}

void AppController::showNextAlert() {
    m_alertShowing = true;
    platform::Alert::begin(window, m_alerts.dequeue(), [this](int returnCode) {
        _alertEnd(nullptr, returnCode, nullptr);
        m_alertShowing = false;
        if (!m_alerts.isEmpty()) {
            showNextAlert();
        }
    });
}

void AppController::_alertEnd(QObject *, int, void *) {}

void AppController::_progressEnd(QObject *, int, void *) {}

void AppController::endProgress() {
    platform::Sheet::end(progressWindow);
    progressWindow->hide();
}

void AppController::cancelRun() {
    if (isRunning()) {
        varn::request_cancel();
    }
}

void AppController::runEngine(const char *status, std::function<void()> entry,
                              std::function<void()> after) {
    varn::clear_cancel();
    varn::update_progess_message("%s", status);
    platform::Sheet::begin(progressWindow, window, [this](int returnCode) {
        _progressEnd(progressWindow, returnCode, nullptr);
    });
    hadError = false;
    m_engine.start(std::move(entry), std::move(after));
}

void AppController::finishOutput() {
    if (hadError || varn::cancel_requested()) {
        varn::pending_discard(m_output);
        return;
    }
    if (int error = varn::pending_commit(m_output, true)) {
        (void)error;
        displayErrorMessage(engineMessage(varn::msg_could_not_write,
                                          lastComponent(QString::fromStdString(m_newFpath))));
    }
}

void AppController::applyPatch(QObject *) {
    if (isRunning()) {
        return;
    }
    const QString original = origFileView->filePath();
    const QString patch = patchFileView->filePath();
    if (original.isNull()) {
        displayErrorMessage("Please select the original file.");
        return;
    }
    if (patch.isNull()) {
        displayErrorMessage("Please select the patch file.");
        return;
    }
    const QByteArray originalPath = fileSystemPath(original);
    const QByteArray patchPath = fileSystemPath(patch);
    freeNames();
    // Named before anything is opened, so that the engine's messages can name the patch.
    varn::set_name(varn::fromname, lastComponent(original));
    varn::set_name(varn::patchname, lastComponent(patch));

    if (!(varn::patchfp = varn::input_open(patchPath))) {
        displayErrorMessage("Could not open patch file.");
        return;
    }
    // A compact patch is known by its magic; any other file is taken for a plain patch.
    m_compactRun = varn::is_compact_patch(varn::patchfp);
    if (!(m_compactRun ? varn::compact_test_patch() : varn::test_patch())) {
        displayErrorMessage("Invalid patch file."); // after the check's own message
        closeIfOpen(varn::patchfp);
        return;
    }
    if (!(varn::fromfp = varn::input_open(originalPath))) {
        displayErrorMessage("Could not open original file.");
        closeIfOpen(varn::patchfp);
        return;
    }
    // The recorded name is only a name: never a path, never control characters.
    platform::FilePanel::beginSave(window, tr("Save the Rebuilt File"), QString(),
                                   fileSaveDirectory, plainFileName(varn::toname),
                                   [this](const platform::PanelResult &panel) {
                                       _applyPatchEnd(panel, panel.returnCode, nullptr);
                                   });
}

void AppController::_applyPatchEnd(const platform::PanelResult &panel, int returnCode, void *) {
    if (returnCode != 1) {
        closeIfOpen(varn::fromfp);
        closeIfOpen(varn::patchfp);
        emit workflowFinished();
        return;
    }
    fileSaveDirectory = panel.directory;
    m_newFpath = fileSystemPath(panel.filename).toStdString();
    varn::set_name(varn::toname, lastComponent(panel.filename));

    // The rebuilt file keeps the original's read, write and execute bits, so that a patched
    // program stays runnable; set-id and sticky bits are not carried over. It is written
    // beside the target and moved over it only after a successful run.
    struct stat original {};
    mode_t mode = fstat(fileno(varn::fromfp), &original) == 0 ? (original.st_mode & 0777)
                                                              : varn::new_file_mode();
    if (!(varn::tofp = varn::pending_open(m_output, m_newFpath, mode))) {
        displayErrorMessage("Could not open output file.");
        m_newFpath.clear();
        closeIfOpen(varn::fromfp);
        closeIfOpen(varn::patchfp);
        emit workflowFinished();
        return;
    }
    runEngine(
        "Applying Patch...",
        [compact = m_compactRun] { compact ? varn::compact_apply() : varn::varnpatch(); },
        [this] {
            // Either format's apply closes all three streams when it succeeds.
            closeIfOpen(varn::fromfp);
            closeIfOpen(varn::patchfp);
            closeIfOpen(varn::tofp);
            finishOutput();
            m_newFpath.clear();
            endProgress();
            emit workflowFinished();
        });
}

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
    const QByteArray originalPath = fileSystemPath(original);
    const QByteArray modifiedPath = fileSystemPath(modified);
    m_compactRun = compactPatch->isChecked();
    freeNames(); // patchname stays unset until the output is chosen
    varn::set_name(varn::fromname, lastComponent(original));
    varn::set_name(varn::toname, lastComponent(modified));

    if (!(varn::fromfp = varn::input_open(originalPath))) {
        displayErrorMessage("Could not open original file.");
        return;
    }
    if (!(varn::tofp = varn::input_open(modifiedPath))) {
        displayErrorMessage("Could not open modified file.");
        closeIfOpen(varn::fromfp);
        return;
    }
    platform::FilePanel::beginSave(window, tr("Save the Patch"), "vrn", patchSaveDirectory,
                                   "Patch File.vrn", [this](const platform::PanelResult &panel) {
                                       _createPatchEnd(panel, panel.returnCode, nullptr);
                                   });
}

void AppController::_createPatchEnd(const platform::PanelResult &panel, int returnCode, void *) {
    if (returnCode != 1) {
        closeIfOpen(varn::tofp);
        closeIfOpen(varn::fromfp);
        emit workflowFinished();
        return;
    }
    patchSaveDirectory = panel.directory;
    m_newFpath = fileSystemPath(panel.filename).toStdString();
    varn::set_name(varn::patchname, lastComponent(panel.filename));
    // Written beside the target and moved over it only after a successful run, so that a
    // failed run leaves no patch and choosing an input as the patch loses nothing.
    if (!(varn::patchfp = varn::pending_open(m_output, m_newFpath, varn::new_file_mode()))) {
        displayErrorMessage("Could not open output patch file.");
        m_newFpath.clear();
        closeIfOpen(varn::tofp);
        closeIfOpen(varn::fromfp);
        emit workflowFinished();
        return;
    }
    runEngine(
        "Creating Patch...",
        [compact = m_compactRun] { compact ? varn::compact_diff() : varn::varndiff(); },
        [this] {
            // Either format's create closes the patch when it succeeds and may have on a
            // failure; each stream is closed once, whichever way the run ended.
            closeIfOpen(varn::tofp);
            closeIfOpen(varn::fromfp);
            closeIfOpen(varn::patchfp);
            finishOutput();
            m_newFpath.clear();
            endProgress();
            emit workflowFinished();
        });
}

void AppController::updatePatchExpectation() {
    if (!patchExpectation || isRunning()) {
        return;
    }
    patchExpectation->setText(
        describePatchExpectation(patchFileView->filePath(), origFileView->filePath()));
}

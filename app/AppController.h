// The one controller of the desktop app: it starts the window up, routes dropped, picked
// and opened files to the boxes, validates the menu by tab, remembers six folders and the
// choice of a compact patch across runs, reports errors as alerts, and drives the engine for
// the apply and create workflows, in either patch format.
#pragma once

#include "EngineRun.h"
#include "LWFileDropBox.h"
#include "core/output.h"
#include "engine.h"
#include "folders/folders.h"

#include <QObject>
#include <QQueue>
#include <QString>
#include <memory>
#include <string>

class QAction;
class QCheckBox;
class QDialog;
class QLabel;
class QTabWidget;
class QWidget;

namespace platform {
struct PanelResult;
}

class AppController : public QObject, public LWFileDropBoxDelegate {
    Q_OBJECT

  public:
    // The actions that menu items and buttons send, carried in a QAction's data so that
    // validateMenuItem can tell them apart.
    enum Action {
        PickOriginalFile = 100,
        PickModifiedFile,
        PickPatchFile,
        CreatePatch,
        ApplyPatch,
    };

    explicit AppController(QObject *parent = nullptr);
    ~AppController() override;

    // Outlets, connected when the interface is built; the interface owns what they point to.
    QWidget *window = nullptr;
    QDialog *progressWindow = nullptr;
    QTabWidget *tabs = nullptr;
    LWFileDropBox *origFileView = nullptr;
    LWFileDropBox *patchFileView = nullptr;
    LWFileDropBox *cOrigFileView = nullptr;
    LWFileDropBox *cModiFileView = nullptr;
    QLabel *patchExpectation = nullptr; // the apply tab's line about the chosen patch
    QCheckBox *compactPatch = nullptr;  // the create tab's choice of the compact format

    // Where the last patch and the last patched file were saved; null while unknown.
    QString patchSaveDirectory;
    QString fileSaveDirectory;
    // Set by every error report; cleared at start-up and right before each engine run, and
    // read right after it to learn whether the run failed.
    bool hadError = false;

    // Start-up, once the interface is built: the engine's names unset, the remembered folders
    // and the compact choice restored, each box's texts given.
    void awakeFromNib();

    void dropBoxReceivedFiles(LWFileDropBox *sender, const QStringList *files) override;

    // Shows one error: marks the run as failed, takes the progress window down, and queues a
    // warning alert with one "OK" button. Alerts show one after another, in the order
    // reported; none replaces another.
    void displayErrorMessage(const QString &message);
    void _alertEnd(QObject *alert, int returnCode, void *contextInfo);

    // Checks the apply tab's files, opens them, has the engine check the patch in the format
    // it is in, and asks where to save the rebuilt file. The save panel's end runs the engine.
    void _applyPatchEnd(const platform::PanelResult &panel, int returnCode, void *contextInfo);
    void _progressEnd(QObject *window, int returnCode, void *contextInfo);
    // A folder original: the choice between a new folder and an update in place, then the
    // save panel of the new folder or the confirmation that names the folder.
    void _folderChoiceEnd(int answer);
    void _applyFolderEnd(const platform::PanelResult &panel, int returnCode, void *contextInfo);
    void _inPlaceConfirmEnd(int answer);
    // Checks the create tab's files, opens them, and asks where to save the patch; it is
    // compact when the create tab's check box says so.
    void _createPatchEnd(const platform::PanelResult &panel, int returnCode, void *contextInfo);

    // Discards the engine's three names, in the order fromname, toname, patchname.
    void freeNames();
    // The main window closes: the remembered folders and the compact choice (once it differs
    // from what is stored) are written and the application ends
    // with status 0. Only the main window reports here. A run still going is cancelled and
    // waited for first.
    void windowWillClose(QObject *notification);
    // Whether a menu item is enabled, by its action and the selected tab.
    bool validateMenuItem(const QAction *item) const;
    // A file opened through the application becomes the apply tab's patch file, unchecked.
    bool applicationOpenFile(QObject *application, const QString &filename);

    // Whether the engine is running; the progress window shows meanwhile.
    bool isRunning() const { return m_engine.isRunning(); }
    // Waits until a run going on has ended (its end included), handling events meanwhile.
    void waitForRun() { m_engine.waitForEnd(); }

  signals:
    // A workflow's save panel has ended and everything after it is done: the panel was
    // cancelled, the output could not be opened, or the engine's run has ended.
    void workflowFinished();

  public slots:
    void applyPatch(QObject *sender);
    void createPatch(QObject *sender);
    void pickOriginalFile(QObject *sender);
    void pickModifiedFile(QObject *sender);
    void pickPatchFile(QObject *sender);
    // The progress window's Cancel: the engine stops at its next progress point.
    void cancelRun();
    // Says on the apply tab what the chosen patch expects of the original.
    void updatePatchExpectation();

    // The engine run of the workflow under way (or of the last one): its streams, names and
    // sinks, as the window's tests look at them.
    varn::run &engineRun() { return *m_run; }

  private:
    int selectedTab() const;
    void showNextAlert();
    // Sets the first status text, shows the progress window, clears the error and cancel
    // marks, and runs `entry` on the engine's thread; `after` runs here once it returned.
    void runEngine(const char *status, std::function<void()> entry, std::function<void()> after);
    // The end of every run: the output is moved into place only after a run that reported
    // nothing and was not cancelled; otherwise it is discarded and the target stays as it was.
    void finishOutput();
    void endProgress();

    QQueue<QString> m_alerts;
    bool m_alertShowing = false;
    EngineRun m_engine;
    // A fresh engine run for each workflow, with the window's sinks and the process's guard of
    // mapped files; the session it belongs to keeps the index budget from create to create.
    void newRun();
    std::unique_ptr<varn::run> m_run;
    varn::session m_session;
    varn::description m_recorded; // what the patch of the apply under way records
    varn::pending_output m_output;
    std::string m_newFpath;    // the chosen output's path, for the length of one run
    bool m_compactRun = false; // whether the workflow under way writes a compact patch
    // A folder workflow: the two folders (the old one and, for create or a new folder, the
    // other), whether it updates the old one in place, and the checked patch.
    void applyFolderPatch(const QString &original, const QString &patch);
    void runFolderApply();
    bool m_folderRun = false;
    bool m_inPlace = false;
    std::string m_oldFolder;
    std::string m_newFolder;
    QString m_oldFolderName;
    std::unique_ptr<varn::folder_patch> m_folderPatch;
    varn::folder_outcome m_folderOutcome;
};

// The one controller, set first thing by its awakeFromNib.
extern AppController *app;

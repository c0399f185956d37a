// The one controller of the desktop app: it starts the window up, routes dropped, picked
// and opened files to the boxes, validates the menu by tab, remembers six folders across
// runs, and drives the engine for the apply and create workflows.
#pragma once

#include "LWFileDropBox.h"

#include <QObject>
#include <QString>

class QAction;
class QDialog;
class QTabWidget;
class QWidget;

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

    // Outlets, connected when the interface is built; the interface owns what they point to.
    QWidget *window = nullptr;
    QDialog *progressWindow = nullptr;
    QTabWidget *tabs = nullptr;
    LWFileDropBox *origFileView = nullptr;
    LWFileDropBox *patchFileView = nullptr;
    LWFileDropBox *cOrigFileView = nullptr;
    LWFileDropBox *cModiFileView = nullptr;

    // Where the last patch and the last patched file were saved; null while unknown.
    QString patchSaveDirectory;
    QString fileSaveDirectory;
    // Set by every error report; cleared at start-up and right before each engine run, and
    // read right after it to learn whether the run failed.
    bool hadError = false;

    // Start-up, once the interface is built: the engine's names unset, the remembered folders
    // restored, each box's texts given.
    void awakeFromNib();

    void dropBoxReceivedFiles(LWFileDropBox *sender, const QStringList *files) override;
    // A file opened through the application becomes the apply tab's patch file, unchecked.
    bool applicationOpenFile(QObject *application, const QString &filename);

    // Discards the engine's three names, in the order fromname, toname, patchname.
    void freeNames();
    // Whether a menu item is enabled, by its action and the selected tab.
    bool validateMenuItem(const QAction *item) const;
    // The main window closes: the remembered folders are written and the application ends
    // with status 0. Only the main window reports here.
    void windowWillClose(QObject *notification);

  public slots:
    void applyPatch(QObject *sender);
    void createPatch(QObject *sender);
    void pickOriginalFile(QObject *sender);
    void pickModifiedFile(QObject *sender);
    void pickPatchFile(QObject *sender);

  private:
    int selectedTab() const;
};

// The one controller, set first thing by its awakeFromNib.
extern AppController *app;

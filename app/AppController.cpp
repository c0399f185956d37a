#include "AppController.h"

#include "Files.h"
#include "Preferences.h"
#include "Process.h"
#include "state.h"

#include <QAction>
#include <QTabWidget>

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

QString stored(const char *key) {
    std::optional<QString> value = platform::Preferences::value(key);
    return value ? *value : QString();
}

} // namespace

AppController::AppController(QObject *parent) : QObject(parent) {}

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

void AppController::applyPatch(QObject *) {}

void AppController::createPatch(QObject *) {}

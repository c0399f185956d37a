// Open and save panels, shown as sheets over QFileDialog.
#pragma once

#include <QString>
#include <functional>
#include <optional>

class QWidget;

namespace platform {

// What a panel ended with. After OK, `directory` is the folder the panel showed and
// `filename` the chosen file's absolute path; after cancel both are empty.
struct PanelResult {
    int returnCode = 0; // 1 for OK
    QString directory;
    QString filename;
};

class FilePanel {
  public:
    using Completion = std::function<void(const PanelResult &panel)>;

    // An open panel for one existing file (folders cannot be chosen, any file type will do).
    // `message` is shown as the panel's title when set. It starts in `directory` with `file`
    // preselected; either may be null, and then the panel chooses.
    static void beginOpen(QWidget *window, const QString &message, const QString &directory,
                          const QString &file, const Completion &done);

    // An open panel for one existing folder, otherwise as beginOpen.
    static void beginOpenFolder(QWidget *window, const QString &message, const QString &directory,
                                const Completion &done);

    // A save panel that asks before replacing a file. With a `requiredFileType` ("vrn") a
    // chosen name that does not end in ".vrn" gets that extension; without one the name is
    // taken as typed.
    static void beginSave(QWidget *window, const QString &title, const QString &requiredFileType,
                          const QString &directory, const QString &file, const Completion &done);

    // The name a save panel with `requiredFileType` makes of the name typed.
    static QString withRequiredFileType(const QString &path, const QString &requiredFileType);

    // Test hooks. Each answer is used by the next panel begun, in the order given: that panel
    // is not shown and ends, after its begin has returned, with OK and `path` (made absolute,
    // the extension rule applied) or with cancel.
    static void setNextFileName(const QString &path);
    static void setNextCancel();
    static int pendingAnswers();
    static void clearAnswers();

    // What the last panel begun was offered, for tests to check.
    struct Offer {
        bool save = false;
        QString message; // the open panel's message or the save panel's title
        QString directory;
        QString file;
        QString requiredFileType;
    };
    static std::optional<Offer> lastOffer();
    static void clearLastOffer();
};

} // namespace platform

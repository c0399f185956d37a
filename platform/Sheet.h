// Dialogs attached to a window: shown window-modal, returning at once, with a completion
// callback that runs later, once, on the user-interface thread.
#pragma once

#include <QList>
#include <functional>

class QDialog;
class QWidget;

namespace platform {

class Sheet {
  public:
    // 1 when the dialog was accepted, anything else for cancel.
    using Completion = std::function<void(int returnCode)>;

    // Shows `dialog` window-modal on `window` (its parent) and returns at once. `done` runs
    // exactly once, when the dialog finishes, however it finishes.
    static void begin(QDialog *dialog, QWidget *window, Completion done);

    // Finishes a showing sheet as cancelled (its completion runs with 0) and hides it. A dialog
    // that is not showing is left alone, so ending twice is harmless.
    static void end(QDialog *dialog);

    // The dialogs showing as sheets on `window` right now, oldest first. Tests use it to find
    // the window a person would see.
    static QList<QDialog *> showing(const QWidget *window);
};

} // namespace platform

/*
 * Opens dialogs window-modal and tracks them in a shared list from begin until they finish. end
 * only calls done(); the finished signal then unlists the dialog and runs the completion.
 */
#include "Sheet.h"

#include <QDialog>
#include <QPointer>
#include <memory>

namespace platform {

namespace {

// QPointer turns null when a dialog is deleted; showing clears such entries before dereferencing
// the rest.
QList<QPointer<QDialog>> &begun() {
    static QList<QPointer<QDialog>> dialogs;
    return dialogs;
}

} // namespace

void Sheet::begin(QDialog *dialog, QWidget *window, Completion done) {
    if (window && dialog->parentWidget() != window) {
        // Without Qt::Dialog in the flags, the reparented dialog would be embedded in its parent.
        dialog->setParent(window, dialog->windowFlags() | Qt::Dialog);
    }
    dialog->setWindowModality(Qt::WindowModal);
    begun().append(dialog);

    // The connection removes itself before calling back, so a dialog begun again later
    // gets a fresh completion and this one never runs twice.
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = QObject::connect(dialog, &QDialog::finished, dialog,
                                   [dialog, connection, done = std::move(done)](int result) {
                                       QObject::disconnect(*connection);
                                       // Unlisted before the callback, so a completion that asks
                                       // showing() no longer finds it.
                                       begun().removeAll(dialog);
                                       if (done) {
                                           done(result == QDialog::Accepted ? 1 : 0);
                                       }
                                   });
    dialog->open();
}

void Sheet::end(QDialog *dialog) {
    if (dialog && dialog->isVisible()) {
        dialog->done(QDialog::Rejected);
    }
}

QList<QDialog *> Sheet::showing(const QWidget *window) {
    QList<QDialog *> result;
    begun().removeAll(nullptr);
    for (const QPointer<QDialog> &dialog : begun()) {
        if (dialog->isVisible() && dialog->parentWidget() == window) {
            result.append(dialog);
        }
    }
    return result;
}

} // namespace platform

/*
 * Lays out the progress dialog and turns each way of dismissing it into one request to cancel.
 * Cancel, Escape and closing all meet in requestCancel, which disables the button and emits the
 * signal; nothing here hides the window. Showing the window arms the button again for the next
 * run.
 */
#include "ProgressWindow.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

ProgressWindow::ProgressWindow(QWidget *parent) : QDialog(parent) {
    setObjectName("progressWindow");
    setWindowTitle(tr("VarnPatch"));
    setMinimumWidth(380);

    m_text = new QLabel(this);
    m_text->setObjectName("progressText");
    m_text->setTextFormat(Qt::PlainText);
    // Status texts come with their final line break: two lines keep the window still.
    m_text->setMinimumHeight(m_text->fontMetrics().lineSpacing() * 2);
    m_text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_bar = new QProgressBar(this);
    m_bar->setObjectName("progress");
    m_bar->setAccessibleName(tr("Progress"));
    m_bar->setTextVisible(false);
    m_timeLeft = new QLabel(this);
    m_timeLeft->setObjectName("timeLeft");
    m_timeLeft->setTextFormat(Qt::PlainText);
    // One line, empty until a run has gone on for long enough: the window stays still.
    m_timeLeft->setMinimumHeight(m_timeLeft->fontMetrics().lineSpacing());
    m_cancel = new QPushButton(tr("Cancel"), this);
    m_cancel->setObjectName("cancelButton");
    // Keeps Enter from pressing Cancel, which a dialog's push buttons otherwise allow.
    m_cancel->setAutoDefault(false);
    connect(m_cancel, &QPushButton::clicked, this, &ProgressWindow::requestCancel);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 18, 20, 16);
    layout->setSpacing(10);
    layout->addWidget(m_text);
    layout->addWidget(m_bar);
    auto *buttons = new QHBoxLayout;
    buttons->addWidget(m_timeLeft);
    buttons->addStretch(1);
    buttons->addWidget(m_cancel);
    layout->addLayout(buttons);
}

void ProgressWindow::requestCancel() {
    // The disabled button doubles as the mark that a request is already out, so repeated Escapes
    // or closes emit nothing more.
    if (!m_cancel->isEnabled()) {
        return;
    }
    m_cancel->setEnabled(false);
    m_cancel->setText(tr("Cancelling…"));
    emit cancelRequested();
}

// QDialog's own reject would hide the dialog, so it is deliberately not called.
void ProgressWindow::reject() {
    requestCancel();
}

void ProgressWindow::closeEvent(QCloseEvent *event) {
    // An ignored close event leaves the window open.
    event->ignore();
    requestCancel();
}

void ProgressWindow::showEvent(QShowEvent *event) {
    m_cancel->setEnabled(true);
    m_cancel->setText(tr("Cancel"));
    QDialog::showEvent(event);
}

#include "ProgressController.h"

#include "Redraw.h"

#include <QLabel>
#include <QProgressBar>

ProgressController *pc = nullptr;

namespace {
void setIndeterminate(QProgressBar *bar, bool indeterminate) {
    bar->setRange(0, indeterminate ? 0 : 100);
}
} // namespace

ProgressController::ProgressController(QObject *parent) : QObject(parent) {}

void ProgressController::awakeFromNib() {
    ::pc = this;
    m_percent = -1.0;
    setIndeterminate(progress, true);
}

void ProgressController::setPercent(double newsetting) {
    if (m_percent < 0.0) {
        setIndeterminate(progress, false);
    }
    m_percent = newsetting;
    progress->setValue(static_cast<int>(newsetting));
    platform::Redraw::displayIfNeeded(progress);
    if (m_percent > 99.0) {
        setIndeterminate(progress, true);
        m_percent = -1.0;
    }
}

void ProgressController::setProgressMessage(const QString &message) {
    progressText->setText(message);
    platform::Redraw::displayIfNeeded(progressText);
}

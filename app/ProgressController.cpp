/*
 * Drives the progress bar, the status text and the estimate of time left. The sign of m_percent is
 * the state: negative means no run is showing percentages, so the next one starts the clock and
 * the estimate. The outlets must be connected before awakeFromNib, which already uses the bar.
 */
#include "ProgressController.h"

#include "Redraw.h"

#include <QLabel>
#include <QProgressBar>
#include <chrono>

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

qint64 ProgressController::steadyMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

QString ProgressController::timeLeftText(qint64 seconds) {
    // Anything below one second reads as 1 s. Minutes round to the nearest: 89 s gives 1 min, 90 s
    // gives 2.
    if (seconds < 60) {
        return tr("About %1 s left").arg(seconds < 1 ? 1 : seconds);
    }
    return tr("About %1 min left").arg((seconds + 30) / 60);
}

// Shown once the run has gone on for 10 seconds, and only while it is moving: the rate is
// that of the whole run since its first percentage.
void ProgressController::showTimeLeft() {
    if (!timeLeft) {
        return;
    }
    const qint64 elapsed = m_now() - m_startedAt;
    const double done = m_percent - m_startPercent;
    QString text;
    // Progress above zero also keeps the division below valid. Started at 10 and now at 30 after
    // 20 s, the run has 20 * 70 / 20 = 70 s left, shown as 1 min.
    if (m_percent >= 0.0 && m_percent <= 99.0 && elapsed >= 10000 && done > 0.0) {
        text = timeLeftText(static_cast<qint64>(elapsed / 1000.0 * (100.0 - m_percent) / done));
    }
    if (timeLeft->text() != text) {
        timeLeft->setText(text);
        platform::Redraw::displayIfNeeded(timeLeft);
    }
}

void ProgressController::setPercent(double newsetting) {
    if (m_percent < 0.0) {
        setIndeterminate(progress, false);
        m_startedAt = m_now();
        m_startPercent = newsetting;
    }
    m_percent = newsetting;
    progress->setValue(static_cast<int>(newsetting));
    platform::Redraw::displayIfNeeded(progress);
    showTimeLeft();
    if (m_percent > 99.0) {
        setIndeterminate(progress, true);
        m_percent = -1.0;
        showTimeLeft();
    }
}

void ProgressController::setProgressMessage(const QString &message) {
    progressText->setText(message);
    platform::Redraw::displayIfNeeded(progressText);
}

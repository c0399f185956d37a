// The progress window's bar and status text. The bar starts indeterminate, turns
// determinate with the first percentage, and turns indeterminate again after a value above
// 99, so that the next run starts indeterminate too. Once a run has shown percentages for
// 10 seconds, the time it has left, at the rate it has gone since its first percentage, is
// shown below the bar.
#pragma once

#include <QObject>
#include <QString>
#include <QtGlobal>

class QDialog;
class QLabel;
class QProgressBar;

class ProgressController : public QObject {
    Q_OBJECT

  public:
    explicit ProgressController(QObject *parent = nullptr);

    // Outlets, connected when the interface is built.
    QDialog *window = nullptr;
    QProgressBar *progress = nullptr; // 0 to 100; indeterminate is the range 0..0
    QLabel *progressText = nullptr;
    QLabel *timeLeft = nullptr; // empty until the run has gone on for long enough

    // Once the interface is built: `pc` becomes this object and the bar indeterminate.
    void awakeFromNib();
    // The last percentage shown; -1 while the bar is indeterminate.
    double percent() const { return m_percent; }
    // Shows a percentage at once; a value above 99 is drawn, then the bar turns indeterminate.
    void setPercent(double newsetting);
    // Shows a status text at once, as given (a final line break included).
    void setProgressMessage(const QString &message);

    // The clock the time left is measured by, in milliseconds (tests lend one of their own).
    using clock = qint64 (*)();
    void setClock(clock now) { m_now = now; }
    // The text for `seconds` left: "About 40 s left", "About 3 min left".
    static QString timeLeftText(qint64 seconds);

  private:
    static qint64 steadyMilliseconds();
    void showTimeLeft();

    double m_percent = -1.0;
    clock m_now = &steadyMilliseconds;
    qint64 m_startedAt = 0;      // when the run showed its first percentage
    double m_startPercent = 0.0; // and which
};

// The one progress controller, set by its awakeFromNib.
extern ProgressController *pc;

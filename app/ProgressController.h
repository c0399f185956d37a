// The progress window's bar and status text. The bar starts indeterminate, turns
// determinate with the first percentage, and turns indeterminate again after a value above
// 99, so that the next run starts indeterminate too.
#pragma once

#include <QObject>
#include <QString>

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

    // Once the interface is built: `pc` becomes this object and the bar indeterminate.
    void awakeFromNib();
    // The last percentage shown; -1 while the bar is indeterminate.
    double percent() const { return m_percent; }
    // Shows a percentage at once; a value above 99 is drawn, then the bar turns indeterminate.
    void setPercent(double newsetting);
    // Shows a status text at once, as given (a final line break included).
    void setProgressMessage(const QString &message);

  private:
    double m_percent = -1.0;
};

// The one progress controller, set by its awakeFromNib.
extern ProgressController *pc;

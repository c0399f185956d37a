// The window shown while the engine runs: a bar, a status text, the time left of a long run
// and a Cancel button.
#pragma once

#include <QDialog>

class QLabel;
class QProgressBar;
class QPushButton;

class ProgressWindow : public QDialog {
    Q_OBJECT

  public:
    explicit ProgressWindow(QWidget *parent = nullptr);

    QProgressBar *bar() const { return m_bar; }
    QLabel *text() const { return m_text; }
    QLabel *timeLeft() const { return m_timeLeft; }
    QPushButton *cancelButton() const { return m_cancel; }

  signals:
    // The person asked to stop the run: Cancel, Escape, or closing the window.
    void cancelRequested();

  public slots:
    // Escape and closing do not take the window down: they ask for a cancel, and the run
    // ends the window when it has stopped.
    void reject() override;

  protected:
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;

  private:
    void requestCancel();

    QProgressBar *m_bar;
    QLabel *m_text;
    QLabel *m_timeLeft;
    QPushButton *m_cancel;
};

// Alerts: a warning with the one button "OK", or a question with buttons of its own, shown as
// a sheet on a window.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>

class QWidget;

namespace platform {

class Alert {
  public:
    // Shows `message` as the alert's text (plain text, never markup) and returns at once.
    // `done` runs once when the alert is dismissed, with 1 for its "OK" button.
    static void begin(QWidget *window, const QString &message,
                      const std::function<void(int)> &done);

    // Shows `message` with one button for each of `buttons`, in order, the first the default
    // and the last the one Escape presses, and returns at once. `done` runs once with the
    // number of the button pressed, counted from 1.
    static void beginChoice(QWidget *window, const QString &message, const QStringList &buttons,
                            const std::function<void(int)> &done);

    // Test hooks. Each answer is used by the next alert or choice begun: that alert is not shown
    // and ends with the answer once begin has returned.
    static void setNextAnswer(int answer);
    static void clearAnswers();

    // Every message begun since the last clearShown, in order, answered or not.
    static QStringList shown();
    static void clearShown();
};

} // namespace platform

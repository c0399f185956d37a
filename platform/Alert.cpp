/*
 * Builds warning and question boxes, hands them to Sheet::begin and reports the button pressed
 * through a callback. Both begin functions first ask answered(), which logs the message and may
 * take a queued answer instead of letting a box be built. The queue and the log are shared by the
 * whole process, so an answer left over goes to the next alert begun, whichever window that is
 * for.
 */
#include "Alert.h"

#include "Sheet.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QQueue>
#include <QTimer>

namespace platform {

namespace {

QQueue<int> &answers() {
    static QQueue<int> queue;
    return queue;
}

QStringList &record() {
    static QStringList messages;
    return messages;
}

// Records the message and, when a test has queued an answer, gives it to `done` as a person
// would have, from the event loop: true then, and no box is shown.
bool answered(QWidget *window, const QString &message, const std::function<void(int)> &done) {
    record().append(message);
    if (answers().isEmpty()) {
        return false;
    }
    int answer = answers().dequeue();
    // The context ties the timer to the window: if the window is destroyed before the event loop
    // gets here, `done` is never called. Without a window the application object takes that place.
    QObject *context = window ? static_cast<QObject *>(window) : QCoreApplication::instance();
    QTimer::singleShot(0, context, [done, answer] {
        if (done) {
            done(answer);
        }
    });
    return true;
}

} // namespace

void Alert::begin(QWidget *window, const QString &message, const std::function<void(int)> &done) {
    if (answered(window, message, done)) {
        return;
    }

    auto *box = new QMessageBox(window);
    box->setObjectName("alert");
    box->setIcon(QMessageBox::Warning);
    box->setWindowTitle(QCoreApplication::applicationName());
    box->setTextFormat(Qt::PlainText);
    // Messages end with a line break, which the box leaves out; the one that starts with a
    // line break keeps it there.
    QString text = message;
    // Removes every trailing break, so "Disk full\n\n" shows as "Disk full". The log keeps the
    // message as it was passed.
    while (text.endsWith('\n')) {
        text.chop(1);
    }
    box->setText(text);
    QPushButton *ok = box->addButton(QMessageBox::tr("OK"), QMessageBox::AcceptRole);
    ok->setObjectName("okButton");
    box->setDefaultButton(ok);
    box->setEscapeButton(ok);
    Sheet::begin(box, window, [box, done](int) {
        // Destruction waits for the event loop, because the box may still be in the middle of
        // reporting its end when this callback runs.
        box->deleteLater();
        if (done) {
            done(1);
        }
    });
}

void Alert::beginChoice(QWidget *window, const QString &message, const QStringList &buttons,
                        const std::function<void(int)> &done) {
    if (answered(window, message, done)) {
        return;
    }
    auto *box = new QMessageBox(window);
    box->setObjectName("choice");
    box->setIcon(QMessageBox::Question);
    box->setWindowTitle(QCoreApplication::applicationName());
    box->setTextFormat(Qt::PlainText);
    box->setText(message);
    QList<QPushButton *> pressed;
    // The last button gets the reject role, even when it is the only one. Object names count from
    // 1, like the answers: the second button is "choice2" and reports 2.
    for (int k = 0; k < buttons.size(); ++k) {
        QPushButton *button =
            box->addButton(buttons[k], k + 1 == buttons.size() ? QMessageBox::RejectRole
                                                               : QMessageBox::AcceptRole);
        button->setObjectName(QStringLiteral("choice%1").arg(k + 1));
        pressed << button;
    }
    if (!pressed.isEmpty()) {
        box->setDefaultButton(pressed.first());
        box->setEscapeButton(pressed.last());
    }
    Sheet::begin(box, window, [box, done, pressed](int) {
        // indexOf gives -1 when the box closed without one of these buttons, which makes `answer`
        // 0 and reports the last button instead. Of three buttons, the second gives 1 + 1 = 2 and
        // no match gives 3. An empty button list reports 0.
        int answer = static_cast<int>(pressed.indexOf(box->clickedButton())) + 1;
        box->deleteLater();
        if (done) {
            done(answer > 0 ? answer : static_cast<int>(pressed.size()));
        }
    });
}

void Alert::setNextAnswer(int answer) {
    // The number reaches `done` unchanged, so it has to suit the alert that takes it: 1 for begin,
    // 1 to the number of buttons for beginChoice.
    answers().enqueue(answer);
}

void Alert::clearAnswers() {
    answers().clear();
}

QStringList Alert::shown() {
    return record();
}

void Alert::clearShown() {
    record().clear();
}

} // namespace platform

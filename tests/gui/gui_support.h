// Helpers for the desktop app's tests: fresh hooks and preferences per test, the real
// window built as the program builds it, real drag events, and counting paints.
#pragma once

#include <QMimeData>
#include <QObject>
#include <QPointF>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <memory>

class AppController;
class MainWindow;
class QWidget;

namespace guitest {

// Puts every platform hook back to its start and gives the test an empty preference store.
void resetPlatform();

// Writes a small file `name` in `folder` and returns its path.
QString touch(const QString &folder, const QString &name, const QByteArray &bytes = "data");

// A drag carrying `paths` as local file URLs, in order.
std::unique_ptr<QMimeData> fileDrag(const QStringList &paths);
// A drag of the file-URL type whose data is no list of URLs.
std::unique_ptr<QMimeData> unreadableDrag();

// Sends the events of a drag that enters `target` and ends with a drop there, as the
// platform does (no leave event after a drop).
void dropOn(QWidget *target, const QMimeData *data);
// A drag that enters `target` and hovers there.
bool dragEnter(QWidget *target, const QMimeData *data);
void dragLeave(QWidget *target);

// Counts the paint events that a widget receives.
class PaintCounter : public QObject {
  public:
    explicit PaintCounter(QWidget *widget);
    int count() const { return m_count; }
    void reset() { m_count = 0; }

  protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

  private:
    int m_count = 0;
};

// The app as the program starts it: the controller, the window, awakeFromNib, shown.
struct Shell {
    Shell();
    ~Shell();
    std::unique_ptr<AppController> controller;
    std::unique_ptr<MainWindow> window;
};

} // namespace guitest

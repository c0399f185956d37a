// The desktop app's interface: the main window with its two tabs of two drop boxes each (the
// create tab with its choice of a compact patch), the menu bar, and the wiring of outlets,
// delegates and actions to the controller.
#pragma once

#include <QMainWindow>

class AppController;
class LWFileDropBox;
class ProgressController;
class ProgressWindow;
class QAction;
class QCheckBox;
class QMenu;
class QPushButton;
class QTabWidget;

class MainWindow : public QMainWindow {
    Q_OBJECT

  public:
    // Builds the window and the progress window and connects them to the controllers:
    // `controller` becomes the delegate of the four boxes and of the window's closing.
    // awakeFromNib is the caller's to send.
    MainWindow(AppController *controller, ProgressController *progress, QWidget *parent = nullptr);

    QTabWidget *tabs() const { return m_tabs; }
    QMenu *fileMenu() const { return m_fileMenu; }
    ProgressWindow *progressWindow() const { return m_progressWindow; }
    // The menu items, by the action they send (AppController::Action).
    QAction *menuItem(int action) const;

  protected:
    void closeEvent(QCloseEvent *event) override;

  private:
    QWidget *buildTab(const QString &hint, LWFileDropBox *&first, const QString &firstCaption,
                      const char *firstName, LWFileDropBox *&second, const QString &secondCaption,
                      const char *secondName, QWidget *below, QPushButton *button);
    // The create tab's "Compact patch" check box (set in `box`) with its line of explanation.
    QWidget *buildCompactChoice(QCheckBox *&box);
    void buildMenus();
    void validateMenu();

    AppController *m_controller;
    QTabWidget *m_tabs = nullptr;
    QMenu *m_fileMenu = nullptr;
    ProgressWindow *m_progressWindow = nullptr;
};

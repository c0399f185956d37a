/*
 * Builds the main window in its constructor and stores the widgets in the outlets of the two
 * controllers, which do the actual work. Buttons and menu items call the same controller slots,
 * and menu items are enabled as the controller decides for the selected tab. Closing the window,
 * by Quit or otherwise, ends in the controller as well. The window must be built before the
 * controllers are started, because start-up reads the outlets filled here.
 */
#include "MainWindow.h"

#include "AppController.h"
#include "LWFileDropBox.h"
#include "ProgressController.h"
#include "ProgressWindow.h"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QStyle>
#include <QTabWidget>
#include <QVBoxLayout>
#include <algorithm>

// The order matters: the tabs create the boxes, then the remaining outlets are set, then signals
// are connected to them, and the menus come last because validating them asks the controller for
// the selected tab.
MainWindow::MainWindow(AppController *controller, ProgressController *progress, QWidget *parent)
    : QMainWindow(parent), m_controller(controller) {
    setObjectName("mainWindow");
    setWindowTitle(tr("VarnPatch"));

    m_tabs = new QTabWidget(this);
    m_tabs->setObjectName("tabs");
    m_tabs->setDocumentMode(false);

    auto *applyButton = new QPushButton(tr("&Apply Patch…"));
    applyButton->setObjectName("applyButton");
    applyButton->setAccessibleName(tr("Apply Patch"));
    auto *createButton = new QPushButton(tr("&Create Patch…"));
    createButton->setObjectName("createButton");
    createButton->setAccessibleName(tr("Create Patch"));

    // Plain text: names read from a patch are never markup.
    auto *expectation = new QLabel;
    expectation->setObjectName("patchExpectation");
    expectation->setTextFormat(Qt::PlainText);
    expectation->setWordWrap(true);
    // Room for two lines is kept even while the text is short or empty, so the boxes above do not
    // move when a patch is chosen. With a line spacing of 17 this is 34 pixels.
    expectation->setMinimumHeight(expectation->fontMetrics().lineSpacing() * 2);
    expectation->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    expectation->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The box outlets are passed by reference and are still null here; buildTab creates the boxes
    // and stores them in the controller.
    QWidget *applyTab = buildTab(tr("Rebuild the modified file from its original and a patch."),
                                 controller->origFileView, tr("&Original file"), "origFileView",
                                 controller->patchFileView, tr("&Patch file"), "patchFileView",
                                 expectation, applyButton);
    QCheckBox *compactBox = nullptr;
    QWidget *compactChoice = buildCompactChoice(compactBox);
    QWidget *createTab = buildTab(
        tr("Make a patch that turns the original file into the modified one."),
        controller->cOrigFileView, tr("&Original file"), "cOrigFileView", controller->cModiFileView,
        tr("&Modified file"), "cModiFileView", compactChoice, createButton);
    // The two lines under the boxes take the same height, so that the boxes keep their size
    // from one tab to the other.
    const int belowHeight =
        std::max(expectation->minimumHeight(), compactChoice->sizeHint().height());
    // If the label needs 34 pixels and the compact choice 52, both get 52.
    expectation->setMinimumHeight(belowHeight);
    compactChoice->setMinimumHeight(belowHeight);
    // This order makes apply tab 0 and create tab 1, the numbers the controller compares with.
    m_tabs->addTab(applyTab, tr("Apply Patch"));
    m_tabs->addTab(createTab, tr("Create Patch"));

    auto *central = new QWidget(this);
    auto *layout = new QVBoxLayout(central);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->addWidget(m_tabs);
    setCentralWidget(central);

    m_progressWindow = new ProgressWindow(this);
    // The progress controller gets the parts of the window it updates; the app controller gets the
    // window itself below, to show and hide it.
    progress->window = m_progressWindow;
    progress->progress = m_progressWindow->bar();
    progress->progressText = m_progressWindow->text();
    progress->timeLeft = m_progressWindow->timeLeft();
    connect(m_progressWindow, &ProgressWindow::cancelRequested, controller,
            &AppController::cancelRun);

    controller->window = this;
    controller->progressWindow = m_progressWindow;
    controller->tabs = m_tabs;
    controller->patchExpectation = expectation;
    controller->compactPatch = compactBox;
    // Only the apply tab's boxes, since the line about the patch depends on these two paths alone.
    for (LWFileDropBox *box : {controller->origFileView, controller->patchFileView}) {
        connect(box, &LWFileDropBox::filePathChanged, controller,
                &AppController::updatePatchExpectation);
    }
    for (LWFileDropBox *box : {controller->origFileView, controller->patchFileView,
                               controller->cOrigFileView, controller->cModiFileView}) {
        box->setDelegate(controller);
    }
    // A lambda, because clicked carries a bool while the slot wants the sending object.
    connect(applyButton, &QPushButton::clicked, controller,
            [controller, applyButton] { controller->applyPatch(applyButton); });
    connect(createButton, &QPushButton::clicked, controller,
            [controller, createButton] { controller->createPatch(createButton); });

    // Has to come before validateMenu, which walks the menu made here, and after controller->tabs
    // is set, which the validation reads.
    buildMenus();
    connect(m_tabs, &QTabWidget::currentChanged, this, &MainWindow::validateMenu);
    // The first tab was selected before the signal was connected, so the initial state has to be
    // set by hand.
    validateMenu();
}

// Lays out one tab as a grid of two columns: the hint in row 0, a small gap in row 1, captions in
// row 2, boxes in row 3, `below` in row 4 and the button in row 5. Both tabs use it, which keeps
// their boxes in the same places.
QWidget *MainWindow::buildTab(const QString &hint, LWFileDropBox *&first,
                              const QString &firstCaption, const char *firstName,
                              LWFileDropBox *&second, const QString &secondCaption,
                              const char *secondName, QWidget *below, QPushButton *button) {
    auto *tab = new QWidget;
    auto *grid = new QGridLayout(tab);
    grid->setContentsMargins(16, 12, 16, 16);
    grid->setHorizontalSpacing(24);
    grid->setVerticalSpacing(6);

    auto *hintLabel = new QLabel(hint, tab);
    hintLabel->setWordWrap(true);
    grid->addWidget(hintLabel, 0, 0, 1, 2);
    grid->setRowMinimumHeight(1, 4);

    // The box is a reference to the caller's pointer, so assigning it fills the controller's
    // outlet.
    auto addBox = [tab, grid](LWFileDropBox *&box, const QString &caption, const char *name,
                              int column) {
        box = new LWFileDropBox(tab);
        box->setObjectName(name);
        auto *label = new QLabel(caption, tab);
        label->setObjectName(QString(name) + "Caption");
        // The letter marked with & in the caption then moves the keyboard focus to the box, as a
        // label cannot take it itself.
        label->setBuddy(box);
        QFont font = label->font();
        font.setBold(true);
        label->setFont(font);
        grid->addWidget(label, 2, column, Qt::AlignHCenter | Qt::AlignBottom);
        grid->addWidget(box, 3, column);
    };
    addBox(first, firstCaption, firstName, 0);
    addBox(second, secondCaption, secondName, 1);
    // Only the row of boxes grows with the window; the others keep their natural height.
    grid->setRowStretch(3, 1);
    // The widget was made without a parent; from here on the tab owns and deletes it.
    below->setParent(tab);
    grid->addWidget(below, 4, 0, 1, 2);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(button);
    button->setDefault(false);
    button->setAutoDefault(false);
    grid->addLayout(buttons, 5, 0, 1, 2);
    return tab;
}

// Returns a widget without a parent, which buildTab gives to its tab, and hands the check box out
// through the reference for the controller's outlet.
QWidget *MainWindow::buildCompactChoice(QCheckBox *&box) {
    auto *choice = new QWidget;
    auto *layout = new QVBoxLayout(choice);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    box = new QCheckBox(tr("Compact patch"), choice);
    box->setObjectName("compactPatch");
    layout->addWidget(box);

    // Under the box's text, not its square, and in the quieter colour of an explanation.
    auto *note = new QLabel(tr("Much smaller, and checked by checksums when applied. Applying it "
                               "needs VarnPatch 0.2 or later."),
                            choice);
    note->setObjectName("compactPatchNote");
    note->setWordWrap(true);
    // Measured from the style, as the square's size differs between styles: a square of 16 and a
    // gap of 6 indent the note by 22 pixels.
    const int indent = box->style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, box) +
                       box->style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, box);
    note->setContentsMargins(indent, 0, 0, 0);
    note->setForegroundRole(QPalette::PlaceholderText);
    // Lets a screen reader speak the explanation with the box, since the note is a separate label.
    box->setAccessibleDescription(note->text());
    layout->addWidget(note);
    // Takes up the extra height when the constructor raises the minimum, so that box and note stay
    // together at the top.
    layout->addStretch(1);
    return choice;
}

void MainWindow::buildMenus() {
    m_fileMenu = menuBar()->addMenu(tr("&File"));
    m_fileMenu->setObjectName("fileMenu");
    AppController *controller = m_controller;
    // Gives each item its action number in two forms: as data, which validateMenuItem and menuItem
    // read, and in its object name, for example "action100" for PickOriginalFile.
    auto add = [this, controller](const QString &title, AppController::Action action,
                                  const QKeySequence &shortcut,
                                  void (AppController::*slot)(QObject *)) {
        QAction *item = m_fileMenu->addAction(title);
        item->setData(static_cast<int>(action));
        item->setShortcut(shortcut);
        item->setObjectName(QString("action%1").arg(static_cast<int>(action)));
        // The item itself goes to the slot as the sender; triggered would deliver a bool.
        connect(item, &QAction::triggered, controller,
                [controller, item, slot] { (controller->*slot)(item); });
    };
    add(tr("Select &Original File…"), AppController::PickOriginalFile, QKeySequence("Ctrl+O"),
        &AppController::pickOriginalFile);
    add(tr("Select &Modified File…"), AppController::PickModifiedFile, QKeySequence("Ctrl+M"),
        &AppController::pickModifiedFile);
    add(tr("Select &Patch File…"), AppController::PickPatchFile, QKeySequence("Ctrl+P"),
        &AppController::pickPatchFile);
    m_fileMenu->addSeparator();
    add(tr("&Apply Patch…"), AppController::ApplyPatch, QKeySequence("Ctrl+Shift+A"),
        &AppController::applyPatch);
    add(tr("&Create Patch…"), AppController::CreatePatch, QKeySequence("Ctrl+Shift+C"),
        &AppController::createPatch);
    m_fileMenu->addSeparator();
    // Added without an action number, so the controller leaves it enabled on every tab.
    QAction *quit = m_fileMenu->addAction(tr("&Quit"));
    quit->setObjectName("quitAction");
    quit->setShortcut(QKeySequence::Quit);
    // Quitting closes the window and so passes through closeEvent, where a run is ended and the
    // settings are saved.
    connect(quit, &QAction::triggered, this, &QWidget::close);

    // The platform asks before it shows a menu; shortcuts work without the menu showing, so
    // the items are validated again whenever the tab changes.
    connect(m_fileMenu, &QMenu::aboutToShow, this, &MainWindow::validateMenu);
}

// Returns null if no item carries the action.
QAction *MainWindow::menuItem(int action) const {
    for (QAction *item : m_fileMenu->actions()) {
        // Quit and the separators hold no data, and toInt would read that as 0; the validity test
        // keeps them from matching a request for action 0.
        if (item->data().isValid() && item->data().toInt() == action) {
            return item;
        }
    }
    return nullptr;
}

void MainWindow::validateMenu() {
    for (QAction *item : m_fileMenu->actions()) {
        if (!item->isSeparator()) {
            item->setEnabled(m_controller->validateMenuItem(item));
        }
    }
}

void MainWindow::closeEvent(QCloseEvent *event) {
    // Accepted beforehand, because windowWillClose finishes by ending the process. A run still
    // going does not veto the close; the controller cancels it and waits.
    event->accept();
    m_controller->windowWillClose(this);
}

// The view in which the user names one file: dropped from the file manager, chosen in an
// open panel (double click, Enter or Space), or through its contextual menu. It shows the
// file's icon and name, reveals the file and can be cleared.
//
// A drop is not taken by the box itself: it hands the dropped paths to its delegate, which
// decides and calls setFilePath on the box to accept one.
#pragma once

#include <QColor>
#include <QIcon>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <optional>

class QAction;
class QMenu;
class QMimeData;
class QPainter;
class QPainterPath;

namespace platform {
struct PanelResult;
}

class LWFileDropBox;

class LWFileDropBoxDelegate {
  public:
    virtual ~LWFileDropBoxDelegate() = default;
    // Sent once for every drop finished on `box`: `files` holds the absolute paths of all
    // dropped items in the drag's order (folders and missing paths included), or is null when
    // the drag data could not be read.
    virtual void dropBoxReceivedFiles(LWFileDropBox *box, const QStringList *files) = 0;
};

class LWFileDropBox : public QWidget {
    Q_OBJECT

  public:
    // The actions of the contextual menu, carried in each item's data.
    enum Action { PickFile = 1, RevealInFinder, PickNoFile, PickFolder };

    explicit LWFileDropBox(QWidget *parent = nullptr);

    // Wired once when the window is built; the box only points to it.
    void setDelegate(LWFileDropBoxDelegate *delegate) { m_delegate = delegate; }
    LWFileDropBoxDelegate *delegate() const { return m_delegate; }

    // Setters store what they get (null included) and, but for openMessage and
    // defaultDirectory, ask for a redraw.
    QColor backgroundColor() const { return m_backgroundColor; }
    void setBackgroundColor(const QColor &color);
    QColor forgroundColor() const { return m_forgroundColor; }
    void setForgroundColor(const QColor &color);
    QIcon icon() const { return m_icon; }
    void setIcon(const QIcon &icon);
    QString defaultText() const { return m_defaultText; }
    void setDefaultText(const QString &text);
    QString openMessage() const { return m_openMessage; }
    void setOpenMessage(const QString &message);
    QString defaultDirectory() const { return m_defaultDirectory; }
    void setDefaultDirectory(const QString &directory);
    bool showArrow() const { return m_arrow; }
    void setShowsArrow(bool shows);
    bool depressed() const { return m_depressed; }
    void setDepressed(bool depressed);
    bool rounded() const { return m_rounded; }
    void setRounded(bool rounded);
    // Whether the box takes a folder as well as a file (its "Choose Folder..." item is
    // enabled); it does unless told otherwise.
    bool acceptsFolders() const { return m_acceptsFolders; }
    void setAcceptsFolders(bool accepts) { m_acceptsFolders = accepts; }
    // A drag of file names hovers over the box.
    bool inFrame() const { return m_inFrame; }

    // The file the box holds; null while it is empty.
    QString filePath() const { return m_filePath; }
    // Keeps `path` (null empties the box) and the desktop's icon for it. Setting the path
    // already held does nothing: no icon lookup, no redraw. The path is not checked.
    void setFilePath(const QString &path);

    // The contextual menu, built anew on every call and owned by the caller: "Select...",
    // "Choose Folder...", "Reveal in Finder" and "Clear", translated with those English titles as
    // keys.
    static QMenu *defaultMenu();
    // Whether a menu item of this box is enabled, by its action.
    bool validateMenuItem(const QAction *item) const;

    // The paths a drag carries as local file URLs, in its order; nothing when it carries no
    // readable list of URLs.
    static std::optional<QStringList> pathsFromMimeData(const QMimeData *data);

    // Drawing, in the box's own y-up coordinates (origin at its lower-left corner); r is the
    // box's bounds. Each step paints over the ones before it.
    void drawRect(QPainter &painter, const QRectF &r) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  signals:
    // The box's file changed (null: it was emptied).
    void filePathChanged(const QString &path);

  public slots:
    // Opens the open panel as a sheet on the box's window; returns at once.
    void pickFile(QObject *sender);
    // The same for a folder.
    void pickFolder(QObject *sender);
    // Empties the box.
    void pickNoFile(QObject *sender);
    // Shows the file selected in the file manager.
    void revealInFinder(QObject *sender);

  protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragLeaveEvent(QDragLeaveEvent *event) override;
    void dropEvent(QDropEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

  private:
    void _pickFileEnd(const platform::PanelResult &panel, int returnCode, void *contextInfo);
    void setNeedsDisplay();
    void updateAccessibleText();

    void _drawBackground(QPainter &painter, const QRectF &r) const;
    void _drawAcceptRegion(QPainter &painter, const QRectF &r) const;
    void _drawText(QPainter &painter, const QRectF &r) const;
    void _drawOutline(QPainter &painter, const QRectF &r) const;
    void _drawBorder(QPainter &painter, const QRectF &r) const;
    void _drawArrow(QPainter &painter, const QRectF &r) const;
    void _drawIcon(QPainter &painter, const QRectF &r) const;
    void _drawFocus(QPainter &painter, const QRectF &r) const;
    QPainterPath roundedBezierPathFor(const QRectF &rect, float radius) const;

  public:
    // The index of the widest of `sizes` (the first of equally wide ones), or -1 for none.
    static int _largestRepForImage(const QList<QSize> &sizes);

  private:
    LWFileDropBoxDelegate *m_delegate = nullptr;
    QColor m_backgroundColor;
    QColor m_forgroundColor;
    QIcon m_icon;
    QString m_openMessage;
    QString m_defaultText;
    QString m_filePath;
    QString m_defaultDirectory;
    bool m_arrow = true;
    bool m_depressed = false;
    bool m_rounded = true;
    bool m_inFrame = false;
    bool m_acceptsFolders = true;
};

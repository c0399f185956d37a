/*
 * Implements a widget that holds one file path and hands dropped files to a delegate. The path
 * changes through setFilePath(), which refreshes the icon, the accessible text and the drawing and
 * then emits filePathChanged; dropEvent() itself leaves the path alone and only reports to the
 * delegate. Panels deliver their result through a callback that ends in _pickFileEnd(), whether
 * opened by double click, key, menu or assistive technology. Painting goes from paintEvent() to
 * drawRect(), which stacks the layers from back to front in y-up coordinates that are flipped for
 * Qt using the widget's height.
 */
#include "LWFileDropBox.h"

#include "FilePanel.h"
#include "Files.h"
#include "Reveal.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QContextMenuEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QImage>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QUrl>
#include <cmath>
#include <vector>

namespace {

// The box is drawn in y-up coordinates with the origin at its lower-left corner, Qt's
// widgets are y-down with the origin at the top-left. This is the one place that converts.
class YUp {
  public:
    // The height must be that of the whole widget, not of the rectangle being drawn. In a widget
    // 240 high, a 10 by 20 rectangle at (0, 0) becomes one whose top-left corner is (0, 220).
    explicit YUp(qreal height) : m_height(height) {}
    QPointF point(qreal x, qreal y) const { return {x, m_height - y}; }
    // A rectangle given by its lower-left corner, width and height.
    QRectF rect(qreal x, qreal y, qreal w, qreal h) const { return {x, m_height - y - h, w, h}; }
    QRectF rect(const QRectF &r) const { return rect(r.x(), r.y(), r.width(), r.height()); }
    // The baseline point for a line of text whose lower-left corner is at (x, y).
    QPointF textBaseline(qreal x, qreal y, const QFontMetricsF &metrics) const {
        // The baseline lies one descent above the bottom of the text: with height 240, y 100 and
        // descent 4 it is at 136 in Qt's coordinates.
        return {x, m_height - y - metrics.descent()};
    }

  private:
    qreal m_height;
};

// Positive values shrink the rectangle equally on opposite sides, so the result is right in y-up
// and y-down coordinates alike.
QRectF inset(const QRectF &r, qreal dx, qreal dy) {
    return r.adjusted(dx, dy, -dx, -dy);
}
QRectF inset(const QRectF &r, qreal d) {
    return inset(r, d, d);
}

// Text sizes are whole points (one point is one device-independent pixel here).
QFont boldSystemFont(int size) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setBold(true);
    font.setPixelSize(size);
    return font;
}

// The smallest size the main line shrinks to; a name that does not fit even then is drawn
// at this size and overflows the margin.
constexpr int smallest_text_size = 6;

// A blur of `image`'s alpha channel, as a drop shadow spreads: a Gaussian whose radius
// (about three standard deviations) is `radius`, in both directions. The colour of every
// pixel becomes `color`, its alpha the blurred one.
QImage shadowOf(const QImage &image, qreal radius, const QColor &color) {
    const int w = image.width();
    const int h = image.height();
    // The radius must be above zero, or the weights below divide zero by zero. A radius of 7 gives
    // a sigma of 3.5 and a reach of 11 pixels, hence 23 weights.
    const qreal sigma = radius / 2.0;
    const int reach = static_cast<int>(std::ceil(sigma * 3.0));
    std::vector<double> kernel(static_cast<std::size_t>(2 * reach + 1));
    double sum = 0;
    for (int i = -reach; i <= reach; ++i) {
        double v = std::exp(-(i * i) / (2.0 * sigma * sigma));
        kernel[i + reach] = v;
        sum += v;
    }
    // Weights that add up to 1 keep the alpha of an evenly filled area unchanged.
    for (double &v : kernel) {
        v /= sum;
    }
    // A Gaussian can be split into a horizontal and a vertical pass. With a reach of 11 that costs
    // 46 products per pixel instead of 529.
    std::vector<double> alpha(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    std::vector<double> pass(alpha.size());
    auto at = [w](int x, int y) { return static_cast<std::size_t>(y) * w + x; };
    for (int y = 0; y < h; ++y) {
        // The rows are read as QRgb, so the image must have a 32-bit format with alpha.
        const QRgb *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < w; ++x) {
            alpha[at(x, y)] = qAlpha(line[x]);
        }
    }
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            double v = 0;
            for (int i = -reach; i <= reach; ++i) {
                int xs = x + i;
                // Pixels outside the image count as transparent and the weights are not rescaled,
                // so the blur fades towards the image's borders.
                if (xs >= 0 && xs < w) {
                    v += alpha[at(xs, y)] * kernel[i + reach];
                }
            }
            pass[at(x, y)] = v;
        }
    }
    QImage shadow(w, h, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < h; ++y) {
        QRgb *line = reinterpret_cast<QRgb *>(shadow.scanLine(y));
        for (int x = 0; x < w; ++x) {
            double v = 0;
            for (int i = -reach; i <= reach; ++i) {
                int ys = y + i;
                if (ys >= 0 && ys < h) {
                    v += pass[at(x, ys)] * kernel[i + reach];
                }
            }
            int a = qBound(0, static_cast<int>(std::lround(v * color.alphaF())), 255);
            // The target format stores colours multiplied by alpha: a channel of 85 at alpha 128
            // is kept as 43. Unmultiplied values would draw too bright.
            line[x] = qPremultiply(qRgba(color.red(), color.green(), color.blue(), a));
        }
    }
    return shadow;
}

// Lets assistive technology see the box as a button that opens its panel.
class DropBoxAccessible : public QAccessibleWidget {
  public:
    explicit DropBoxAccessible(LWFileDropBox *box) : QAccessibleWidget(box, QAccessible::Button) {}
    QStringList actionNames() const override {
        return {pressAction(), showMenuAction(), setFocusAction()};
    }
    // Press opens the panel as a double click does. The menu action sends a keyboard context menu
    // event, so it passes through contextMenuEvent() like any other request. Other names, setting
    // the focus among them, go to the base class.
    void doAction(const QString &name) override {
        auto *box = static_cast<LWFileDropBox *>(widget());
        if (name == pressAction()) {
            box->pickFile(box);
        } else if (name == showMenuAction()) {
            QContextMenuEvent event(QContextMenuEvent::Keyboard, box->rect().center(),
                                    box->mapToGlobal(box->rect().center()));
            QCoreApplication::sendEvent(box, &event);
        } else {
            QAccessibleWidget::doAction(name);
        }
    }
};

// Returning null tells Qt that this factory does not handle the object, so that it can look
// further. The name check is what makes the cast valid.
QAccessibleInterface *accessibleFactory(const QString &className, QObject *object) {
    if (className == QLatin1String("LWFileDropBox") && object && object->isWidgetType()) {
        return new DropBoxAccessible(static_cast<LWFileDropBox *>(object));
    }
    return nullptr;
}

} // namespace

LWFileDropBox::LWFileDropBox(QWidget *parent)
    : QWidget(parent), m_backgroundColor(Qt::white),
      m_forgroundColor(QColor::fromRgbF(0.5f, 0.5f, 0.5f)), m_defaultText("Drop files here.") {
    // A static initializer runs once per process, so the factory is installed with the first box
    // and not again for later ones.
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(accessibleFactory);
        return true;
    }();
    (void)factoryInstalled;
    setAcceptDrops(true);
    setFocusPolicy(Qt::StrongFocus);
    // Rounded drawing leaves the margin and corners unpainted, so Qt has to fill in what lies
    // behind the box.
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    updateAccessibleText();
}

QSize LWFileDropBox::sizeHint() const {
    return {240, 240};
}

QSize LWFileDropBox::minimumSizeHint() const {
    return {200, 200};
}

void LWFileDropBox::setNeedsDisplay() {
    // update() only schedules a repaint, and several calls before the next one are merged.
    // setFilePath() relies on this, as it asks twice.
    update();
}

void LWFileDropBox::updateAccessibleText() {
    setAccessibleName(m_defaultText);
    // A null path means that no file is chosen; an empty but non-null string counts as a path
    // throughout this class.
    setAccessibleDescription(m_filePath.isNull() ? tr("No file chosen") : m_filePath);
}

void LWFileDropBox::setBackgroundColor(const QColor &color) {
    m_backgroundColor = color;
    setNeedsDisplay();
}

void LWFileDropBox::setForgroundColor(const QColor &color) {
    m_forgroundColor = color;
    setNeedsDisplay();
}

void LWFileDropBox::setIcon(const QIcon &icon) {
    m_icon = icon;
    setNeedsDisplay();
}

void LWFileDropBox::setDefaultText(const QString &text) {
    m_defaultText = text;
    updateAccessibleText();
    setNeedsDisplay();
}

void LWFileDropBox::setOpenMessage(const QString &message) {
    // No repaint is needed: the message is not drawn, only passed to the next panel that opens.
    m_openMessage = message;
}

void LWFileDropBox::setDefaultDirectory(const QString &directory) {
    m_defaultDirectory = directory;
}

void LWFileDropBox::setShowsArrow(bool shows) {
    // The flag also places the main line of text, which _drawText() centres only when there is
    // neither arrow nor icon.
    m_arrow = shows;
    setNeedsDisplay();
}

void LWFileDropBox::setDepressed(bool depressed) {
    m_depressed = depressed;
    setNeedsDisplay();
}

void LWFileDropBox::setRounded(bool rounded) {
    m_rounded = rounded;
    setNeedsDisplay();
}

void LWFileDropBox::setFilePath(const QString &path) {
    // QString compares null and empty as equal, so nullness is compared as well. Setting the same
    // path again emits nothing and keeps the current icon.
    if (path.isNull() == m_filePath.isNull() && path == m_filePath) {
        return;
    }
    m_filePath = path;
    // This replaces an icon given earlier through setIcon(); a null path removes it, which lets
    // the arrow show again.
    setIcon(path.isNull() ? QIcon() : platform::Files::iconForFile(path));
    updateAccessibleText();
    setNeedsDisplay();
    // Emitted last, so that slots find the path, icon and accessible text already updated.
    emit filePathChanged(m_filePath);
}

void LWFileDropBox::pickFile(QObject *) {
    QString directory = m_defaultDirectory;
    QString file;
    if (!m_filePath.isNull()) {
        // The panel starts in the folder that holds the current file, with it preselected.
        QFileInfo current(m_filePath);
        directory = current.absolutePath();
        file = current.fileName();
    }
    // The callback can outlive the box; the guarded pointer becomes null when the box is
    // destroyed, and the result is then dropped.
    QPointer<LWFileDropBox> self(this);
    platform::FilePanel::beginOpen(window(), m_openMessage, directory, file,
                                   [self](const platform::PanelResult &panel) {
                                       if (self) {
                                           self->_pickFileEnd(panel, panel.returnCode, nullptr);
                                       }
                                   });
}

void LWFileDropBox::pickFolder(QObject *) {
    QString directory = m_defaultDirectory;
    if (!m_filePath.isNull()) {
        // For a chosen folder this is its parent: with /a/b current, the panel starts in /a.
        directory = QFileInfo(m_filePath).absolutePath();
    }
    QPointer<LWFileDropBox> self(this);
    platform::FilePanel::beginOpenFolder(
        window(), m_openMessage, directory, [self](const platform::PanelResult &panel) {
            if (self) {
                self->_pickFileEnd(panel, panel.returnCode, nullptr);
            }
        });
}

void LWFileDropBox::_pickFileEnd(const platform::PanelResult &panel, int returnCode, void *) {
    // Any code but 1 leaves both the path and the default directory as they were.
    if (returnCode != 1) {
        return;
    }
    // The directory is remembered for the time when no file is set: after a clear, the next panel
    // starts where the last choice was made.
    setDefaultDirectory(panel.directory);
    setFilePath(panel.filename);
}

void LWFileDropBox::pickNoFile(QObject *) {
    // A null string clears the choice through the usual path, so listeners are told if there was a
    // file.
    setFilePath(QString());
}

void LWFileDropBox::revealInFinder(QObject *) {
    if (!m_filePath.isNull()) {
        platform::Reveal::selectFile(m_filePath);
    }
}

// The menu has no parent, so the caller must take ownership. Each item carries its Action number
// as data, which validateMenuItem() and the handlers in contextMenuEvent() read back; a new item
// needs a case in both.
QMenu *LWFileDropBox::defaultMenu() {
    auto *menu = new QMenu("Contextual Menu");
    auto add = [menu](const QString &title, Action action) {
        QAction *item = menu->addAction(title);
        item->setData(static_cast<int>(action));
    };
    add(tr("Select..."), PickFile);
    add(tr("Choose Folder..."), PickFolder);
    add(tr("Reveal in Finder"), RevealInFinder);
    add(tr("Clear"), PickNoFile);
    return menu;
}

bool LWFileDropBox::validateMenuItem(const QAction *item) const {
    switch (item->data().toInt()) {
    case RevealInFinder:
    case PickNoFile:
        return !m_filePath.isNull();
    case PickFile:
        return true;
    case PickFolder:
        return m_acceptsFolders;
    default:
        return false;
    }
}

void LWFileDropBox::contextMenuEvent(QContextMenuEvent *event) {
    QMenu *menu = defaultMenu();
    // Passing the flags on keeps the menu a popup window; setParent() with the parent alone would
    // turn it into a plain child widget.
    menu->setParent(this, menu->windowFlags());
    // popup() returns at once, so the menu cannot be deleted here and has to delete itself when it
    // closes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->setObjectName("dropBoxMenu");
    QPointer<LWFileDropBox> self(this);
    for (QAction *item : menu->actions()) {
        item->setEnabled(validateMenuItem(item));
        connect(item, &QAction::triggered, this, [self, item] {
            if (!self) {
                return;
            }
            switch (item->data().toInt()) {
            case PickFile:
                self->pickFile(item);
                break;
            case PickFolder:
                self->pickFolder(item);
                break;
            case RevealInFinder:
                self->revealInFinder(item);
                break;
            case PickNoFile:
                self->pickNoFile(item);
                break;
            default:
                break;
            }
        });
    }
    menu->popup(event->globalPos());
    event->accept();
}

void LWFileDropBox::mousePressEvent(QMouseEvent *event) {
    // Only a double click does something; no press goes on to the base class.
    event->accept();
}

void LWFileDropBox::mouseDoubleClickEvent(QMouseEvent *event) {
    event->accept();
    if (event->button() == Qt::LeftButton) {
        pickFile(this);
    }
}

void LWFileDropBox::keyPressEvent(QKeyEvent *event) {
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        // Enter on the numeric keypad arrives with KeypadModifier and must count as unmodified.
        // Combinations such as Ctrl+Return go on to the base class.
        if (event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier) {
            event->accept();
            pickFile(this);
            return;
        }
        break;
    default:
        break;
    }
    QWidget::keyPressEvent(event);
}

void LWFileDropBox::focusInEvent(QFocusEvent *event) {
    QWidget::focusInEvent(event);
    update();
}

void LWFileDropBox::focusOutEvent(QFocusEvent *event) {
    QWidget::focusOutEvent(event);
    update();
}

// Tells two failures apart: no value means the data held no usable URL, an empty list means it
// held absolute URLs but no local files. A file URL together with a web address gives one path.
std::optional<QStringList> LWFileDropBox::pathsFromMimeData(const QMimeData *data) {
    if (!data || !data->hasUrls()) {
        return std::nullopt;
    }
    QStringList paths;
    bool readable = false;
    for (const QUrl &url : data->urls()) {
        if (!url.isValid() || url.isRelative()) {
            continue;
        }
        readable = true;
        if (url.isLocalFile()) {
            paths.append(url.toLocalFile());
        }
    }
    if (!readable) {
        return std::nullopt;
    }
    return paths;
}

void LWFileDropBox::dragEnterEvent(QDragEnterEvent *event) {
    // The box only ever copies: a drag that cannot be copied (a move alone would let the
    // source delete its file) is not taken.
    if (!event->mimeData()->hasFormat("text/uri-list") ||
        !(event->possibleActions() & Qt::CopyAction)) {
        event->ignore();
        return;
    }
    m_inFrame = true;
    setNeedsDisplay();
    // accept() keeps the action set here, whereas accepting the proposed action could agree to a
    // move.
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void LWFileDropBox::dragLeaveEvent(QDragLeaveEvent *event) {
    m_inFrame = false;
    setNeedsDisplay();
    event->accept();
}

void LWFileDropBox::dropEvent(QDropEvent *event) {
    std::optional<QStringList> files = pathsFromMimeData(event->mimeData());
    if (m_delegate) {
        // The list lives in this function, so the delegate must copy what it wants to keep. It
        // receives a null pointer when no URL was usable.
        m_delegate->dropBoxReceivedFiles(this, files ? &*files : nullptr);
    }
    // Qt sends no leave event after a drop, so the highlight has to be switched off here too.
    m_inFrame = false;
    setNeedsDisplay();
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

// Drawing

void LWFileDropBox::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    drawRect(painter, QRectF(0, 0, width(), height()));
}

// Each layer may cover the ones before it, so the order is part of the look. An icon takes
// precedence over the arrow. The outer save and restore undo the pen, font and hints that the
// layers change.
void LWFileDropBox::drawRect(QPainter &painter, const QRectF &r) const {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    _drawBackground(painter, r);
    if (m_inFrame) {
        _drawAcceptRegion(painter, r);
    }
    _drawText(painter, r);
    _drawOutline(painter, r);
    _drawBorder(painter, r);
    if (!m_icon.isNull()) {
        _drawIcon(painter, r);
    } else if (m_arrow) {
        _drawArrow(painter, r);
    }
    // Comes last because the white ring of a depressed border would otherwise paint over it.
    if (hasFocus()) {
        _drawFocus(painter, r);
    }
    painter.restore();
}

// Takes a y-up rectangle and returns a path in Qt's coordinates. The radius should not exceed half
// the shorter side, or the arcs cross. For a 240 square inset by 14.5 with radius 5, the top right
// arc is centred on (220.5, 220.5) in y-up terms.
QPainterPath LWFileDropBox::roundedBezierPathFor(const QRectF &rect, float radius) const {
    const YUp up(height());
    const qreal x = rect.x(), y = rect.y(), w = rect.width(), h = rect.height();
    const qreal rr = radius;
    QPainterPath path;
    // Counter-clockwise quarter arcs, each joined to the one before by a straight line.
    auto arc = [&](qreal cx, qreal cy, qreal from, qreal to) {
        QRectF circle = up.rect(cx - rr, cy - rr, 2 * rr, 2 * rr);
        // The first arc moves to its start; without that, arcTo() would draw a line from the
        // path's default origin.
        if (path.elementCount() == 0) {
            path.arcMoveTo(circle, from);
        }
        path.arcTo(circle, from, to - from);
    };
    arc(x + w - rr, y + h - rr, 0, 90);
    arc(x + rr, y + h - rr, 90, 180);
    arc(x + rr, y + rr, 180, 270);
    arc(x + w - rr, y + rr, 270, 360);
    path.closeSubpath();
    return path;
}

void LWFileDropBox::_drawBackground(QPainter &painter, const QRectF &r) const {
    if (m_rounded) {
        painter.fillPath(roundedBezierPathFor(inset(r, 5), 10), m_backgroundColor);
    } else {
        painter.save();
        // Source mode replaces the pixels, alpha included, instead of blending a translucent
        // colour over them. The restore below brings back normal blending for the later layers.
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.fillRect(YUp(height()).rect(r), m_backgroundColor);
        painter.restore();
    }
}

void LWFileDropBox::_drawAcceptRegion(QPainter &painter, const QRectF &r) const {
    QColor tint = m_forgroundColor;
    // This replaces any alpha the foreground colour had. The region has the same shape as the
    // dashed outline, which is drawn over its edge.
    tint.setAlphaF(0.4f);
    painter.fillPath(roundedBezierPathFor(inset(r, 14.5), 5), tint);
}

void LWFileDropBox::_drawText(QPainter &painter, const QRectF &r) const {
    const YUp up(height());
    const qreal W = r.width(), H = r.height();
    QString main;
    QString second;
    int size = 0;
    if (m_filePath.isNull()) {
        main = QStringLiteral("(double click to choose)");
        second = m_defaultText;
        size = 12;
    } else {
        main = QFileInfo(m_filePath).fileName();
        size = 14;
    }

    QFont font = boldSystemFont(size);
    // Leaves 20 pixels free on each side: in a box 240 wide, the line shrinks one pixel at a time
    // until it takes at most 200 or reaches the smallest size.
    while (QFontMetricsF(font).horizontalAdvance(main) + 40 > W && size > smallest_text_size) {
        font = boldSystemFont(--size);
    }
    QFontMetricsF metrics(font);
    const qreal tw = metrics.horizontalAdvance(main);
    const qreal th = metrics.height();
    const qreal tx = W / 2 - tw / 2;
    // With H 240 the line sits at (120 - 25 + 20 - 35) / 2 = 40, below an icon whose lower edge is
    // at 76. With nothing above it, the line is centred.
    const qreal ty =
        (m_arrow || !m_icon.isNull()) ? (H / 2 - 25 + H / 12 - 35) / 2 : H / 2 - th / 2;
    painter.setPen(m_forgroundColor);
    painter.setFont(font);
    painter.drawText(up.textBaseline(tx, ty, metrics), main);

    // Set only while no file is chosen. At H 240 this line's lower edge is at 62.5, which is above
    // the main line when that sits at 40 and below it when that is centred. It does not shrink to
    // fit.
    if (!second.isNull()) {
        QFont secondFont = boldSystemFont(16);
        QFontMetricsF secondMetrics(secondFont);
        const qreal t2w = secondMetrics.horizontalAdvance(second);
        painter.setFont(secondFont);
        painter.drawText(
            up.textBaseline(W / 2 - t2w / 2, (H / 2 - 25 + H / 12 + 10) / 2, secondMetrics),
            second);
    }
}

void LWFileDropBox::_drawOutline(QPainter &painter, const QRectF &r) const {
    // Qt measures dashes and their offset in line widths: 10 on, 5 off, phase 3 at width 5.
    QPen pen(m_forgroundColor, 5, Qt::CustomDashLine, Qt::FlatCap, Qt::MiterJoin);
    // The flat caps matter: square ones would add 2.5 pixels to both ends of a dash and close the
    // 5 pixel gaps.
    pen.setDashPattern({10.0 / 5, 5.0 / 5});
    pen.setDashOffset(3.0 / 5);
    painter.strokePath(roundedBezierPathFor(inset(r, 14.5), 5), pen);
}

void LWFileDropBox::_drawBorder(QPainter &painter, const QRectF &r) const {
    if (!m_depressed) {
        return;
    }
    const YUp up(height());
    QPainterPath frame;
    if (m_rounded) {
        frame = roundedBezierPathFor(inset(r, 5), 7);
    } else {
        frame.addRect(up.rect(inset(r, 5)));
    }
    const QPen pen(m_forgroundColor, 3, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);

    // The frame's stroke casts a dark grey shadow, blurred by 7 and not offset.
    const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    // The image is sized in device pixels: at ratio 2, a 240 box needs 480 and the blur radius
    // becomes 14. With the ratio set on the image, the frame can still be drawn in widget
    // coordinates.
    QImage stroke((QSizeF(width(), height()) * ratio).toSize(),
                  QImage::Format_ARGB32_Premultiplied);
    stroke.setDevicePixelRatio(ratio);
    stroke.fill(Qt::transparent);
    {
        // The inner scope ends this painter before shadowOf() reads the image.
        QPainter shape(&stroke);
        shape.setRenderHint(QPainter::Antialiasing);
        shape.strokePath(frame, pen);
    }
    QImage shadow = shadowOf(stroke, 7 * ratio, QColor::fromRgbF(1 / 3.0, 1 / 3.0, 1 / 3.0));
    // shadowOf() returns an image with ratio 1, which would be drawn too large on a high-density
    // screen.
    shadow.setDevicePixelRatio(ratio);
    painter.drawImage(QPointF(0, 0), shadow);
    painter.strokePath(frame, pen);

    // A white ring covers the stroke and the shadow outside it: only the shadow inside the
    // frame stays, as a soft dark inner edge.
    QPainterPath ring;
    ring.setFillRule(Qt::OddEvenFill);
    if (m_rounded) {
        // The 3 pixel stroke is centred 5 from the edge and ends at 6.5, so a ring from 0 to 6.5
        // just covers it. The odd-even rule leaves the inner shape unfilled.
        ring.addPath(roundedBezierPathFor(inset(r, 6.5), 7));
        ring.addPath(roundedBezierPathFor(r, 8));
    } else {
        ring.addRect(up.rect(inset(r, 6.5)));
        ring.addRect(up.rect(r));
    }
    painter.fillPath(ring, Qt::white);

    QPainterPath edge;
    if (m_rounded) {
        edge = roundedBezierPathFor(r, 8);
    } else {
        edge.addRect(up.rect(r));
    }
    // Half of the 2 pixel line falls outside the widget, so about one pixel of it shows along
    // straight sides.
    painter.strokePath(edge, QPen(Qt::black, 2, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
}

void LWFileDropBox::_drawArrow(QPainter &painter, const QRectF &r) const {
    const YUp up(height());
    const qreal W = r.width(), H = r.height();
    // A 50 by 50 square, centred and then moved up, since y grows upwards here. At 240 by 240 it
    // starts at (95, 95) and moves by 15 to (95, 110).
    QRectF square = inset(r, (W - 50) / 2, (H - 50) / 2).translated(0, H / 12 - 5);
    const qreal X = square.x(), Y = square.y();
    QPainterPath arrow;
    // Starts at the tip, the lowest point, so the arrow points down. The head fills the lower 25
    // pixels; the shaft above it is a third of the square wide.
    arrow.moveTo(up.point(X + 25, Y));
    arrow.lineTo(up.point(X, Y + 25));
    arrow.lineTo(up.point(X + 50.0 / 3, Y + 25));
    arrow.lineTo(up.point(X + 50.0 / 3, Y + 50));
    arrow.lineTo(up.point(X + 50 - 50.0 / 3, Y + 50));
    arrow.lineTo(up.point(X + 50 - 50.0 / 3, Y + 25));
    arrow.lineTo(up.point(X + 50, Y + 25));
    arrow.closeSubpath();
    painter.fillPath(arrow, m_forgroundColor);
}

// Returns the index of the widest size, or -1 for an empty list, which callers must check before
// indexing. Among equal widths the first wins: 16, 128, 128 gives 1.
int LWFileDropBox::_largestRepForImage(const QList<QSize> &sizes) {
    int widest = sizes.isEmpty() ? -1 : 0;
    for (int i = 1; i < sizes.size(); ++i) {
        if (sizes[i].width() > sizes[widest].width()) {
            widest = i;
        }
    }
    return widest;
}

void LWFileDropBox::_drawIcon(QPainter &painter, const QRectF &r) const {
    const YUp up(height());
    const qreal W = r.width(), H = r.height();
    const QList<QSize> sizes = m_icon.availableSizes();
    const int widest = _largestRepForImage(sizes);
    // An icon without fixed sizes (a scalable one) is drawn at the square's own size.
    QPixmap picture = m_icon.pixmap(widest < 0 ? QSize(128, 128) : sizes[widest]);
    painter.save();
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.setOpacity(1.0);
    // The whole picture is scaled into a 128 square whatever its own size, so one that is not
    // square is stretched. At H 240 the square spans 76 to 204 from the bottom.
    painter.drawPixmap(up.rect(W / 2 - 64, H / 2 - 64 + H / 12, 128, 128), picture,
                       QRectF(picture.rect()));
    painter.restore();
}

void LWFileDropBox::_drawFocus(QPainter &painter, const QRectF &r) const {
    // Keyboard focus shows as a ring in the margin that the background leaves free.
    QPen pen(palette().color(QPalette::Highlight), 2);
    // The stroke covers 1 to 3 pixels from the edge, inside the 5 pixel margin of the rounded
    // background.
    painter.strokePath(roundedBezierPathFor(inset(r, 2), 10), pen);
}

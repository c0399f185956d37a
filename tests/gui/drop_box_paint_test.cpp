// The drop box's drawing, read back from a 240 x 240 box rendered into an image. Points are
// given in the box's own y-up coordinates, origin at its lower-left corner.
#include "gui_support.h"

#include "LWFileDropBox.h"

#include <QImage>
#include <QPainter>
#include <QTest>
#include <functional>

using Setup = std::function<void(LWFileDropBox &)>;
Q_DECLARE_METATYPE(Setup)

namespace {

constexpr int side = 240;
const QColor untouched(255, 0, 255); // what the image holds where the box paints nothing

QImage render(LWFileDropBox &box) {
    QImage image(side, side, QImage::Format_ARGB32);
    image.fill(untouched);
    box.render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
    return image;
}

// The pixel that covers the y-up point (x, y).
QColor at(const QImage &image, double x, double y) {
    return image.pixelColor(static_cast<int>(x), static_cast<int>(side - y));
}

bool isGrey(const QColor &c, int level, int tolerance = 3) {
    return qAbs(c.red() - level) <= tolerance && qAbs(c.green() - level) <= tolerance &&
           qAbs(c.blue() - level) <= tolerance;
}

// Ink: a pixel of the grey foreground (or its antialiased edge) on the white background.
bool isInk(const QColor &c) {
    return c.red() < 230 && c.red() == c.green() && c.green() == c.blue();
}

// The y-up rows from `from` to `to` that hold ink between x = 20 and x = 220.
QList<int> inkRows(const QImage &image, int from, int to) {
    QList<int> rows;
    for (int y = from; y <= to; ++y) {
        for (int x = 20; x <= 220; ++x) {
            if (isInk(at(image, x + 0.5, y + 0.5))) {
                rows.append(y);
                break;
            }
        }
    }
    return rows;
}

// Leftmost and rightmost ink columns within the y-up rows `from`..`to`.
std::pair<int, int> inkColumns(const QImage &image, int from, int to) {
    int left = side, right = -1;
    for (int y = from; y <= to; ++y) {
        for (int x = 18; x <= 222; ++x) {
            if (isInk(at(image, x + 0.5, y + 0.5))) {
                left = qMin(left, x);
                right = qMax(right, x);
            }
        }
    }
    return {left, right};
}

QIcon solidIcon(const QList<std::pair<QSize, QColor>> &representations) {
    QIcon icon;
    for (const auto &[size, color] : representations) {
        QPixmap pixmap(size);
        pixmap.fill(color);
        icon.addPixmap(pixmap);
    }
    return icon;
}

} // namespace

class PaintTest : public QObject {
    Q_OBJECT

    std::unique_ptr<LWFileDropBox> box;

  private slots:
    void init() {
        guitest::resetPlatform();
        box = std::make_unique<LWFileDropBox>();
        box->resize(side, side);
    }
    void cleanup() { box.reset(); }

    void emptyBoxPixels_data() {
        QTest::addColumn<double>("x");
        QTest::addColumn<double>("y");
        QTest::addColumn<QColor>("color");
        const QColor white(Qt::white), grey(128, 128, 128);
        QTest::newRow("corner outside the background") << 1.5 << 1.5 << untouched;
        QTest::newRow("margin left of the background") << 3.5 << 120.5 << untouched;
        QTest::newRow("rounded corner of the background") << 6.5 << 6.5 << untouched;
        QTest::newRow("background inside its inset") << 8.5 << 120.5 << white;
        QTest::newRow("outline, the dash it starts in") << 224.5 << 222.5 << grey;
        QTest::newRow("outline, first gap") << 218.5 << 225.5 << white;
        QTest::newRow("outline, second dash") << 211.5 << 225.5 << grey;
        QTest::newRow("outline, second gap") << 203.5 << 225.5 << white;
        QTest::newRow("outline, third dash") << 196.5 << 225.5 << grey;
        QTest::newRow("arrow head near the tip") << 120.0 << 115.0 << grey;
        QTest::newRow("arrow head near its left corner") << 100.5 << 133.5 << grey;
        QTest::newRow("below the tip") << 120.0 << 107.5 << white;
        QTest::newRow("beside the shaft") << 100.5 << 140.5 << white;
        QTest::newRow("shaft") << 120.0 << 150.5 << grey;
        QTest::newRow("shaft near its left edge") << 112.5 << 158.5 << grey;
        QTest::newRow("left of the shaft") << 110.5 << 150.5 << white;
        QTest::newRow("right of the shaft") << 129.5 << 150.5 << white;
        QTest::newRow("above the shaft") << 120.0 << 161.5 << white;
    }
    void emptyBoxPixels() {
        QFETCH(double, x);
        QFETCH(double, y);
        QFETCH(QColor, color);
        QImage image = render(*box);
        QColor seen = at(image, x, y);
        QVERIFY2(isGrey(seen, color.red()) || seen == color,
                 qPrintable(QString("saw %1").arg(seen.name())));
    }

    void emptyBoxTexts() {
        box->setDefaultText("Drop Patch File");
        QImage image = render(*box);
        // Nothing between the outline and the main line, whose lower edge is at y = 40.
        QVERIFY(inkRows(image, 18, 39).isEmpty());
        QList<int> main = inkRows(image, 40, 58);
        QVERIFY(!main.isEmpty());
        QVERIFY(main.last() < 40 + 16); // a 12-point line
        // The default text at 16 points, its lower edge at y = 62.5, under the arrow.
        QList<int> second = inkRows(image, 62, 95);
        QVERIFY(!second.isEmpty());
        QVERIFY(second.first() >= 62);
        QVERIFY(second.last() - second.first() > main.last() - main.first()); // larger text
        QVERIFY(inkRows(image, 86, 108).isEmpty());
        // Both centred on W/2.
        for (auto [left, right] : {inkColumns(image, 40, 56), inkColumns(image, 63, 84)}) {
            QVERIFY2(qAbs((left + right + 1) / 2.0 - 120) <= 2,
                     qPrintable(QString("%1..%2").arg(left).arg(right)));
        }
    }

    void withoutArrowTheMainLineIsCentred() {
        box->setShowsArrow(false);
        QImage image = render(*box);
        QList<int> rows = inkRows(image, 100, 140);
        QVERIFY(!rows.isEmpty());
        QVERIFY(qAbs((rows.first() + rows.last()) / 2.0 - 120) <= 4);
        QVERIFY(!inkRows(image, 62, 85).isEmpty());  // the second line keeps its place
        QVERIFY(isGrey(at(image, 120, 150.5), 255)); // no arrow
    }

    void boxHoldingAFile() {
        box->setFilePath("/some/folder/holding.bin");
        box->setIcon(solidIcon({{QSize(128, 128), Qt::red}}));
        QImage image = render(*box);
        const QColor red(Qt::red);
        QCOMPARE(at(image, 56.5, 76.5), red);
        QCOMPARE(at(image, 183.5, 203.5), red);
        QCOMPARE(at(image, 120, 120), red);
        QVERIFY(at(image, 54.5, 140) != red);
        QVERIFY(at(image, 185.5, 140) != red);
        QVERIFY(at(image, 120, 74.5) != red);
        QVERIFY(at(image, 120, 205.5) != red);
        // The file name has its lower edge at y = 40; no second line.
        QVERIFY(inkRows(image, 18, 39).isEmpty());
        QVERIFY(!inkRows(image, 40, 58).isEmpty());
        QVERIFY(inkRows(image, 60, 74).isEmpty());
    }

    void iconReplacesTheArrow() {
        box->setFilePath("/some/folder/holding.bin");
        box->setIcon(solidIcon({{QSize(128, 128), Qt::transparent}}));
        QImage image = render(*box);
        QVERIFY(isGrey(at(image, 120, 115), 255));
        QVERIFY(isGrey(at(image, 120, 150.5), 255));
    }

    void longNameShrinksUntilItFits() {
        box->setFilePath("/f/a-rather-long-file-name-that-needs-a-smaller-size.tar.gz");
        box->setIcon(solidIcon({{QSize(128, 128), Qt::transparent}}));
        QImage image = render(*box);
        auto [left, right] = inkColumns(image, 40, 58);
        QVERIFY2(left >= 19 && right <= 220, qPrintable(QString("%1..%2").arg(left).arg(right)));
        // As large as fits: one point more would not, so the line nearly fills the width.
        QVERIFY2(right - left > 170, qPrintable(QString("%1..%2").arg(left).arg(right)));
    }

    void highlightTintsInsideTheOutline() {
        std::unique_ptr<QMimeData> drag = guitest::fileDrag({"/x"});
        QVERIFY(guitest::dragEnter(box.get(), drag.get()));
        QImage image = render(*box);
        // Grey 0.5 at alpha 0.4 over white.
        QVERIFY(isGrey(at(image, 60.5, 180.5), 204));
        QVERIFY(isGrey(at(image, 18.5, 120.5), 204));
        QVERIFY(isGrey(at(image, 8.5, 120.5), 255)); // outside the dashes
        QVERIFY(isGrey(at(image, 120, 115), 128));   // the arrow is drawn over it
        guitest::dragLeave(box.get());
        QVERIFY(isGrey(at(render(*box), 60.5, 180.5), 255));
    }

    void squareBackgroundFillsTheBoxAndNothingElseChanges() {
        QImage rounded = render(*box);
        box->setRounded(false);
        QImage square = render(*box);
        QVERIFY(isGrey(at(square, 0.5, 0.5), 255));
        QVERIFY(isGrey(at(square, 3.5, 120.5), 255));
        QVERIFY(isGrey(at(square, 6.5, 6.5), 255));
        for (int y = 12; y < side - 12; ++y) {
            for (int x = 12; x < side - 12; ++x) {
                if (rounded.pixel(x, y) != square.pixel(x, y)) {
                    QFAIL(qPrintable(QString("differs at %1,%2").arg(x).arg(side - y)));
                }
            }
        }
    }

    void sunkenFrame_data() {
        QTest::addColumn<bool>("rounded");
        QTest::newRow("rounded") << true;
        QTest::newRow("square") << false;
    }
    void sunkenFrame() {
        QFETCH(bool, rounded);
        box->setRounded(rounded);
        box->setDepressed(true);
        QImage image = render(*box);
        // The 2-point black edge on R's border shows its inner half.
        QVERIFY(isGrey(at(image, 120, 239.5), 0, 40));
        QVERIFY(isGrey(at(image, 0.5, 120), 0, 40));
        QVERIFY(isGrey(at(image, 239.5, 120), 0, 40));
        // The white margin up to 6.5 covers the frame's stroke.
        QVERIFY(isGrey(at(image, 120, 236.5), 255));
        QVERIFY(isGrey(at(image, 4.5, 120), 255));
        // Inside it the shadow leaves a soft dark edge that fades inwards.
        int edge = at(image, 120, 232.5).red();
        int further = at(image, 120, 226.0 - 5).red();
        QVERIFY2(edge < 245 && edge > 128, qPrintable(QString::number(edge)));
        QVERIFY(further > edge);
        // Only the square frame has corners; outside the rounded one at most a trace of the
        // shadow reaches the box's corner.
        if (rounded) {
            QColor corner = at(image, 0.5, 0.5);
            QVERIFY2(corner.red() > 240 && corner.green() < 16, qPrintable(corner.name()));
        } else {
            QVERIFY(isGrey(at(image, 0.5, 0.5), 0, 40));
        }
    }

    void widestRepresentation_data() {
        QTest::addColumn<QList<QSize>>("sizes");
        QTest::addColumn<int>("chosen");
        QTest::newRow("16 32 128 48")
            << QList<QSize>{{16, 16}, {32, 32}, {128, 128}, {48, 48}} << 2;
        QTest::newRow("two of 128: the first")
            << QList<QSize>{{16, 16}, {128, 128}, {128, 128}} << 1;
        QTest::newRow("heights play no part")
            << QList<QSize>{{128, 10}, {64, 300}, {128, 200}} << 0;
        QTest::newRow("one") << QList<QSize>{{32, 32}} << 0;
        QTest::newRow("none") << QList<QSize>{} << -1;
    }
    void widestRepresentation() {
        QFETCH(QList<QSize>, sizes);
        QFETCH(int, chosen);
        QCOMPARE(LWFileDropBox::_largestRepForImage(sizes), chosen);
    }

    void drawsTheWidestRepresentationScaledIntoItsSquare() {
        box->setFilePath("/f/file");
        box->setIcon(solidIcon({{QSize(16, 16), Qt::blue},
                                {QSize(128, 64), Qt::red},
                                {QSize(128, 128), Qt::green},
                                {QSize(48, 48), Qt::yellow}}));
        QImage image = render(*box);
        QCOMPARE(at(image, 57, 77), QColor(Qt::red));
        QCOMPARE(at(image, 120, 140), QColor(Qt::red));
        QCOMPARE(at(image, 183, 203), QColor(Qt::red));
    }
};

QTEST_MAIN(PaintTest)
#include "drop_box_paint_test.moc"

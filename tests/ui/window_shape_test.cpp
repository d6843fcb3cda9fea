// The panels' frames (TShape) are whole at every scale: each of the four
// edges is drawn, in the button-shadow colour, along its whole length and
// inside the shape's bounds, whatever the device-pixel ratio (at 1.1, 1.25
// and 1.5 whole edges once fell outside and were clipped away).
#include <QImage>
#include <QTest>
#include <QWidget>
#include <QtMath>

#include "ui/window/Shape.h"

namespace {

// How many device pixels along one edge, in its middle nine tenths, are not
// the outline's colour on either of the two device lines next to the edge
// inside the bounds.

int Gaps(const QImage& image, QRect pixels, QColor outline, bool horizontal, bool nearSide) {
  int gaps = 0;
  const int length = horizontal ? pixels.width() : pixels.height();
  for (int i = length / 20; i < length - length / 20; ++i) {
    bool drawn = false;
    for (int depth = 0; depth < 2 && !drawn; ++depth) {
      QPoint at;
      if (horizontal) {
        at = {pixels.left() + i, nearSide ? pixels.top() + depth : pixels.bottom() - depth};
      } else {
        at = {nearSide ? pixels.left() + depth : pixels.right() - depth, pixels.top() + i};
      }
      drawn = image.pixel(at) == outline.rgb();
    }
    if (!drawn) ++gaps;
  }
  return gaps;
}

}  // namespace

class WindowShapeTest : public QObject {
  Q_OBJECT

 private slots:
  void edgesAreWhole_data();
  void edgesAreWhole();
};

void WindowShapeTest::edgesAreWhole_data() {
  QTest::addColumn<double>("ratio");
  QTest::addColumn<QRect>("bounds");
  for (double ratio : {1.0, 1.1, 1.25, 1.5, 1.75, 2.0, 2.25, 2.5, 3.0}) {
    // The form's two panels.
    for (const QRect& bounds : {QRect(8, 8, 321, 129), QRect(8, 147, 321, 177)}) {
      QTest::addRow("ratio %.2f, shape at %d,%d", ratio, bounds.x(), bounds.y()) << ratio << bounds;
    }
  }
}

void WindowShapeTest::edgesAreWhole() {
  QFETCH(double, ratio);
  QFETCH(QRect, bounds);
  QWidget form;
  form.setFixedSize(337, 331);
  auto* shape = new TShape(&form);
  shape->setGeometry(bounds);
  const QColor outline = shape->palette().color(QPalette::Dark);
  QVERIFY(outline != shape->palette().color(QPalette::Button));

  QImage image(qCeil(337 * ratio), qCeil(331 * ratio), QImage::Format_RGB32);
  image.setDevicePixelRatio(ratio);
  image.fill(Qt::white);
  form.render(&image);

  // The device pixels wholly inside the shape.
  const QRect pixels(QPoint(qCeil(bounds.left() * ratio), qCeil(bounds.top() * ratio)),
                     QPoint(qFloor((bounds.right() + 1) * ratio) - 1, qFloor((bounds.bottom() + 1) * ratio) - 1));
  QCOMPARE(Gaps(image, pixels, outline, true, true), 0);    // top
  QCOMPARE(Gaps(image, pixels, outline, true, false), 0);   // bottom
  QCOMPARE(Gaps(image, pixels, outline, false, true), 0);   // left
  QCOMPARE(Gaps(image, pixels, outline, false, false), 0);  // right
  // Nothing of the outline outside the bounds.
  const QRect outside = pixels.adjusted(-2, -2, 2, 2);
  QVERIFY(image.pixel(outside.topLeft()) != outline.rgb());
  QVERIFY(image.pixel(outside.bottomRight()) != outline.rgb());
}

QTEST_MAIN(WindowShapeTest)
#include "window_shape_test.moc"

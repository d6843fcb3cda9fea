// The place of the main window: where the form asks (226, 232) when the
// whole window fits there, else the nearest place where it shows whole,
// its frame included, also after Qt rounds it to device pixels.
#include <QTest>

#include "ui/window/Placement.h"

class WindowPlacementTest : public QObject {
  Q_OBJECT

 private slots:
  void nearestWholePlace_data();
  void nearestWholePlace();
};

void WindowPlacementTest::nearestWholePlace_data() {
  QTest::addColumn<QSize>("outer");
  QTest::addColumn<QRect>("available");
  QTest::addColumn<double>("ratio");
  QTest::addColumn<QPoint>("place");
  const QSize client(337, 331);
  QTest::newRow("fits: as asked") << client << QRect(0, 0, 1280, 800) << 1.0 << QPoint(226, 232);
  QTest::newRow("fits exactly") << client << QRect(0, 0, 563, 563) << 1.0 << QPoint(226, 232);
  QTest::newRow("too low: against the bottom") << client << QRect(0, 0, 960, 540) << 1.0 << QPoint(226, 209);
  QTest::newRow("too low and too far right") << client << QRect(0, 0, 512, 384) << 1.0 << QPoint(175, 53);
  QTest::newRow("larger than the screen: its corner") << client << QRect(0, 0, 320, 240) << 1.0 << QPoint(0, 0);
  QTest::newRow("a panel at the top: below it") << client << QRect(0, 300, 1280, 500) << 1.0 << QPoint(226, 300);
  QTest::newRow("a second screen to the right") << client << QRect(1280, 0, 640, 480) << 1.0 << QPoint(1280, 149);
  QTest::newRow("a frame that no longer fits") << QSize(347, 361) << QRect(0, 0, 800, 580) << 1.0 << QPoint(226, 219);
  // 1024 x 768 at 1.5 is 683 x 512 logical; at 181 the window's 497 device
  // rows would begin at 272 (271.5 rounded) and end one past the screen.
  QTest::newRow("1.5: rounding kept on the screen") << client << QRect(0, 0, 683, 512) << 1.5 << QPoint(226, 180);
  QTest::newRow("1.5: 800 x 600, both axes") << client << QRect(0, 0, 533, 400) << 1.5 << QPoint(195, 68);
  QTest::newRow("2: 1920 x 1080") << client << QRect(0, 0, 960, 540) << 2.0 << QPoint(226, 209);
}

void WindowPlacementTest::nearestWholePlace() {
  QFETCH(QSize, outer);
  QFETCH(QRect, available);
  QFETCH(double, ratio);
  QFETCH(QPoint, place);
  const QPoint got = NearestWholePlace(QPoint(226, 232), outer, available, ratio);
  QCOMPARE(got, place);
  if (outer.width() > available.width() || outer.height() > available.height()) return;
  // Whole in device pixels, as Qt rounds the window's place and size.
  const auto device = [ratio](int logical) { return qRound(logical * ratio); };
  QVERIFY(device(got.x()) >= device(available.left()));
  QVERIFY(device(got.y()) >= device(available.top()));
  QVERIFY(device(got.x()) + device(outer.width()) <= qFloor((available.left() + available.width()) * ratio));
  QVERIFY(device(got.y()) + device(outer.height()) <= qFloor((available.top() + available.height()) * ratio));
}

QTEST_MAIN(WindowPlacementTest)
#include "window_placement_test.moc"

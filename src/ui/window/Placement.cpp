#include "ui/window/Placement.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <QtMath>
#include <algorithm>

namespace {

// The nearest start on one axis: as asked where it fits, else against the
// far edge, never before the near one. At a fractional ratio the start and
// the length are each rounded to device pixels, which can carry the end one
// pixel past the screen's: the start then moves back by a logical pixel.
int NearestStart(int asked, int length, int first, int room, double ratio) {
  const int last = first + room - length;
  int start = std::max(first, std::min(asked, last));
  // The screen's own size in device pixels is whole; its logical size was
  // rounded from it, so its end is taken rounded down.
  const auto device = [ratio](int logical) { return qRound(logical * ratio); };
  const int end = qFloor((first + room) * ratio + 1e-9);
  while (start > first && device(start) + device(length) > end) --start;
  return start;
}

}  // namespace

QPoint NearestWholePlace(QPoint asked, QSize outer, QRect available, double ratio) {
  return {NearestStart(asked.x(), outer.width(), available.left(), available.width(), ratio),
          NearestStart(asked.y(), outer.height(), available.top(), available.height(), ratio)};
}

void PlaceWholeOnScreen(QWidget& window, QPoint asked) {
  const QScreen* screen = QGuiApplication::screenAt(asked);
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) {
    window.move(asked);
    return;
  }
  // Before the window system has framed the window its frame geometry is
  // the client's; the window's position is its frame's.
  const QPoint place = NearestWholePlace(asked, window.frameGeometry().size(), screen->availableGeometry(),
                                         screen->devicePixelRatio());
  if (place != window.pos() || !window.testAttribute(Qt::WA_Moved)) window.move(place);
}

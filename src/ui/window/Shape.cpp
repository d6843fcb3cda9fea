#include "ui/window/Shape.h"

#include <QPainter>
#include <QtMath>
#include <algorithm>

TShape::TShape(QWidget* parent) : QFrame(parent) {
  setFrameShape(QFrame::NoFrame);
  setFocusPolicy(Qt::NoFocus);
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void TShape::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // A one-pixel outline inside the bounds, as the class library's shape
  // draws it. At a fractional scale (1.1, 1.25, 1.5) the bounds fall
  // between device pixels, and a line on the logical edge lands partly
  // outside the widget, where it is clipped away: whole edges went missing.
  // So the outline is drawn in device pixels, on the outermost pixels that
  // lie wholly inside the widget, one logical pixel thick (rounded down).
  const QTransform toDevice = painter.deviceTransform();
  const QRectF bounds = toDevice.mapRect(QRectF(rect()));
  const QRect pixels(QPoint(qCeil(bounds.left()), qCeil(bounds.top())),
                     QPoint(qFloor(bounds.right()) - 1, qFloor(bounds.bottom()) - 1));
  const int line = std::max(1, qFloor(devicePixelRatioF() + 1e-6));
  painter.setWorldTransform(toDevice.inverted());
  painter.fillRect(pixels, palette().color(QPalette::Dark));
  painter.fillRect(pixels.adjusted(line, line, -line, -line), palette().color(QPalette::Button));
}

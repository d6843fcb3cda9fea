#include "ui/window/Shape.h"

#include <QPainter>

TShape::TShape(QWidget* parent) : QFrame(parent) {
  setFrameShape(QFrame::NoFrame);
  setFocusPolicy(Qt::NoFocus);
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void TShape::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setPen(QPen(palette().color(QPalette::Dark), 1));
  painter.setBrush(palette().color(QPalette::Button));
  // A one-pixel pen drawn inside the bounds, as the class library's shape does.
  painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

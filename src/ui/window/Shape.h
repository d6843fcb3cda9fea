// A rectangle shape: a frame drawn on its parent, filled with the
// button-face colour and outlined in the button-shadow colour. It takes no
// input and no focus; accessibility sees it as a border (decoration).
#pragma once

#include <QFrame>

class TShape final : public QFrame {
  Q_OBJECT

 public:
  explicit TShape(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

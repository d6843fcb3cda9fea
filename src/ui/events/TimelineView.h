// The Timeline's drawing: the TrobekMutex track above, then each copy's
// worker and window thread, the commands between the copies as arrows, and
// a time axis. Painted with QPainter from the Model it is given; the owner
// repaints it at most 30 times a second while it is visible.
#pragma once

#include <QString>
#include <QWidget>
#include <vector>

#include "ui/events/TimelineModel.h"

namespace timeline {

class TimelineView : public QWidget {
  Q_OBJECT

 public:
  explicit TimelineView(QWidget* parent = nullptr);

  // What is drawn: the model, the time at the right edge and the width of
  // the view in time.
  void Show(const Model* model, std::int64_t endNs, std::int64_t spanNs);
  QSize sizeHint() const override { return {760, 260}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool event(QEvent* event) override;

 private:
  struct Hit {
    QRect where;
    QString what;
  };
  int X(std::int64_t ns) const;
  int RowTop(int row) const;
  void Note(const QRect& where, const QString& what);

  const Model* model_ = nullptr;
  std::int64_t endNs_ = 0;
  std::int64_t spanNs_ = 30'000'000'000;
  std::vector<Hit> hits_;
};

}  // namespace timeline

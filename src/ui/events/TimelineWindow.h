// The Timeline window: caption "Timeline", a status line a screen reader
// reads, the drawing of both copies, and its controls: Pause (of the view,
// not of the program: the copies go on, and a scroll bar looks back to the
// first event kept), zoom from 30 s down to a few microseconds, and a jump
// to the last hand-over. Repaints at most 30 times a second, and only while
// it is shown.
#pragma once

#include <QWidget>
#include <functional>
#include <string>

#include "ui/events/TimelineModel.h"

class QLabel;
class QPushButton;
class QScrollBar;
class QTimer;

namespace timeline {

class TimelineView;

class TimelineWindow : public QWidget {
  Q_OBJECT

 public:
  // `refresh` brings the model up to date and returns it; `now` is the
  // monotonic clock in nanoseconds.
  TimelineWindow(std::function<const Model&()> refresh, std::function<std::int64_t()> now);

  QLabel* Status() const { return status_; }
  static constexpr std::int64_t kLiveSpanNs = 30'000'000'000;
  static constexpr std::int64_t kShortestSpanNs = 20'000;

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

 private:
  void Frame();
  void SetPaused(bool paused);
  void Zoom(double factor);
  void ToLastHandover();
  void UpdateStatus(const Model& model, std::int64_t now);
  // The scroll bar counts milliseconds from the first event kept.
  int ToScroll(std::int64_t ns) const;
  std::int64_t FromScroll(int value) const;

  std::function<const Model&()> refresh_;
  std::function<std::int64_t()> now_;
  QLabel* status_ = nullptr;
  TimelineView* view_ = nullptr;
  QPushButton* pause_ = nullptr;
  QScrollBar* scroll_ = nullptr;
  QTimer* frames_ = nullptr;
  bool paused_ = false;
  std::int64_t spanNs_ = kLiveSpanNs;
  std::int64_t pausedEndNs_ = 0;
  std::int64_t origin_ = 0;
  std::string statusKey_;
  std::int64_t statusAt_ = 0;
};

}  // namespace timeline

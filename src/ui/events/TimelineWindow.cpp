/*
 * Drives the timeline drawing from a timer: a frame brings the model up to date, renews the status
 * line, and hands the view a model, a right edge and a span. Live, the right edge is the current
 * time; paused, it is pausedEndNs_, which the scroll bar, the zoom and the hand-over jump move.
 * The controls and keys change that shared state and then draw a frame at once. The timer runs
 * only between the show and hide events.
 */
#include "ui/events/TimelineWindow.h"

#include <QAccessible>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>

#include "ui/events/TestTrace.h"
#include "ui/events/TimelineView.h"

namespace timeline {

namespace {

// At most 30 frames a second.
constexpr int kFrameMs = 34;
// The scroll bar counts milliseconds.
constexpr std::int64_t kScrollUnitNs = 1'000'000;
// How often the status line's "for 1.2 s" is brought up to date when
// nothing else changes.
constexpr std::int64_t kStatusRefreshNs = 1'000'000'000;

}  // namespace

// Both callables are kept and run on each frame, so what they capture must outlive the window. The
// child widgets and the timer are owned through their Qt parent.
TimelineWindow::TimelineWindow(std::function<const Model&()> refresh, std::function<std::int64_t()> now)
    : QWidget(nullptr, Qt::Window), refresh_(std::move(refresh)), now_(std::move(now)) {
  setObjectName(QStringLiteral("Timeline"));
  setWindowTitle(QStringLiteral("Timeline"));
  status_ = new QLabel(this);
  status_->setObjectName(QStringLiteral("TimelineStatus"));
  status_->setWordWrap(true);
  status_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  status_->setFocusPolicy(Qt::StrongFocus);
  view_ = new TimelineView(this);
  pause_ = new QPushButton(QStringLiteral("Pause"), this);
  pause_->setObjectName(QStringLiteral("TimelinePause"));
  pause_->setCheckable(true);
  pause_->setToolTip(QStringLiteral("Stops the view, not the program (Space)"));
  auto* zoomIn = new QPushButton(QStringLiteral("Zoom in"), this);
  zoomIn->setToolTip(QStringLiteral("+ or the mouse wheel"));
  auto* zoomOut = new QPushButton(QStringLiteral("Zoom out"), this);
  zoomOut->setToolTip(QStringLiteral("-"));
  auto* handover = new QPushButton(QStringLiteral("Last hand-over"), this);
  handover->setToolTip(QStringLiteral("Pauses and zooms in on the last hand-over of TrobekMutex"));
  scroll_ = new QScrollBar(Qt::Horizontal, this);
  scroll_->setObjectName(QStringLiteral("TimelineScroll"));
  scroll_->setAccessibleName(QStringLiteral("Time shown"));
  scroll_->setEnabled(false);

  auto* controls = new QHBoxLayout;
  controls->addWidget(pause_);
  controls->addWidget(zoomIn);
  controls->addWidget(zoomOut);
  controls->addWidget(handover);
  controls->addWidget(scroll_, 1);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(status_);
  layout->addWidget(view_, 1);
  layout->addLayout(controls);
  resize(820, 330);

  connect(pause_, &QPushButton::toggled, this, [this](bool on) { SetPaused(on); });
  connect(zoomIn, &QPushButton::clicked, this, [this] { Zoom(0.5); });
  connect(zoomOut, &QPushButton::clicked, this, [this] { Zoom(2.0); });
  connect(handover, &QPushButton::clicked, this, [this] { ToLastHandover(); });
  connect(scroll_, &QScrollBar::valueChanged, this, [this](int value) {
    if (!paused_) return;
    pausedEndNs_ = FromScroll(value);
    view_->Show(&refresh_(), pausedEndNs_, spanNs_);
  });
  frames_ = new QTimer(this);
  frames_->setInterval(kFrameMs);
  connect(frames_, &QTimer::timeout, this, [this] { Frame(); });
}

// Times before the origin pin to 0 and very late ones to INT32_MAX. An end 2.5 s after the origin
// gives 2500.
int TimelineWindow::ToScroll(std::int64_t ns) const {
  return static_cast<int>(std::clamp<std::int64_t>((ns - origin_) / kScrollUnitNs, 0, INT32_MAX));
}

// Undoes ToScroll only to the millisecond: 1,999,999 ns past the origin becomes 1, and comes back
// as 1,000,000.
std::int64_t TimelineWindow::FromScroll(int value) const { return origin_ + std::int64_t{value} * kScrollUnitNs; }

void TimelineWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  frames_->start();
  // Draws now instead of waiting for the first timer tick.
  Frame();
  TestTrace("timeline shown");
}

void TimelineWindow::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  frames_->stop();
  TestTrace("timeline hidden");
}

void TimelineWindow::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_F2: close(); return;
    // Goes through the button, whose toggled signal calls SetPaused, so its checked state and
    // paused_ agree.
    case Qt::Key_Space: pause_->toggle(); return;
    case Qt::Key_Plus:
    case Qt::Key_Equal: Zoom(0.5); return;
    case Qt::Key_Minus: Zoom(2.0); return;
    default: QWidget::keyPressEvent(event);
  }
}

void TimelineWindow::wheelEvent(QWheelEvent* event) {
  Zoom(event->angleDelta().y() > 0 ? 0.5 : 2.0);
  event->accept();
}

void TimelineWindow::Frame() {
  // Runs while paused too, so the status line stays current under a frozen drawing.
  const Model& model = refresh_();
  const std::int64_t now = now_();
  UpdateStatus(model, now);
  if (paused_) {
    // The copies go on: the scroll bar reaches further as they do.
    origin_ = model.firstNs;
    // Unblocked, setValue would fire valueChanged, which writes the rounded millisecond back into
    // pausedEndNs_. With a 20 microsecond span, that could move the view right off what it shows.
    const QSignalBlocker quiet(scroll_);
    scroll_->setRange(0, ToScroll(now));
    scroll_->setValue(ToScroll(pausedEndNs_));
    view_->Show(&model, pausedEndNs_, spanNs_);
  } else {
    view_->Show(&model, now, spanNs_);
  }
}

void TimelineWindow::UpdateStatus(const Model& model, std::int64_t now) {
  std::string key = model.StatusKey();
  // An unchanged key skips the work until a second has passed; a changed key gets through at once.
  if (key == statusKey_ && now - statusAt_ < kStatusRefreshNs) return;
  const bool changed = key != statusKey_;
  statusKey_ = std::move(key);
  statusAt_ = now;
  const QString text = QString::fromStdString(model.Status(now));
  status_->setText(text);
  status_->setAccessibleName(text);
  if (!changed) return;
  // What a screen reader is given, through Qt's accessibility interface.
  if (QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(status_); accessible != nullptr) {
    TestTrace("timeline status " + accessible->text(QAccessible::Name).toStdString());
  }
}

void TimelineWindow::SetPaused(bool paused) {
  paused_ = paused;
  pause_->setText(paused ? QStringLiteral("Live") : QStringLiteral("Pause"));
  scroll_->setEnabled(paused);
  if (paused) {
    const std::int64_t now = now_();
    // The view freezes at the live edge. Resuming leaves this value alone, and the next pause
    // overwrites it.
    pausedEndNs_ = now;
    // Must precede the ToScroll calls below, which measure from it.
    origin_ = refresh_().firstNs;
    const QSignalBlocker quiet(scroll_);
    scroll_->setRange(0, ToScroll(now));
    scroll_->setValue(ToScroll(now));
  }
  Frame();
}

void TimelineWindow::Zoom(double factor) {
  // Kept to shift the paused end by half the change: a span of 8 s ending at 100 s becomes 4 s
  // ending at 98 s, both centred on 96 s. At a zoom limit the difference is 0, so nothing drifts.
  const std::int64_t before = spanNs_;
  spanNs_ = std::clamp(static_cast<std::int64_t>(static_cast<double>(spanNs_) * factor), kShortestSpanNs, kLiveSpanNs);
  // Paused, the zoom keeps the middle of the view where it is.
  if (paused_) pausedEndNs_ -= (before - spanNs_) / 2;
  {
    const QSignalBlocker quiet(scroll_);
    scroll_->setValue(ToScroll(pausedEndNs_));
  }
  Frame();
}

void TimelineWindow::ToLastHandover() {
  const Model& model = refresh_();
  if (model.handovers.empty()) return;
  const Handover& last = model.handovers.back();
  // Pausing comes before the new end is set, because SetPaused puts the current time in
  // pausedEndNs_.
  if (!paused_) pause_->setChecked(true);
  // A gap of 30 microseconds gives a span of 180, ending 60 after the acquire, which puts the
  // release in the middle of the view.
  spanNs_ = std::max<std::int64_t>(kShortestSpanNs, (last.acquireNs - last.releaseNs) * 6);
  pausedEndNs_ = last.acquireNs + spanNs_ / 3;
  {
    const QSignalBlocker quiet(scroll_);
    scroll_->setValue(ToScroll(pausedEndNs_));
  }
  Frame();
}

}  // namespace timeline

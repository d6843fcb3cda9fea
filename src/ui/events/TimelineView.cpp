/*
 * Paints a sliding time window of a Model as rows of coloured boxes, marks and arrows, and answers
 * tooltips for what was drawn. Show stores the model pointer, the window's end and its length,
 * then asks for a repaint; the drawing itself happens later, in paintEvent. X turns a time into a
 * horizontal pixel and RowTop a row number into a vertical one, so the painting code shares one
 * geometry. While painting, Note records a rectangle and its text in hits_, and event searches
 * that list when a tooltip is asked for. Because the model is not copied, it must stay alive and
 * unchanged in place until another Show replaces it.
 */
#include "ui/events/TimelineView.h"

#include <QHelpEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolTip>

#include <algorithm>
#include <cmath>

namespace timeline {

namespace {

// These are pixels. The constructor and Show add them up to the minimum height, and RowTop places
// the rows by them, so a new kind of row needs a change in all three places.
constexpr int kLabelWidth = 150;
constexpr int kMutexRowHeight = 40;
constexpr int kRowHeight = 30;
constexpr int kAxisHeight = 22;
constexpr int kGap = 4;

// A role not yet known (-1) gets the second colour too, since the test is for 0 alone.
QColor CopyColor(const CopyInfo& copy) {
  return copy.role == 0 ? QColor(0x2f, 0x6f, 0xc8) : QColor(0xd8, 0x7a, 0x10);
}

QString Micros(std::int64_t us) { return QString::number(us) + QStringLiteral(" µs"); }

// A step of the time axis: 1, 2 or 5 times a power of ten nanoseconds,
// about every 90 pixels.
std::int64_t AxisStep(std::int64_t spanNs, int width) {
  // A window of 2 s over 600 pixels wants 2e9 * 90 / 600 = 3e8 ns; the power of ten below is 1e8,
  // and the first factor that reaches 3e8 is 5, so ticks stand 0.5 s apart.
  const double wanted = static_cast<double>(spanNs) * 90.0 / std::max(1, width);
  // The floor of 1.0 keeps the logarithm from going negative, so the step is at least 1 ns;
  // paintEvent divides by it and advances its loop by it.
  double step = std::pow(10.0, std::floor(std::log10(std::max(1.0, wanted))));
  for (const double factor : {1.0, 2.0, 5.0, 10.0}) {
    if (step * factor >= wanted) return static_cast<std::int64_t>(step * factor);
  }
  return static_cast<std::int64_t>(step * 10);
}

// The decimals follow the step, not the value, so labels along one axis have the same precision: a
// step of 0.5 s gives "1.5 s", one of 20 ms gives "1.520 s".
QString AxisLabel(std::int64_t ns, std::int64_t step) {
  const double s = static_cast<double>(ns) / 1e9;
  if (step >= 1'000'000'000) return QString::number(s, 'f', 0) + QStringLiteral(" s");
  if (step >= 100'000'000) return QString::number(s, 'f', 1) + QStringLiteral(" s");
  if (step >= 1'000'000) return QString::number(s, 'f', 3) + QStringLiteral(" s");
  return QString::number(s, 'f', 6) + QStringLiteral(" s");
}

}  // namespace

TimelineView::TimelineView(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("TimelineView"));
  setAccessibleName(QStringLiteral("Timeline of both copies"));
  setMouseTracking(true);
  // Room for two copies with two tracks each: 40 + 4 * 34 + 22 + 8 = 206 pixels, the same sum that
  // Show makes for two.
  setMinimumHeight(kMutexRowHeight + 4 * (kRowHeight + kGap) + kAxisHeight + 8);
  QPalette background = palette();
  background.setColor(QPalette::Window, Qt::white);
  setPalette(background);
  // A child widget does not paint its Window colour unless this is set, and paintEvent relies on
  // the white being there already.
  setAutoFillBackground(true);
}

void TimelineView::Show(const Model* model, std::int64_t endNs, std::int64_t spanNs) {
  model_ = model;
  // Room for every copy's two tracks: a copy that came after one ended adds two.
  const int copies = std::max<int>(2, model != nullptr ? static_cast<int>(model->copies.size()) : 2);
  // A third copy makes this 40 + 6 * 34 + 22 + 8 = 274. A null model or fewer than two copies
  // still gets the height for two, so the view does not shrink.
  const int needed = kMutexRowHeight + 2 * copies * (kRowHeight + kGap) + kAxisHeight + 8;
  if (minimumHeight() != needed) setMinimumHeight(needed);
  endNs_ = endNs;
  // X divides by the span, so it is kept at 1 µs or more.
  spanNs_ = std::max<std::int64_t>(spanNs, 1000);
  update();
}

int TimelineView::X(std::int64_t ns) const {
  const int width = std::max(1, this->width() - kLabelWidth - 8);
  // The window's begin maps to 0 and its end to 1. With 600 usable pixels and a 2 s window, a time
  // 0.5 s after the begin is at 0.25, pixel 150 + 150 = 300. Times far outside stop 5% beyond the
  // edge, here at pixel 120 or 780: a slice that began long ago still runs out of view, and the
  // conversion to int cannot overflow.
  const double at = static_cast<double>(ns - (endNs_ - spanNs_)) / static_cast<double>(spanNs_);
  return kLabelWidth + static_cast<int>(std::clamp(at, -0.05, 1.05) * width);
}

// Row 0 is the mutex; then each copy has its worker (2c+1) and its window thread (2c+2).
int TimelineView::RowTop(int row) const {
  // Row 1 starts at 2 + 40 + 4 = 46 and each further row 34 lower, so the second copy's worker,
  // row 3, is at 114.
  return row == 0 ? 2 : 2 + kMutexRowHeight + kGap + (row - 1) * (kRowHeight + kGap);
}

// The 2 pixels added on each side make thin marks easier to point at. Order counts: what is noted
// later wins where rectangles overlap.
void TimelineView::Note(const QRect& where, const QString& what) { hits_.push_back({where.adjusted(-2, -2, 2, 2), what}); }

void TimelineView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // Emptied at each repaint, or tooltips would answer for positions drawn earlier and the list
  // would keep growing.
  hits_.clear();
  const int right = width() - 8;
  const std::int64_t beginNs = endNs_ - spanNs_;
  QFont small = font();
  small.setPixelSize(10);
  painter.setFont(small);
  const QFontMetrics metrics(small);

  const auto rowLabel = [&](int row, int height, const QString& text, const QColor& color) {
    const QRect box(4, RowTop(row), kLabelWidth - 8, height);
    painter.setPen(color);
    painter.drawText(box, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextWordWrap, text);
    painter.setPen(QColor(0xe4, 0xe4, 0xe4));
    painter.drawLine(kLabelWidth, RowTop(row) + height, right, RowTop(row) + height);
  };
  rowLabel(0, kMutexRowHeight, QStringLiteral("TrobekMutex"), Qt::black);
  // The mutex row's label is drawn even without a model; everything from here on reads it.
  if (model_ == nullptr) return;
  const auto& copies = model_->copies;
  for (std::size_t c = 0; c < copies.size(); ++c) {
    const QString title = QString::fromStdString(copies[c].Title());
    rowLabel(static_cast<int>(2 * c + 1), kRowHeight, title + QStringLiteral("\nworker"), CopyColor(copies[c]));
    rowLabel(static_cast<int>(2 * c + 2), kRowHeight, title + QStringLiteral("\nwindow thread"), CopyColor(copies[c]));
  }
  // An overlap test with both ends included, so a single instant can be tested by passing it
  // twice.
  const auto visible = [&](std::int64_t from, std::int64_t to) { return to >= beginNs && from <= endNs_; };
  const auto spanRect = [&](std::int64_t from, std::int64_t to, int top, int height) {
    const int x0 = X(from);
    // At least 2 pixels wide, so that a slice of a few microseconds is still seen in a window of
    // seconds.
    const int x1 = std::max(X(to), x0 + 2);
    return QRect(x0, top, x1 - x0, height);
  };
  // X may return places up to 5% outside the window; the clip keeps those parts off the row
  // labels, which are already drawn.
  painter.setClipRect(kLabelWidth, 0, right - kLabelWidth + 1, height());

  // The mutex: who holds it, hand-overs and abandonments.
  const int mutexTop = RowTop(0) + 14;
  // The bar begins 14 pixels below the row's top, which leaves the strip above it for the
  // "abandoned" and µs texts.
  const int mutexHeight = kMutexRowHeight - 16;
  for (const MutexHold& hold : model_->holds) {
    const std::int64_t end = hold.open ? endNs_ : hold.end;
    if (!visible(hold.begin, end)) continue;
    // The copy numbers in the model index this list unchecked, here and below, so the model must
    // keep them within range.
    const CopyInfo& copy = copies[hold.copy];
    const QRect box = spanRect(hold.begin, end, mutexTop, mutexHeight);
    painter.fillRect(box, hold.takenAbandoned ? QBrush(QColor(0xc0, 0x20, 0x20), Qt::BDiagPattern) : QBrush(CopyColor(copy)));
    const QString who = QString::fromStdString(copy.Title());
    if (metrics.horizontalAdvance(who) + 6 < box.width()) {
      painter.setPen(hold.takenAbandoned ? Qt::black : Qt::white);
      painter.drawText(box.adjusted(3, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft, who);
    }
    Note(box, QStringLiteral("TrobekMutex held by %1%2").arg(QString::fromStdString(copy.Name()),
                                                             hold.takenAbandoned ? QStringLiteral(", taken as abandoned") : QString()));
  }
  // Right end of the last hand-over text drawn; the next one starts at least 4 pixels after it.
  int labelsEnd = kLabelWidth;
  // Abandonments first: their labels come before the hand-overs' µs.
  std::vector<QRect> taken;
  for (const Abandonment& abandonment : model_->abandonments) {
    if (!visible(abandonment.ns, abandonment.ns)) continue;
    const int x = X(abandonment.ns);
    painter.setPen(QPen(QColor(0xc0, 0x10, 0x10), 2));
    painter.drawLine(x - 5, mutexTop, x + 5, mutexTop + mutexHeight);
    painter.drawLine(x + 5, mutexTop, x - 5, mutexTop + mutexHeight);
    const QString text = QStringLiteral("abandoned");
    const int textWidth = metrics.horizontalAdvance(text);
    // Right of the cross where it fits, else left of it.
    const int textX = x + 7 + textWidth <= right ? x + 7 : x - 7 - textWidth;
    painter.drawText(QPoint(textX, RowTop(0) + 10), text);
    taken.push_back(QRect(textX - 3, RowTop(0), textWidth + 6, 12));
    Note(QRect(x - 6, RowTop(0), 12, kMutexRowHeight),
         QStringLiteral("abandoned: %1 died holding TrobekMutex").arg(QString::fromStdString(copies[abandonment.copy].Name())));
  }
  for (const Handover& handover : model_->handovers) {
    if (!visible(handover.releaseNs, handover.acquireNs)) continue;
    const int x0 = X(handover.releaseNs);
    const int x1 = X(handover.acquireNs);
    painter.setPen(QPen(Qt::black, 1));
    painter.drawLine(x0, mutexTop - 2, x0, mutexTop + mutexHeight);
    painter.drawLine(x1, mutexTop - 2, x1, mutexTop + mutexHeight);
    painter.drawLine(x0, mutexTop - 2, x1, mutexTop - 2);
    const QString text = Micros(handover.Micros());
    const int textWidth = metrics.horizontalAdvance(text);
    // Centred on the acquisition unless the previous text is in the way: with that ending at 300,
    // x1 at 310 and a width of 40, the text moves from 290 to 304.
    const int textX = std::max(x1 - textWidth / 2, labelsEnd + 4);
    const QRect where(textX, RowTop(0), textWidth, 12);
    const bool clear = std::none_of(taken.begin(), taken.end(), [&](const QRect& r) { return r.intersects(where); });
    // A text that would pass the right edge or touch an "abandoned" is dropped and does not move
    // labelsEnd; its tooltip is noted all the same.
    if (textX + textWidth < right && clear) {
      painter.drawText(QPoint(textX, RowTop(0) + 10), text);
      labelsEnd = textX + textWidth;
    }
    Note(QRect(std::min(x0, x1) - 3, RowTop(0), std::abs(x1 - x0) + 6, kMutexRowHeight),
         QStringLiteral("hand-over from %1 to %2: %3 from release to acquisition")
             .arg(QString::fromStdString(copies[handover.from].Name()), QString::fromStdString(copies[handover.to].Name()),
                  Micros(handover.Micros())));
  }
  // Each thread's slices, in time order so that a label never runs over the next.
  std::vector<const Span*> ordered;
  ordered.reserve(model_->spans.size());
  for (const Span& span : model_->spans) ordered.push_back(&span);
  // Stable, so slices that begin together keep the model's order, and with it which is drawn on
  // top.
  std::stable_sort(ordered.begin(), ordered.end(), [](const Span* a, const Span* b) { return a->begin < b->begin; });
  // Indexed by row number: for each track, the first pixel where a label may start. Entry 0, the
  // mutex row, stays unused.
  std::vector<int> labelFrom(2 * copies.size() + 1, kLabelWidth);
  for (const Span* each : ordered) {
    const Span& span = *each;
    const std::int64_t end = span.open ? endNs_ : span.end;
    if (!visible(span.begin, end)) continue;
    const CopyInfo& copy = copies[span.copy];
    const int row = 2 * span.copy + (span.lane == Lane::Worker ? 1 : 2);
    const int top = RowTop(row) + 4;
    const int height = kRowHeight - 8;
    QRect box = spanRect(span.begin, end, top, height);
    QColor fill = CopyColor(copy);
    QColor text = Qt::white;
    switch (span.kind) {
      case SpanKind::Waiting:
        fill.setAlpha(60);
        text = Qt::black;
        break;
      case SpanKind::Holding: break;
      case SpanKind::Box: fill = QColor(0xc0, 0x30, 0x30); break;
      case SpanKind::Ok:
        fill = QColor(0x70, 0x70, 0x70);
        break;
      case SpanKind::Start:
      case SpanKind::Stop:
        fill = fill.darker(140);
        box.setWidth(std::max(box.width(), 3));
        break;
      case SpanKind::Send:
      case SpanKind::Handle:
        fill = fill.darker(120);
        // A slim bar in the middle third of the track, so that a wider slice beneath it still
        // shows above and below.
        box = QRect(box.x(), top + height / 3, std::max(box.width(), 2), height / 3);
        break;
    }
    painter.fillRect(box, fill);
    QString label = QString::fromStdString(span.label);
    // Too long for its slice: the short form, else nothing (the tooltip has it all).
    if (metrics.horizontalAdvance(label) + 6 >= box.width()) {
      if (span.kind == SpanKind::Ok) label = QStringLiteral("Ok");
      else if (span.kind == SpanKind::Holding) label = label.section(QChar(0x2013), 0, 0);
    }
    int& free = labelFrom[row];
    // Measured again, since the label may just have been shortened.
    const bool shortSlice = metrics.horizontalAdvance(label) + 6 >= box.width();
    if (!label.isEmpty() && (span.kind == SpanKind::Start || span.kind == SpanKind::Stop) && shortSlice) {
      // Beside its short slice, unless the last label of the track is still there.
      const int x = box.right() + 3;
      if (x >= free) {
        painter.setPen(Qt::black);
        painter.drawText(QPoint(x, top + height - 3), label);
        free = x + metrics.horizontalAdvance(label) + 3;
      }
    } else if (!label.isEmpty() && metrics.horizontalAdvance(label) + 6 < box.width() && box.x() + 3 >= free) {
      // Inside the slice, with 3 pixels of margin; a label that would start before the previous
      // one ends is left out.
      painter.setPen(text);
      painter.drawText(box.adjusted(3, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft, label);
      free = box.x() + 3 + metrics.horizontalAdvance(label) + 3;
    }
    Note(box, QString::fromStdString(copy.Name() + ": " + span.detail));
  }

  // The copies' ends.
  for (std::size_t c = 0; c < copies.size(); ++c) {
    if (copies[c].endNs < 0 || !visible(copies[c].endNs, copies[c].endNs)) continue;
    const int x = X(copies[c].endNs);
    const int top = RowTop(static_cast<int>(2 * c + 1));
    painter.setPen(QPen(QColor(0xc0, 0x10, 0x10), 2));
    // Runs through both tracks of the copy and the gap between them, 64 pixels.
    painter.drawLine(x, top, x, top + 2 * kRowHeight + kGap);
    const QString text = copies[c].died ? QStringLiteral("died") : QStringLiteral("left");
    painter.drawText(QPoint(x + 4, top + 12), text);
    Note(QRect(x - 4, top, 8, 2 * kRowHeight),
         QString::fromStdString(copies[c].Name()) + (copies[c].died ? QStringLiteral(" ended without a farewell (killed)")
                                                                    : QStringLiteral(" said farewell and left")));
  }

  // The commands between the copies.
  painter.setRenderHint(QPainter::Antialiasing, true);
  // Drawn and noted after the slices, so an arrow lies over them and its tooltip comes first.
  for (const Arrow& arrow : model_->arrows) {
    if (!visible(arrow.fromNs, arrow.toNs)) continue;
    const QPointF from(X(arrow.fromNs), RowTop(2 * arrow.fromCopy + 2) + kRowHeight / 2.0);
    // Ends at least 1 pixel to the right of its start, even when both times fall on the same
    // pixel.
    const QPointF to(std::max(X(arrow.toNs), X(arrow.fromNs) + 1), RowTop(2 * arrow.toCopy + 2) + kRowHeight / 2.0);
    painter.setPen(QPen(QColor(0x30, 0x30, 0x30), 1.2));
    painter.drawLine(from, to);
    // Pixels count downwards, so an arrow pointing down has the base of its head 7 pixels above
    // the tip: from the first copy to the second it goes from 95 to 163, with the base at 156.
    const double direction = to.y() > from.y() ? -1.0 : 1.0;
    QPainterPath head;
    head.moveTo(to);
    head.lineTo(to + QPointF(-3.5, 7 * direction));
    head.lineTo(to + QPointF(3.5, 7 * direction));
    head.closeSubpath();
    painter.fillPath(head, QColor(0x30, 0x30, 0x30));
    // An arrow pointing up gives a rectangle of negative height, which normalized turns round; the
    // 4 pixels at each side give a steep arrow some width to point at.
    const QRect around = QRectF(from, to).normalized().toRect().adjusted(-4, 0, 4, 0);
    Note(around, QStringLiteral("%1 sent by %2, handled by %3 %4 later")
                     .arg(QString::fromStdString(arrow.label), QString::fromStdString(copies[arrow.fromCopy].Name()),
                          QString::fromStdString(copies[arrow.toCopy].Name()), Micros((arrow.toNs - arrow.fromNs) / 1000)));
  }
  painter.setRenderHint(QPainter::Antialiasing, false);

  // The time axis, from the first event.
  painter.setClipping(false);
  const int axisTop = height() - kAxisHeight;
  painter.setPen(Qt::gray);
  painter.drawLine(kLabelWidth, axisTop, right, axisTop);
  const std::int64_t step = AxisStep(spanNs_, right - kLabelWidth);
  const std::int64_t origin = model_->firstNs;
  // Counted in whole steps from the first event, so ticks keep their times as the window slides.
  // With the window beginning 1.3 s after it and a step of 0.5 s this starts at 1.0 s, which the
  // loop skips, and the first tick drawn is 1.5 s.
  std::int64_t tick = origin + ((beginNs - origin) / step) * step;
  for (; tick <= endNs_; tick += step) {
    if (tick < beginNs || tick < origin) continue;
    const int x = X(tick);
    painter.drawLine(x, axisTop, x, axisTop + 4);
    painter.drawText(QPoint(x + 2, axisTop + 15), AxisLabel(tick - origin, step));
  }
}

bool TimelineView::event(QEvent* event) {
  if (event->type() == QEvent::ToolTip) {
    const auto* help = static_cast<QHelpEvent*>(event);
    // The last drawn is on top.
    for (auto it = hits_.rbegin(); it != hits_.rend(); ++it) {
      if (it->where.contains(help->pos())) {
        // The rectangle passed along makes Qt hide the tip once the mouse leaves it.
        QToolTip::showText(help->globalPos(), it->what, this, it->where);
        return true;
      }
    }
    QToolTip::hideText();
    event->ignore();
    return true;
  }
  return QWidget::event(event);
}

}  // namespace timeline

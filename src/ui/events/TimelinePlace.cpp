#include "ui/events/TimelinePlace.h"

#include <algorithm>

namespace timeline {

namespace {

// As asked where it fits, else against the far edge, never before the near one.
int NearestStart(int asked, int length, int first, int room) {
  return std::max(first, std::min(asked, first + room - length));
}

}  // namespace

QRect TimelinePlace(const QRect& dialogFrame, QSize size, const QRect& available, int gap) {
  if (available.isEmpty()) return {QPoint(dialogFrame.right() + gap, dialogFrame.top()), size};
  const QSize fitted = size.boundedTo(available.size());
  const QPoint beside(dialogFrame.right() + gap, dialogFrame.top());
  return {QPoint(NearestStart(beside.x(), fitted.width(), available.left(), available.width()),
                 NearestStart(beside.y(), fitted.height(), available.top(), available.height())),
          fitted};
}

}  // namespace timeline

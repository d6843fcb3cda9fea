// Where the Timeline window opens: beside the dialog, to its right, where
// it shows whole there; else at the nearest place where it shows whole (over
// the dialog if need be), made no larger than the screen's free area. On a
// small or scaled screen (1024 x 768, or QT_SCALE_FACTOR=2) the place beside
// the dialog lies partly or wholly past the screen's edge.
#pragma once

#include <QRect>
#include <QSize>

namespace timeline {

// `dialogFrame`: the dialog's frame; `size`: the Timeline's frame size;
// `available`: the free area of the dialog's screen; `gap`: between the two.
QRect TimelinePlace(const QRect& dialogFrame, QSize size, const QRect& available, int gap);

}  // namespace timeline

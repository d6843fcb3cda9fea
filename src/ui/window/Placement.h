// Where the main window stands: at the place the form asks for where the
// whole window fits there, else at the nearest place where it shows whole
// (on a scaled or a small screen the asked place would cut off its lower
// panel, or all of it).
#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

class QWidget;

// The top-left corner nearest to `asked` at which a window of `outer` size
// (its frame included) lies wholly inside `available`, also once both are
// scaled by `ratio` to device pixels and rounded as Qt rounds them; a window
// larger than `available` is held at its top-left corner.
QPoint NearestWholePlace(QPoint asked, QSize outer, QRect available, double ratio = 1.0);

// Moves the top-level `window` so that it stands at `asked`, or at the
// nearest place where it shows whole on the screen that holds `asked` (the
// primary screen where none does), its frame included where the window
// system has said how large the frame is.
void PlaceWholeOnScreen(QWidget& window, QPoint asked);

// Work that can wait until the window is on the screen: an action runs once
// the window's first paint has been handed to the window system, in the
// event loop's next turn. Actions given for one window run in the order
// they were given.
#pragma once

#include <functional>

class QWidget;

void AfterFirstPaint(QWidget* window, std::function<void()> action);

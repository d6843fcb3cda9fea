// Whether the program has somewhere to show its window. Without a display Qt
// aborts with a page about reinstalling; the program says what to set.
#pragma once

#include <optional>

// The exit status when no window system is named: neither DISPLAY nor
// WAYLAND_DISPLAY (nor WAYLAND_SOCKET) is set, and no platform is chosen by
// QT_QPA_PLATFORM, -platform or -display. The line that says so is on stderr.
std::optional<int> RefuseWithoutDisplay(int argc, char* argv[]);

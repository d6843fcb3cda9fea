// The commands two copies send each other as WM_COMMAND, the code in wParam.
#pragma once

#include "os/base/WinTypes.h"

inline constexpr os::WPARAM cmdStop = 4000;        // lParam 0: "Stop" is clicked
inline constexpr os::WPARAM cmdStart = 4001;       // lParam 0: "Start" runs
inline constexpr os::WPARAM cmdPeerArrived = 4002; // lParam 0: the lower panel turns on
inline constexpr os::WPARAM cmdUnused = 4003;      // never sent; does nothing
inline constexpr os::WPARAM cmdPeerLeft = 4004;    // lParam 0: the lower panel turns off
inline constexpr os::WPARAM cmdSetPeer = 4005;     // lParam: the peer's window, or 0

// The class name under which every copy registers its main window.
inline constexpr const char* kMainWindowClassName = "TQarnOsLab3MainWindow";

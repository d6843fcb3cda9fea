// The names under which the window system and the desktop know the program:
// the launcher entry io.github.qarn.lab4.desktop names the window's class
// (StartupWMClass) and is the Wayland app id, so that a shell shows the
// running window under its launcher instead of a second, generic entry.
#pragma once

// Before the application object: the class of the program's windows
// (WM_CLASS "qarn-lab4", whatever the program file is called) and the
// desktop file name, which Qt also gives Wayland as the app id.
void SetProgramIdentity();

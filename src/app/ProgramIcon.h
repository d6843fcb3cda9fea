// The program's icon, for its window and its boxes. Reading it loads Qt's
// image readers, a few milliseconds that the first paint need not wait for.
#pragma once

class QWidget;

// Gives every window of the program the icon; once is enough.
void SetProgramIcon();

// Gives the icon to `window` and every later one: a moment after the
// window's first paint, where the window system draws the title bar; before
// it shows, where Qt draws the title bar itself (Wayland without the
// compositor's decorations), since Qt lays the caption out beside the icon
// it has when the window first shows and an icon given later left the
// caption cut ("Лабораторная работа №‹").
void GiveProgramIcon(QWidget* window);

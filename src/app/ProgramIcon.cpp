/*
 * Sets the icon on the application, not on one window; a static flag makes each call after the
 * first do nothing.
 */
#include "app/ProgramIcon.h"

#include <QApplication>
#include <QIcon>

#include "ui/toolkit/FirstPaint.h"

void SetProgramIcon() {
  static bool set = false;
  if (set) return;
  set = true;
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/qarn-lab4.png")));
}

void GiveProgramIcon(QWidget* window) {
  if (QGuiApplication::platformName().startsWith(QLatin1String("wayland"))) {
    SetProgramIcon();
    return;
  }
  AfterFirstPaint(window, SetProgramIcon);
}

/*
 * Sets the application-wide window icon once; repeat calls return at once.
 */
#include "app/ProgramIcon.h"

#include <QApplication>
#include <QIcon>

void SetProgramIcon() {
  static bool set = false;
  if (set) return;
  set = true;
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/qarn-lab4.png")));
}

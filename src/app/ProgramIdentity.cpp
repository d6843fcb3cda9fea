#include "app/ProgramIdentity.h"

#include <QGuiApplication>

void SetProgramIdentity() {
  // StartupWMClass in packaging/io.github.qarn.lab4.desktop is this name.
  QCoreApplication::setApplicationName(QStringLiteral("qarn-lab4"));
  QGuiApplication::setDesktopFileName(QStringLiteral("io.github.qarn.lab4"));
}

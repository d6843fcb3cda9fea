#include "app/ToolkitStartGuard.h"

#include <QString>
#include <cstdio>
#include <cstdlib>

namespace {

// The handler in force before the guard's; one guard at a time.
QtMessageHandler gPrevious = nullptr;

void OnMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type != QtFatalMsg) {
    if (gPrevious != nullptr) gPrevious(type, context, message);
    return;
  }
  std::fprintf(stderr, "qarn-lab4: the window's toolkit could not start: %s\n", qPrintable(message));
  std::fflush(nullptr);
  // No thread of the program's own runs yet, but the toolkit's may: no
  // exit handlers, no static destructors.
  std::_Exit(1);
}

}  // namespace

ToolkitStartGuard::ToolkitStartGuard() {
  previous_ = qInstallMessageHandler(OnMessage);
  gPrevious = previous_;
}

ToolkitStartGuard::~ToolkitStartGuard() {
  qInstallMessageHandler(previous_);
  gPrevious = nullptr;
}

// While the toolkit starts (QApplication's construction), a fatal error of
// its own (no platform plugin could be loaded, for want of memory or of a
// display) ends the program with its message, prefixed with the program's
// name, and status 1, rather than with abort(): nothing is wrong with the
// program, and nothing is to be gained from a core dump.
#pragma once

#include <QtGlobal>

class ToolkitStartGuard {
 public:
  ToolkitStartGuard();
  ~ToolkitStartGuard();
  ToolkitStartGuard(const ToolkitStartGuard&) = delete;
  ToolkitStartGuard& operator=(const ToolkitStartGuard&) = delete;

 private:
  QtMessageHandler previous_ = nullptr;
};

#include "ui/toolkit/FirstPaintTrace.h"

#include <cstdlib>

#include "ui/toolkit/FirstPaint.h"
#include "ui/events/TestTrace.h"

void TraceFirstPaint(QWidget* window) {
  const char* wanted = std::getenv("LAB4_TEST_TRACE_PAINT");
  if (!TestTraceEnabled() || wanted == nullptr || *wanted == '\0') return;
  AfterFirstPaint(window, [] { TestTrace("painted"); });
}

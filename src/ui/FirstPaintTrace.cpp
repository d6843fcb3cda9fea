/*
 * Checks both switches once, at the call, and leaves the wait for the paint to AfterFirstPaint.
 */
#include "ui/FirstPaintTrace.h"

#include <cstdlib>

#include "ui/FirstPaint.h"
#include "ui/TestTrace.h"

void TraceFirstPaint(QWidget* window) {
  const char* wanted = std::getenv("LAB4_TEST_TRACE_PAINT");
  if (!TestTraceEnabled() || wanted == nullptr || *wanted == '\0') return;
  AfterFirstPaint(window, [] { TestTrace("painted"); });
}

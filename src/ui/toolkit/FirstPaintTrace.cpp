/*
 * Writes start-up trace events, both gated by a check that reads the environment anew on each
 * call; the paint event goes through AfterFirstPaint, the catalogue event is written immediately.
 */
#include "ui/toolkit/FirstPaintTrace.h"

#include <cstdlib>
#include <string>

#include "ui/toolkit/FirstPaint.h"
#include "ui/events/TestTrace.h"

namespace {

bool StartUpTraced() {
  const char* wanted = std::getenv("LAB4_TEST_TRACE_PAINT");
  return TestTraceEnabled() && wanted != nullptr && *wanted != '\0';
}

}  // namespace

void TraceFirstPaint(QWidget* window) {
  if (!StartUpTraced()) return;
  AfterFirstPaint(window, [] { TestTrace("painted"); });
}

void TraceCatalogueFilled(std::size_t entries) {
  if (StartUpTraced()) TestTrace("catalogue " + std::to_string(entries));
}

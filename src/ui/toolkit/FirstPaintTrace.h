// The test trace's start-up events: "painted", written once, when the window
// has first been painted and its contents handed to the window system; and
// "catalogue <n>" when a process list that comes in after the first paint
// has been filled with its n entries. Written only while the trace is on and
// LAB4_TEST_TRACE_PAINT is set too (the events are for start-up benchmarks,
// which measure to them; tests that compare whole traces do not expect them).
#pragma once

#include <cstddef>

class QWidget;

void TraceFirstPaint(QWidget* window);
void TraceCatalogueFilled(std::size_t entries);

// The test trace's "painted" event: written once, when the window has first
// been painted and its contents handed to the window system. Installed only
// while the trace is on and LAB4_TEST_TRACE_PAINT is set too (the event is
// for start-up benchmarks, which measure to it; tests that compare whole
// traces do not expect it).
#pragma once

class QWidget;

void TraceFirstPaint(QWidget* window);

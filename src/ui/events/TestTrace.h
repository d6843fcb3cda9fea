// A trace of what the program shows, for tests that drive the built program
// as a separate process. Off unless LAB4_TEST_TRACE names a file; then each
// event is appended to it as one line, and message boxes and message dialogs
// are answered at once instead of waiting for a person. The file is opened
// without following a symbolic link and used only when it is a regular file
// of the effective user with one link; otherwise the trace is off and
// stderr says why.
//
// Each line is "<CLOCK_MONOTONIC microseconds> <event>".
// Events: "window <hwnd>", "panel on", "panel off", "display <text>",
// "message <caption>|<text>" (newlines in the text as "\n"), "painted" (the
// main window's first paint has reached the window system; only while
// LAB4_TEST_TRACE_PAINT is set as well).
#pragma once

#include <string_view>

bool TestTraceEnabled();
void TestTrace(std::string_view event);

// The command line: the program takes no arguments of its own beyond
// --help and --version, which print and exit as Linux programs do,
// --trace FILE, which opens the events' trace (ui/events/EventTrace.h), and
// --timeline, which opens the Timeline window beside the dialog at start. Qt's own
// options (-platform, -display, ...) pass through to Qt. Anything else is an
// error, a lone "--" too (there is nothing for it to end): a message naming
// the argument as typed on standard error, exit status 2, and no window.
//
// Read before any application object exists, so that --help and --version
// work without a display.
#pragma once

#include <optional>

enum class TimelineAtStart { No, Yes };
struct StartOptions {
  TimelineAtStart timeline = TimelineAtStart::No;
};

// nullopt: start the program with `options`; otherwise the exit status to
// end with at once.
std::optional<int> HandleCommandLine(int argc, char* argv[], StartOptions& options);

// Events for learners: what the two copies do, for a timeline (--trace FILE)
// and as text through Qt's logging categories.
//
// Contract:
// - Off unless --trace named a usable file or a topic's logging category is
//   on (QT_LOGGING_RULES="qarn.lab4.*=true"; all are off by default). While
//   a topic is off, its calls format nothing and write nothing: each first
//   checks a flag and a category's enabled bit.
// - The file's records and the categories' lines are EventOutput.h's: the
//   copy's pid, the thread's kernel tid and CLOCK_MONOTONIC in microseconds,
//   so two copies sharing one file line up on one timeline in Perfetto or
//   chrome://tracing. Slices are B/E pairs on their thread, so a copy killed
//   inside one leaves it open to the trace's end, as it was. Metadata names
//   each copy ("first copy", "second copy", with its pid) and its threads
//   ("window", "worker").
// - A command sent to the other copy and its handling there are joined by a
//   flow (Trace Event "s"/"f" records) whose id both sides compute: the
//   sender's pid and the request id of its send; a display update within a
//   copy likewise, by an id the worker takes for it.
// - Threads: the window thread and one worker; any thread may call these.
//   OpenEventTrace runs once, before any other thread starts.
#pragma once

#include <cstdint>

#include "os/base/WinTypes.h"
#include "ui/EventOutput.h"

// Opens FILE for --trace; on failure says why on stderr and the program
// runs on untraced. Before any other thread exists.
void OpenEventTrace(const char* path);
bool EventTraceFileOpen();
bool Tracing(Topic topic);

enum class CopyRole { First, Second, Refused };
// Names this copy in the trace once admission knows which it is, with the
// running copy's window it found (0: none, this is the first copy).
void TraceThisCopy(CopyRole role, os::HWND found);

// A point event on the calling thread.
void TraceInstant(Topic topic, const char* name, TraceArgs args = {});
// The Counter track: the value the worker has just shown.
void TraceCounter(std::int64_t value);

// A slice on the calling thread, from construction to Finish or destruction.
class TraceSlice {
 public:
  TraceSlice(Topic topic, const char* name, TraceArgs args = {});
  ~TraceSlice();
  TraceSlice(const TraceSlice&) = delete;
  TraceSlice& operator=(const TraceSlice&) = delete;

  // Ends the slice now, with `args` on its end.
  void Finish(TraceArgs args = {});
  // Ends a wait's slice with its result (0, 128, 258, 4294967295), what
  // that means, and how long it waited in milliseconds.
  void FinishWait(os::DWORD result);

 protected:
  enum class FlowStep { None, Out, In };
  enum class Wanted { Yes, No };
  // A flow of id 0 is none.
  TraceSlice(Topic topic, const char* name, TraceArgs args, FlowStep step, std::uint64_t flow,
             Wanted wanted = Wanted::Yes);

 private:
  Topic topic_;
  const char* name_;
  bool open_ = false;
  std::int64_t beganNs_ = 0;
};

// Start or Stop: "by" says whether a click, the peer's command or the
// peer's death ran it.
class StartStopTrace : public TraceSlice {
 public:
  explicit StartStopTrace(const char* which);
};

// A command sent to the peer (`peer` 0: nothing is sent, nothing traced).
class CommandSendTrace : public TraceSlice {
 public:
  CommandSendTrace(os::HWND peer, os::WPARAM command, os::LPARAM value);
};

// A message handled by the main window: a peer command (from the other
// copy, joined to its send) or the layer's notice that the peer has gone.
class CommandHandleTrace : public TraceSlice {
 public:
  CommandHandleTrace(os::UINT message, os::WPARAM wParam, os::LPARAM lParam);
  ~CommandHandleTrace();

 private:
  const char* outerCause_;
};

// The worker's display update (sent, then the pause to the tick's end) and
// its handling on the window thread, joined by a flow.
class DisplayUpdateSendTrace : public TraceSlice {
 public:
  explicit DisplayUpdateSendTrace(std::int64_t value);
};
class DisplayUpdateTrace : public TraceSlice {
 public:
  explicit DisplayUpdateTrace(const char* text);
};

// The worker's hold of the turn mutex, with the first and the last value it
// showed in it (last below first: it showed none).
class HoldTrace : public TraceSlice {
 public:
  HoldTrace();
  ~HoldTrace();
};

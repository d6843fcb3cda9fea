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
//   so two copies sharing one file line up on one timeline in the browser's
//   Performance panel or Perfetto. A slice is written whole at its end (a
//   worker's also leaves a mark at its begin, so a copy killed inside one
//   still shows where it began). Metadata names each copy ("first copy",
//   "second copy", with its pid and the time of day it came) and its
//   threads ("window", "worker": one track for all of a copy's workers).
// - A failed wait's end says its error (GetLastError, and the layer's
//   detail when there is one).
// - A command sent to the other copy and its handling there are joined by a
//   flow (Trace Event "s"/"f" records) whose id both sides compute: the
//   sender's pid and the request id of its send; a display update within a
//   copy likewise, by an id the worker takes for it.
// - Whether traced or not, the slices and points the Timeline draws are kept
//   in the copy's EventRecord (TimelineHook.h); the per-tick ones are not.
// - Threads: the window thread and one worker; any thread may call these.
//   OpenEventTrace runs once, before any other thread starts.
#pragma once

#include <cstdint>
#include <string>

#include "os/base/WinTypes.h"
#include "ui/events/EventOutput.h"

// Opens FILE for --trace; on failure says why on stderr and the program
// runs on untraced. Before any other thread exists.
void OpenEventTrace(const char* path);
bool EventTraceFileOpen();
bool Tracing(Topic topic);

enum class CopyRole { First, Second, Refused };
// Names this copy in the trace once admission knows which it is, with the
// running copy's window it found (0: none, this is the first copy).
void TraceThisCopy(CopyRole role, os::HWND found);
// "first copy (pid N)", "second copy (pid N)": what the turn mutex's track
// calls this copy (set by TraceThisCopy; "copy (pid N)" before it).
const std::string& ThisCopyLabel();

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
             Wanted wanted = Wanted::Yes, eventout::Detail detail = eventout::Detail::Always);
  bool Open() const { return open_; }
  std::int64_t BeganNanoseconds() const;

 private:
  Topic topic_;
  const char* name_;
  bool open_ = false;
  // The Timeline's mark this slice began (TimelineEvent.h), 0 for none.
  std::uint8_t kept_ = 0;
  std::int64_t beganNs_ = 0;
};

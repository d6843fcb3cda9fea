// The traces of pairing and turns: Start and Stop, the commands between the
// copies and their handling, the worker's display updates and its holds of
// the turn mutex. Each is a slice of the learners' events (EventTrace.h) on
// the calling thread; a command's send and its handling are joined by a
// flow whose id both copies compute (the sender's pid and the request id of
// its send), a display update within a copy likewise.
#pragma once

#include <atomic>
#include <cstdint>

#include "os/base/WinTypes.h"
#include "ui/events/EventTrace.h"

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
// its handling on the window thread, joined by a flow: per-tick events,
// which the file takes only with the detail on (EventOutput.h).
class DisplayUpdateSendTrace : public TraceSlice {
 public:
  explicit DisplayUpdateSendTrace(std::int64_t value);
};
class DisplayUpdateTrace : public TraceSlice {
 public:
  explicit DisplayUpdateTrace(const char* text);
};

// The worker's wait for the turn mutex, on its track; and, when the wait
// ends in ownership, this copy's hold on the mutex's own track, from the
// wait's end to Releasing (or the end of this object), with a flow to the
// next acquisition by either copy. Releasing comes just before the
// release itself, and the acquisition is taken just after the wait, so that
// two holds on the mutex's track never overlap.
class TurnWaitTrace : public TraceSlice {
 public:
  explicit TurnWaitTrace(os::DWORD limitMilliseconds);
  ~TurnWaitTrace();
  void FinishWait(os::DWORD result);
  void Releasing();

 private:
  enum class HoldEnd { Released, ThreadEnded };
  void EndHold(HoldEnd end);
  std::int64_t acquiredNs_ = 0;
  bool abandoned_ = false;
};

// The worker's hold of the turn mutex, with the first and the last value it
// showed in it (last below first: it showed none).
class HoldTrace : public TraceSlice {
 public:
  explicit HoldTrace(const std::atomic<std::int32_t>& counter);
  ~HoldTrace();

 private:
  const std::atomic<std::int32_t>& counter_;
};

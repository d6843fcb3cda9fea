// The traces of pairing and turns: names, arguments and flows of Start and
// Stop, the commands, the display updates and the holds (PairingTrace.h).
#include "ui/pairing/PairingTrace.h"

#include <atomic>

#include "os/base/TraceFile.h"  // MonotonicNanoseconds, CurrentProcessId
#include "os/base/Wait.h"
#include "os/window/Window.h"
#include "ui/pairing/PeerCommands.h"

namespace {

// Whether a command handled now on this thread came from the peer or its
// death; Start and Stop say so.
thread_local const char* tCause = nullptr;
std::atomic<std::uint64_t> gDisplayFlows{0};
// The display update the worker has sent and the window thread has not yet
// handled: at most one at a time, since the worker waits for each.
std::atomic<std::uint64_t> gDisplayFlowInFlight{0};

// Below 2^53, so that viewers written in JavaScript read it exactly: pids
// stay below 2^22, and the low 31 bits tell a command's request id (below
// 2^30) from a display update's own number (2^30 and up, below 2^30 + 2^29)
// and a hand-over of the turn mutex (2^30 + 2^29 and up). Viewers join
// flows by id alone, whatever their category.
constexpr std::uint64_t kLowMask = (std::uint64_t{1} << 30) - 1;
constexpr std::uint64_t kNumberMask = (std::uint64_t{1} << 29) - 1;
constexpr std::uint64_t kDisplayBit = std::uint64_t{1} << 30;
constexpr std::uint64_t kHandOverBit = std::uint64_t{1} << 29;
std::uint64_t CommandFlow(os::DWORD pid, std::uint64_t requestId) {
  return (std::uint64_t{pid} << 31) | (requestId & kLowMask);
}
std::uint64_t DisplayFlow(std::uint64_t number) {
  return (std::uint64_t{os::CurrentProcessId()} << 31) | kDisplayBit | (number & kNumberMask);
}
std::uint64_t HandOverFlow(std::uint64_t number) {
  return (std::uint64_t{os::CurrentProcessId()} << 31) | kDisplayBit | kHandOverBit | (number & kNumberMask);
}
std::atomic<std::uint64_t> gHolds{0};

const char* CommandName(os::WPARAM command) {
  switch (command) {
    case cmdStop: return "4000 Stop";
    case cmdStart: return "4001 Start";
    case cmdPeerArrived: return "4002 PeerArrived";
    case cmdUnused: return "4003 unused";
    case cmdPeerLeft: return "4004 PeerLeft";
    case cmdSetPeer: return "4005 SetPeer";
    default: return "unknown command";
  }
}

const char* SendName(os::WPARAM command) {
  switch (command) {
    case cmdStop: return "send 4000 Stop";
    case cmdStart: return "send 4001 Start";
    case cmdPeerArrived: return "send 4002 PeerArrived";
    case cmdUnused: return "send 4003 unused";
    case cmdPeerLeft: return "send 4004 PeerLeft";
    case cmdSetPeer: return "send 4005 SetPeer";
    default: return "send unknown command";
  }
}

}  // namespace

namespace {
const char* Cause() { return tCause != nullptr ? tCause : "click"; }
}  // namespace

StartStopTrace::StartStopTrace(const char* which) : TraceSlice(Topic::Turns, which, {{"by", Cause()}}) {}

CommandSendTrace::CommandSendTrace(os::HWND peer, os::WPARAM command, os::LPARAM value)
    : TraceSlice(Topic::Commands, SendName(command), {{"to_window", peer}, {"value", value}}, FlowStep::Out,
                 CommandFlow(os::CurrentProcessId(), os::NextRemoteRequestId()),
                 peer != 0 ? Wanted::Yes : Wanted::No) {}

namespace {

const char* HandledName(os::UINT message, os::WPARAM wParam) {
  if (message == os::WM_PEERGONE) return "peer gone";
  if (message == os::WM_COMMAND) return CommandName(wParam);
  return "other message";
}

std::uint64_t HandledFlow(os::UINT message) {
  const os::MessageOrigin origin = os::CurrentMessageOrigin();
  if (message != os::WM_COMMAND || origin.processId == 0) return 0;
  return CommandFlow(origin.processId, origin.requestId);
}

}  // namespace

CommandHandleTrace::CommandHandleTrace(os::UINT message, os::WPARAM wParam, os::LPARAM lParam)
    : TraceSlice(Topic::Commands, HandledName(message, wParam), {{"value", lParam}}, FlowStep::In,
                 HandledFlow(message)),
      outerCause_(tCause) {
  tCause = message == os::WM_PEERGONE ? "peer's death" : "peer";
  if (message == os::WM_PEERGONE) {
    TraceInstant(Topic::Admission, "dead peer noticed", {{"peer_window", wParam}});
  } else if (message == os::WM_COMMAND && wParam == cmdPeerArrived) {
    TraceInstant(Topic::Admission, "peer arrived", {{"from_pid", os::CurrentMessageOrigin().processId}});
  } else if (message == os::WM_COMMAND && wParam == cmdPeerLeft) {
    TraceInstant(Topic::Admission, "peer left", {{"from_pid", os::CurrentMessageOrigin().processId}});
  } else if (message == os::WM_COMMAND && wParam == cmdSetPeer) {
    TraceInstant(Topic::Admission, lParam != 0 ? "peer known" : "peer forgotten", {{"peer_window", lParam}});
  }
}

CommandHandleTrace::~CommandHandleTrace() { tCause = outerCause_; }

namespace {
std::uint64_t NewDisplayFlow() {
  if (!Tracing(Topic::Commands)) return 0;
  const std::uint64_t flow = DisplayFlow(gDisplayFlows.fetch_add(1) + 1);
  gDisplayFlowInFlight.store(flow);
  return flow;
}
}  // namespace

DisplayUpdateSendTrace::DisplayUpdateSendTrace(std::int64_t value)
    : TraceSlice(Topic::Commands, "send WM_SETTEXT", {{"text", value}}, FlowStep::Out, NewDisplayFlow(), Wanted::Yes,
                 eventout::Detail::PerTick) {}

DisplayUpdateTrace::DisplayUpdateTrace(const char* text)
    : TraceSlice(Topic::Commands, "WM_SETTEXT", {{"text", text}}, FlowStep::In, gDisplayFlowInFlight.exchange(0),
                 Wanted::Yes, eventout::Detail::PerTick) {}

TurnWaitTrace::TurnWaitTrace(os::DWORD limitMilliseconds)
    : TraceSlice(Topic::Turns, "wait for TrobekMutex", {{"limit_ms", limitMilliseconds}}) {}

// Reached with the hold still open only when the worker's thread ends
// inside it (terminated, it unwinds): the mutex is then left abandoned, not
// released, and no flow starts.
TurnWaitTrace::~TurnWaitTrace() { EndHold(HoldEnd::ThreadEnded); }

void TurnWaitTrace::Releasing() { EndHold(HoldEnd::Released); }

void TurnWaitTrace::FinishWait(os::DWORD result) {
  const bool traced = Open();
  TraceSlice::FinishWait(result);
  if (!traced || (result != os::WAIT_OBJECT_0 && result != os::WAIT_ABANDONED)) return;
  acquiredNs_ = os::MonotonicNanoseconds();
  abandoned_ = result == os::WAIT_ABANDONED;
  eventout::EmitMutexTaken(ThisCopyLabel(), acquiredNs_,
                           abandoned_ ? eventout::Taken::Abandoned : eventout::Taken::Released);
}

void TurnWaitTrace::EndHold(HoldEnd end) {
  if (acquiredNs_ == 0) return;
  const std::int64_t endNs = os::MonotonicNanoseconds();
  const std::string& holder = ThisCopyLabel();
  const std::uint64_t handOver = end == HoldEnd::Released ? HandOverFlow(gHolds.fetch_add(1) + 1) : 0;
  eventout::EmitMutexHold(holder, acquiredNs_, endNs,
                          {{"pid", os::CurrentProcessId()},
                           {"taken", abandoned_ ? "abandoned by its holder" : "released by its holder"},
                           {"left", end == HoldEnd::Released ? "released" : "abandoned: the thread ended"}},
                          handOver);
  acquiredNs_ = 0;
}

HoldTrace::HoldTrace(const std::atomic<std::int32_t>& counter)
    : TraceSlice(Topic::Turns, "hold TrobekMutex", {{"first", counter.load()}}), counter_(counter) {}

HoldTrace::~HoldTrace() { Finish({{"last", counter_.load() - 1}}); }

// The events for learners: what is traced, under which names, with which
// arguments and flows (see EventTrace.h); EventOutput writes them.
#include "ui/EventTrace.h"

#include <atomic>
#include <string>

#include "os/base/LastError.h"
#include "os/base/TraceFile.h"  // MonotonicNanoseconds, CurrentProcessId
#include "os/base/Wait.h"
#include "os/window/Window.h"
#include "ui/CounterWorker.h"
#include "ui/PeerCommands.h"

using eventout::Emit;
using eventout::EmitFlow;
using eventout::FlowPhase;
using eventout::Phase;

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
// 2^30) from a display update's own number (2^30 and up).
constexpr std::uint64_t kLowMask = (std::uint64_t{1} << 30) - 1;
// Both sides must build the id in this way, or the send and its handling are not joined; the pid
// keeps the two copies' request numbers apart. For pid 1000 and request 5 it is 1000 * 2^31 + 5 =
// 2147483648005.
std::uint64_t CommandFlow(os::DWORD pid, std::uint64_t requestId) {
  return (std::uint64_t{pid} << 31) | (requestId & kLowMask);
}
// Bit 30 is set here and clear in CommandFlow, so the two kinds never meet under one pid: pid 1000
// and number 1 give 2147483648000 + 1073741824 + 1 = 2148557389825.
std::uint64_t DisplayFlow(std::uint64_t number) {
  return (std::uint64_t{os::CurrentProcessId()} << 31) | (std::uint64_t{1} << 30) | (number & kLowMask);
}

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

// Whole literals, since TraceSlice keeps only the name's pointer and uses it again at its end; a
// string joined here would be gone by then.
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

const char* Outcome(os::DWORD result) {
  switch (result) {
    case os::WAIT_OBJECT_0: return "WAIT_OBJECT_0";
    case os::WAIT_ABANDONED: return "WAIT_ABANDONED";
    case os::WAIT_TIMEOUT: return "WAIT_TIMEOUT";
    // A cancelled wait differs from a failed one only in the last error, so the result must be
    // traced before anything replaces that error.
    case os::WAIT_FAILED: return os::GetLastError() == os::ERROR_CANCELLED ? "cancelled" : "WAIT_FAILED";
    default: return "unexpected";
  }
}

}  // namespace

void OpenEventTrace(const char* path) { eventout::OpenFile(path); }

bool EventTraceFileOpen() { return eventout::FileOpen(); }

bool Tracing(Topic topic) { return eventout::Wanted(topic); }

void TraceThisCopy(CopyRole role, os::HWND found) {
  const char* name = role == CopyRole::First ? "first copy" : role == CopyRole::Second ? "second copy" : "refused copy";
  // Set before the instants below, so that their lines already carry the new name.
  eventout::SetCopyName(name);
  if (eventout::FileOpen()) {
    eventout::NameProcess(std::string(name) + " (pid " + std::to_string(os::CurrentProcessId()) + ")",
                          static_cast<int>(role));
  }
  if (role == CopyRole::Refused) TraceInstant(Topic::Admission, "refused: two copies run", {{"found_window", found}});
  else TraceInstant(Topic::Admission, found != 0 ? "found a copy" : "found no copy", {{"window", found}, {"so", name}});
}

void TraceInstant(Topic topic, const char* name, TraceArgs args) {
  if (!Tracing(topic)) return;
  Emit(topic, Phase::Instant, name, args, os::MonotonicNanoseconds());
}

void TraceCounter(std::int64_t value) {
  if (!Tracing(Topic::Turns)) return;
  eventout::EmitCounter(Topic::Turns, "Counter", value, os::MonotonicNanoseconds());
}

TraceSlice::TraceSlice(Topic topic, const char* name, TraceArgs args)
    : TraceSlice(topic, name, args, FlowStep::None, 0) {}

TraceSlice::TraceSlice(Topic topic, const char* name, TraceArgs args, FlowStep step, std::uint64_t flow,
                       Wanted wanted)
    : topic_(topic), name_(name) {
  // A slice skipped here stays closed: if its topic is turned on before its end, Finish still
  // writes nothing, so no end appears without a begin.
  if (wanted == Wanted::No || !Tracing(topic)) return;
  open_ = true;
  beganNs_ = os::MonotonicNanoseconds();
  Emit(topic, Phase::Begin, name, args, beganNs_);
  if (flow == 0) return;
  // Flow records follow the begin and reuse its time stamp, which is what binds them to this
  // slice.
  if (step == FlowStep::Out) EmitFlow(topic, FlowPhase::Start, flow, beganNs_);
  if (step == FlowStep::In) EmitFlow(topic, FlowPhase::Finish, flow, beganNs_);
}

TraceSlice::~TraceSlice() { Finish(); }

void TraceSlice::Finish(TraceArgs args) {
  // Makes a repeated call harmless: the destructor calls Finish again after an explicit one, and
  // the first end with its arguments stands. The topic is not asked again, so a slice that began
  // also gets its end.
  if (!open_) return;
  open_ = false;
  Emit(topic_, Phase::End, name_, args, os::MonotonicNanoseconds());
}

void TraceSlice::FinishWait(os::DWORD result) {
  if (!open_) return;
  // Nanoseconds to whole microseconds, cut toward zero: 2500999 gives 2500.
  const std::int64_t waitedUs = (os::MonotonicNanoseconds() - beganNs_) / 1000;
  Finish({{"result", result}, {"outcome", Outcome(result)}, {"waited_us", waitedUs}});
}

namespace {
const char* Cause() { return tCause != nullptr ? tCause : "click"; }
}  // namespace

StartStopTrace::StartStopTrace(const char* which) : TraceSlice(Topic::Turns, which, {{"by", Cause()}}) {}

// The request id is read before the send takes it, so this object must be built before its send
// with no other remote send between; otherwise the flow would name another request.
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

// The result 0 means no flow: the notice of the peer's death and a command whose origin has no pid
// have no send to be joined to.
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
  // Kept until destruction, so that a StartStopTrace made while the message is handled reports
  // this cause; outerCause_ brings back the outer one when handlings nest.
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
// Runs while the base's arguments are evaluated, before the slice begins, so the id is already in
// place when the window thread comes to handle the update.
std::uint64_t NewDisplayFlow() {
  if (!Tracing(Topic::Commands)) return 0;
  const std::uint64_t flow = DisplayFlow(gDisplayFlows.fetch_add(1) + 1);
  gDisplayFlowInFlight.store(flow);
  return flow;
}
}  // namespace

DisplayUpdateSendTrace::DisplayUpdateSendTrace(std::int64_t value)
    : TraceSlice(Topic::Commands, "send WM_SETTEXT", {{"text", value}}, FlowStep::Out, NewDisplayFlow()) {}

// The exchange takes the id and clears it, so a later text change without a traced send gets flow
// 0 and is not joined to an old one.
DisplayUpdateTrace::DisplayUpdateTrace(const char* text)
    : TraceSlice(Topic::Commands, "WM_SETTEXT", {{"text", text}}, FlowStep::In, gDisplayFlowInFlight.exchange(0)) {}

HoldTrace::HoldTrace() : TraceSlice(Topic::Turns, "hold TrobekMutex", {{"first", Counter.load()}}) {}

// Counter is taken as the next value to show: entering at 5 and showing 5, 6 and 7 leaves 8, so
// "last" is 7; showing none gives 4. The end is written here because the base destructor's Finish
// carries no arguments.
HoldTrace::~HoldTrace() { Finish({{"last", Counter.load() - 1}}); }

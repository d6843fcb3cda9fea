/*
 * Turns the learners' trace calls into the fixed-size events the Timeline keeps. Classify picks a
 * begin mark from a slice's topic and name; RecordBegin and RecordEnd are both given that mark and
 * pick what it needs out of the named arguments. Point events go through RecordInstant, which
 * either changes the peer window kept in the record or appends an event. Names and argument keys
 * are matched as text, so a slice renamed at its call site is no longer kept, and a renamed key
 * reads as 0, empty or a default.
 */
#include "ui/events/TimelineHook.h"

#include <cstring>
#include <string_view>

#include "os/base/TraceFile.h"  // CurrentProcessId
#include "os/base/WinTypes.h"
#include "ui/events/EventRecord.h"

namespace timeline {

namespace {

os::DWORD OwnPid() {
  static const os::DWORD pid = os::CurrentProcessId();
  return pid;
}

// The result points into the caller's arguments and must not outlive them.
const TraceArg* Find(TraceArgs args, const char* key) {
  for (const TraceArg& arg : args) {
    if (std::strcmp(arg.key, key) == 0) return &arg;
  }
  return nullptr;
}
// A missing key and a text value both give 0, which the caller cannot tell from a real 0.
std::int64_t Number(TraceArgs args, const char* key) {
  const TraceArg* arg = Find(args, key);
  return arg != nullptr && !arg->isText ? arg->number : 0;
}
std::string_view Text(TraceArgs args, const char* key) {
  const TraceArg* arg = Find(args, key);
  return arg != nullptr && arg->isText ? arg->text : std::string_view();
}

WaitOutcome OutcomeOf(TraceArgs args) {
  const std::string_view outcome = Text(args, "outcome");
  if (outcome == "WAIT_OBJECT_0") return WaitOutcome::Object0;
  if (outcome == "WAIT_ABANDONED") return WaitOutcome::Abandoned;
  if (outcome == "WAIT_TIMEOUT") return WaitOutcome::Timeout;
  if (outcome == "WAIT_FAILED") return WaitOutcome::Failed;
  if (outcome == "cancelled") return WaitOutcome::Cancelled;
  return WaitOutcome::Other;
}

// Any other text, or no "by" at all, counts as a click.
Cause CauseOf(TraceArgs args) {
  const std::string_view by = Text(args, "by");
  if (by == "peer") return Cause::Peer;
  if (by == "peer's death") return Cause::PeerDeath;
  return Cause::Click;
}

std::uint8_t CommandDigit(char digit) {
  return digit >= '0' && digit <= '5' ? static_cast<std::uint8_t>(digit - '0') : kOtherCommand;
}

// A command's flow id is the sender's pid above bit 31 and its request id
// in the low 30 bits (PairingTrace.cpp); the key keeps both in 47 bits, to
// cross in the 48 bits a message leaves.
std::int64_t FlowKey(std::uint64_t flow) {
  // Pid 5 and request 3 make the flow (5 << 31) | 3 and the key (5 << 25) | 3, which is 167772163.
  // Both copies must shorten the id alike, since the model joins a send to its handling by equal
  // keys. Requests of one pid that are 2^25 apart share a key.
  const std::uint64_t pid = flow >> 31;
  const std::uint64_t request = flow & ((std::uint64_t{1} << 30) - 1);
  return static_cast<std::int64_t>((pid << 25) | (request & ((std::uint64_t{1} << 25) - 1)));
}

Event Make(Mark mark, std::int64_t ns) {
  Event event;
  event.ns = ns;
  event.pid = OwnPid();
  event.mark = mark;
  return event;
}

}  // namespace

Mark Classify(Topic topic, const char* name) {
  switch (topic) {
    case Topic::Turns:
      if (std::strcmp(name, "wait for TrobekMutex") == 0) return Mark::TurnWaitBegin;
      if (std::strcmp(name, "hold TrobekMutex") == 0) return Mark::HoldBegin;
      if (std::strcmp(name, "message box") == 0) return Mark::BoxBegin;
      if (std::strcmp(name, "Start") == 0) return Mark::StartBegin;
      if (std::strcmp(name, "Stop") == 0) return Mark::StopBegin;
      return Mark::None;
    case Topic::Commands:
      // "send 4001 Start", "4001 Start"; the display's "send WM_SETTEXT" and
      // "WM_SETTEXT", once a tick, fail at their first or sixth letter.
      if (std::strncmp(name, "send 400", 8) == 0) return Mark::SendBegin;
      if (std::strncmp(name, "400", 3) == 0) return Mark::HandleBegin;
      return Mark::None;
    case Topic::Wait: return std::strcmp(name, "Ok: wait for a process") == 0 ? Mark::OkBegin : Mark::None;
    case Topic::Admission: return Mark::None;
  }
  return Mark::None;
}

void RecordBegin(Mark begin, const char* name, TraceArgs args, std::uint64_t flow, std::int64_t ns) {
  Event event = Make(begin, ns);
  switch (begin) {
    case Mark::SendBegin:
    case Mark::HandleBegin:
      // Classify matched the eight characters "send 400" or the three of "400", so the next one is
      // the command's last digit: "send 4001 Start" gives 1. A name that stops there gives its
      // terminator, which becomes kOtherCommand.
      event.extra = CommandDigit(begin == Mark::SendBegin ? name[8] : name[3]);
      // 0 means no flow; the model looks for no arrow then.
      event.value = flow != 0 ? FlowKey(flow) : 0;
      break;
    case Mark::HoldBegin: event.value = Number(args, "first"); break;
    case Mark::StartBegin:
    case Mark::StopBegin: event.extra = static_cast<std::uint8_t>(CauseOf(args)); break;
    case Mark::OkBegin:
      event.value = Number(args, "pid");
      event.limit = Number(args, "limit_ms");
      event.SetText(Text(args, "process"));
      break;
    default: break;
  }
  OwnEvents().Append(event);
}

// Takes the begin mark, not the end's: EndOf turns it into its neighbour, so the order of the enum
// matters here.
void RecordEnd(Mark begin, TraceArgs args, std::int64_t ns) {
  Event event = Make(EndOf(begin), ns);
  switch (begin) {
    case Mark::HoldBegin: event.value = Number(args, "last"); break;
    case Mark::TurnWaitBegin:
    case Mark::OkBegin:
      event.extra = static_cast<std::uint8_t>(OutcomeOf(args));
      event.value = Number(args, "waited_us");
      break;
    default: break;
  }
  OwnEvents().Append(event);
}

void RecordInstant(const char* name, TraceArgs args, std::int64_t ns) {
  const std::string_view what = name;
  EventRecord& record = OwnEvents();
  // The peer window set here is the one the channel's sender reads to know where to send; these
  // names append no event.
  if (what == "found a copy") {
    record.SetPeerWindow(static_cast<os::HWND>(Number(args, "window")));
  } else if (what == "peer known") {
    record.SetPeerWindow(static_cast<os::HWND>(Number(args, "peer_window")));
  } else if (what == "peer forgotten" || what == "refused: two copies run") {
    record.SetPeerWindow(0);
  } else if (what == "peer arrived") {
    record.Append(Make(Mark::PeerArrived, ns));
  } else if (what == "peer left") {
    record.Append(Make(Mark::PeerLeft, ns));
  } else if (what == "dead peer noticed") {
    // With window 7 as the peer, a notice about 9 is dropped. A notice that names no window reads
    // as 0 and is still recorded.
    const auto window = static_cast<os::HWND>(Number(args, "peer_window"));
    // A notice of a peer already forgotten tells nothing new.
    if (window != 0 && window != record.PeerWindow()) return;
    record.ForgetPeerWindow(window);
    record.Append(Make(Mark::PeerDied, ns));
  }
}

void RecordRole(int role, std::int64_t ns) {
  Event event = Make(Mark::Role, ns);
  // The model takes 0 and 1 as roles and passes over 2.
  event.extra = static_cast<std::uint8_t>(role);
  OwnEvents().Append(event);
}

}  // namespace timeline

// The event source for learners: Trace Event records for the --trace file
// and one text line per event for Qt's logging categories.
#include "ui/EventTrace.h"

#include <QLoggingCategory>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>

#include "os/LastError.h"
#include "os/TraceFile.h"
#include "os/Wait.h"
#include "os/Window.h"
#include "ui/CounterWorker.h"
#include "ui/PeerCommands.h"

// Off unless QT_LOGGING_RULES turns them on: debug messages are below the
// default level given here.
Q_LOGGING_CATEGORY(lcTurns, "qarn.lab4.turns", QtInfoMsg)
Q_LOGGING_CATEGORY(lcCommands, "qarn.lab4.commands", QtInfoMsg)
Q_LOGGING_CATEGORY(lcWait, "qarn.lab4.wait", QtInfoMsg)
Q_LOGGING_CATEGORY(lcAdmission, "qarn.lab4.admission", QtInfoMsg)

namespace {

// Written once before any other thread exists, then only read.
os::TraceFile gFile;
std::atomic<const char*> gCopyName{"copy"};
// Whether a command handled now on this thread came from the peer or its
// death; Start and Stop say so.
thread_local const char* tCause = nullptr;
thread_local bool tThreadNamed = false;
std::atomic<std::uint64_t> gDisplayFlows{0};
// The display update the worker has sent and the window thread has not yet
// handled: at most one at a time, since the worker waits for each.
std::atomic<std::uint64_t> gDisplayFlowInFlight{0};

const QLoggingCategory& Category(Topic topic) {
  switch (topic) {
    case Topic::Turns: return lcTurns();
    case Topic::Commands: return lcCommands();
    case Topic::Wait: return lcWait();
    case Topic::Admission: return lcAdmission();
  }
  return lcTurns();
}

const char* CategoryKey(Topic topic) {
  switch (topic) {
    case Topic::Turns: return "turns";
    case Topic::Commands: return "commands";
    case Topic::Wait: return "wait";
    case Topic::Admission: return "admission";
  }
  return "turns";
}

bool Logging(Topic topic) { return Category(topic).isDebugEnabled(); }

const char* ThreadName() { return os::CurrentKernelThreadId() == os::CurrentProcessId() ? "window" : "worker"; }

void AppendNumber(std::string& out, std::int64_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// Microseconds with three decimals: the nanoseconds keep the order of
// events a microsecond apart.
void AppendMicros(std::string& out, std::int64_t ns) {
  AppendNumber(out, ns / 1000);
  const auto fraction = static_cast<int>(ns % 1000);
  out += '.';
  out += static_cast<char>('0' + fraction / 100);
  out += static_cast<char>('0' + fraction / 10 % 10);
  out += static_cast<char>('0' + fraction % 10);
}

void AppendJsonText(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  out += '"';
}

void AppendJsonArgs(std::string& out, TraceArgs args) {
  out += ",\"args\":{";
  bool first = true;
  for (const TraceArg& arg : args) {
    if (!first) out += ',';
    first = false;
    AppendJsonText(out, arg.key);
    out += ':';
    if (arg.isText) AppendJsonText(out, arg.text);
    else AppendNumber(out, arg.number);
  }
  out += '}';
}

void AppendTextArgs(std::string& out, TraceArgs args) {
  for (const TraceArg& arg : args) {
    out += ' ';
    out += arg.key;
    out += '=';
    if (arg.isText) out.append(arg.text);
    else AppendNumber(out, arg.number);
  }
}

// The start of a record: phase, category, name, pid, tid and time.
std::string RecordHead(char phase, const char* category, std::string_view name, std::int64_t ns) {
  std::string out;
  out.reserve(192);
  out += "{\"ph\":\"";
  out += phase;
  out += "\",\"cat\":\"";
  out += category;
  out += "\",\"name\":";
  AppendJsonText(out, name);
  out += ",\"pid\":";
  AppendNumber(out, os::CurrentProcessId());
  out += ",\"tid\":";
  AppendNumber(out, os::CurrentKernelThreadId());
  out += ",\"ts\":";
  AppendMicros(out, ns);
  return out;
}

void Write(std::string record) {
  record += "},\n";
  if (gFile.Append(record)) return;
  // A full disk, say: the timeline goes on with a gap, and the user is told once.
  static std::atomic<bool> told{false};
  if (!told.exchange(true)) {
    std::fprintf(stderr, "qarn-lab4: write to the --trace file failed or was short (%s); events are missing\n",
                 std::strerror(errno));
  }
}

void NameThread() {
  if (tThreadNamed || !gFile.Valid()) return;
  tThreadNamed = true;
  std::string record = RecordHead('M', "__metadata", "thread_name", 0);
  AppendJsonArgs(record, {{"name", std::string_view(ThreadName())}});
  Write(std::move(record));
}

enum class Phase : char { Begin = 'B', End = 'E', Instant = 'i' };

void Emit(Topic topic, Phase phase, const char* name, TraceArgs args, std::int64_t ns) {
  if (gFile.Valid()) {
    NameThread();
    std::string record = RecordHead(static_cast<char>(phase), CategoryKey(topic), name, ns);
    if (phase == Phase::Instant) record += ",\"s\":\"t\"";
    AppendJsonArgs(record, args);
    Write(std::move(record));
  }
  if (Logging(topic)) {
    std::string line = gCopyName.load();
    line += ' ';
    AppendNumber(line, os::CurrentProcessId());
    line += ' ';
    line += ThreadName();
    line += ' ';
    AppendMicros(line, ns);
    line += phase == Phase::Begin ? ": begin " : phase == Phase::End ? ": end " : ": ";
    line += name;
    AppendTextArgs(line, args);
    qCDebug(Category(topic)).noquote() << QString::fromStdString(line);
  }
}

// A flow's end bound to the slice just begun at `ns`; the text line of that
// slice already says the flow's id.
void EmitFlow(Topic topic, char phase, std::uint64_t flow, std::int64_t ns) {
  if (!gFile.Valid()) return;
  std::string record = RecordHead(phase, CategoryKey(topic), "flow", ns);
  record += ",\"id\":";
  AppendNumber(record, static_cast<std::int64_t>(flow));
  if (phase == 'f') record += ",\"bp\":\"e\"";
  Write(std::move(record));
}

// Below 2^53, so that viewers written in JavaScript read it exactly: pids
// stay below 2^22, and the low 31 bits tell a command's request id (below
// 2^30) from a display update's own number (2^30 and up).
constexpr std::uint64_t kLowMask = (std::uint64_t{1} << 30) - 1;
std::uint64_t CommandFlow(os::DWORD pid, std::uint64_t requestId) {
  return (std::uint64_t{pid} << 31) | (requestId & kLowMask);
}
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
    case os::WAIT_FAILED: return os::GetLastError() == os::ERROR_CANCELLED ? "cancelled" : "WAIT_FAILED";
    default: return "unexpected";
  }
}

}  // namespace

void OpenEventTrace(const char* path) {
  gFile = os::TraceFile::Open(path);
  if (!gFile.Valid()) {
    std::fprintf(stderr, "qarn-lab4: --trace %s cannot be used: %s; running untraced\n", path,
                 gFile.Problem().c_str());
  }
}

bool EventTraceFileOpen() { return gFile.Valid(); }

bool Tracing(Topic topic) { return gFile.Valid() || Logging(topic); }

void TraceThisCopy(CopyRole role, os::HWND found) {
  const char* name = role == CopyRole::First ? "first copy" : role == CopyRole::Second ? "second copy" : "refused copy";
  gCopyName.store(name);
  if (gFile.Valid()) {
    const std::string label = std::string(name) + " (pid " + std::to_string(os::CurrentProcessId()) + ")";
    std::string record = RecordHead('M', "__metadata", "process_name", 0);
    AppendJsonArgs(record, {{"name", std::string_view(label)}});
    Write(std::move(record));
    record = RecordHead('M', "__metadata", "process_sort_index", 0);
    AppendJsonArgs(record, {{"sort_index", static_cast<int>(role)}});
    Write(std::move(record));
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
  const std::int64_t ns = os::MonotonicNanoseconds();
  if (gFile.Valid()) {
    NameThread();
    std::string record = RecordHead('C', CategoryKey(Topic::Turns), "Counter", ns);
    AppendJsonArgs(record, {{"value", value}});
    Write(std::move(record));
  }
  if (Logging(Topic::Turns)) Emit(Topic::Turns, Phase::Instant, "Counter", {{"value", value}}, ns);
}

TraceSlice::TraceSlice(Topic topic, const char* name, TraceArgs args)
    : TraceSlice(topic, name, args, FlowStep::None, 0) {}

TraceSlice::TraceSlice(Topic topic, const char* name, TraceArgs args, FlowStep step, std::uint64_t flow,
                       Wanted wanted)
    : topic_(topic), name_(name) {
  if (wanted == Wanted::No || !Tracing(topic)) return;
  open_ = true;
  beganNs_ = os::MonotonicNanoseconds();
  Emit(topic, Phase::Begin, name, args, beganNs_);
  if (flow == 0) return;
  if (step == FlowStep::Out) EmitFlow(topic, 's', flow, beganNs_);
  if (step == FlowStep::In) EmitFlow(topic, 'f', flow, beganNs_);
}

TraceSlice::~TraceSlice() { Finish(); }

void TraceSlice::Finish(TraceArgs args) {
  if (!open_) return;
  open_ = false;
  Emit(topic_, Phase::End, name_, args, os::MonotonicNanoseconds());
}

void TraceSlice::FinishWait(os::DWORD result) {
  if (!open_) return;
  const std::int64_t waitedUs = (os::MonotonicNanoseconds() - beganNs_) / 1000;
  Finish({{"result", result}, {"outcome", Outcome(result)}, {"waited_us", waitedUs}});
}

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
    : TraceSlice(Topic::Commands, "send WM_SETTEXT", {{"text", value}}, FlowStep::Out, NewDisplayFlow()) {}

DisplayUpdateTrace::DisplayUpdateTrace(const char* text)
    : TraceSlice(Topic::Commands, "WM_SETTEXT", {{"text", text}}, FlowStep::In, gDisplayFlowInFlight.exchange(0)) {}

HoldTrace::HoldTrace() : TraceSlice(Topic::Turns, "hold TrobekMutex", {{"first", Counter.load()}}) {}

HoldTrace::~HoldTrace() { Finish({{"last", Counter.load() - 1}}); }

// The events for learners: what is traced, under which names, with which
// arguments and flows (see EventTrace.h); EventOutput writes them.
#include "ui/events/EventTrace.h"

#include <time.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "os/base/LastError.h"
#include "os/base/TraceFile.h"  // MonotonicNanoseconds, CurrentProcessId
#include "os/base/Wait.h"
#include "ui/events/TimelineHook.h"

using eventout::Emit;
using eventout::EmitFlow;
using eventout::FlowPhase;
using eventout::Phase;

namespace {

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

void OpenEventTrace(const char* path) { eventout::OpenFile(path); }

bool EventTraceFileOpen() { return eventout::FileOpen(); }

bool Tracing(Topic topic) { return eventout::Wanted(topic); }

namespace {

// Set once at admission, before the worker exists; read by it after.
std::string gCopyLabel = "copy (pid " + std::to_string(os::CurrentProcessId()) + ")";

// The wall clock's time of day, so that of two copies with one role (a
// second copy, killed, and the next one) the names say which came when.
std::string TimeOfDay() {
  const time_t now = ::time(nullptr);
  struct tm local {};
  char text[16] = "";
  if (::localtime_r(&now, &local) != nullptr) std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

}  // namespace

const std::string& ThisCopyLabel() { return gCopyLabel; }

void TraceThisCopy(CopyRole role, os::HWND found) {
  const char* name = role == CopyRole::First ? "first copy" : role == CopyRole::Second ? "second copy" : "refused copy";
  eventout::SetCopyName(name);
  timeline::RecordRole(static_cast<int>(role), os::MonotonicNanoseconds());
  const std::string pid = std::to_string(os::CurrentProcessId());
  gCopyLabel = std::string(name) + " (pid " + pid + ")";
  if (eventout::FileOpen()) eventout::NameProcess(std::string(name) + " (pid " + pid + ", from " + TimeOfDay() + ")");
  if (role == CopyRole::Refused) TraceInstant(Topic::Admission, "refused: two copies run", {{"found_window", found}});
  else TraceInstant(Topic::Admission, found != 0 ? "found a copy" : "found no copy", {{"window", found}, {"so", name}});
}

void TraceInstant(Topic topic, const char* name, TraceArgs args) {
  if (topic == Topic::Admission) timeline::RecordInstant(name, args, os::MonotonicNanoseconds());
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
                       Wanted wanted, eventout::Detail detail)
    : topic_(topic), name_(name) {
  if (wanted == Wanted::No) return;
  // A tick's display update is never one of the timeline's marks: it costs
  // no look at its name.
  if (const timeline::Mark kept =
          detail == eventout::Detail::PerTick ? timeline::Mark::None : timeline::Classify(topic, name);
      kept != timeline::Mark::None) {
    kept_ = static_cast<std::uint8_t>(kept);
    beganNs_ = os::MonotonicNanoseconds();
    timeline::RecordBegin(kept, name, args, flow, beganNs_);
  }
  if (!Tracing(topic)) return;
  open_ = true;
  if (kept_ == 0) beganNs_ = os::MonotonicNanoseconds();
  Emit(topic, Phase::Begin, name, args, beganNs_, detail);
  if (flow == 0) return;
  if (step == FlowStep::Out) EmitFlow(topic, FlowPhase::Start, flow, beganNs_, detail);
  if (step == FlowStep::In) EmitFlow(topic, FlowPhase::Finish, flow, beganNs_, detail);
}

TraceSlice::~TraceSlice() { Finish(); }

void TraceSlice::Finish(TraceArgs args) {
  if (!open_ && kept_ == 0) return;
  const std::int64_t ns = os::MonotonicNanoseconds();
  if (kept_ != 0) timeline::RecordEnd(static_cast<timeline::Mark>(kept_), args, ns);
  kept_ = 0;
  if (!open_) return;
  open_ = false;
  Emit(topic_, Phase::End, name_, args, ns);
}

void TraceSlice::FinishWait(os::DWORD result) {
  if (!open_ && kept_ == 0) return;
  // Read first: what the trace itself calls must not stand in for the
  // wait's own error.
  const os::DWORD error = os::GetLastError();
  const std::string detail = result == os::WAIT_FAILED ? os::LastErrorDetail() : std::string();
  const std::int64_t waitedUs = (os::MonotonicNanoseconds() - beganNs_) / 1000;
  if (result != os::WAIT_FAILED) {
    Finish({{"result", result}, {"outcome", Outcome(result)}, {"waited_us", waitedUs}});
  } else if (detail.empty()) {
    Finish({{"result", result}, {"outcome", Outcome(result)}, {"waited_us", waitedUs}, {"error", error}});
  } else {
    Finish({{"result", result},
            {"outcome", Outcome(result)},
            {"waited_us", waitedUs},
            {"error", error},
            {"error_detail", std::string_view(detail)}});
  }
}

std::int64_t TraceSlice::BeganNanoseconds() const { return beganNs_; }

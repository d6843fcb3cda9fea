// The counter worker. It never touches Qt's objects: it reaches the display
// only by a synchronous WM_SETTEXT to the display's layer window, which the
// window thread handles, and the window thread only by sends to the layer
// windows it was given when it was made. (Its events for learners may go to
// Qt's logging, which any thread may use.)
#include "ui/pairing/CounterWorker.h"

#include <chrono>
#include <cstdio>
#include <string>

#include "os/base/Handles.h"
#include "os/base/LastError.h"
#include "os/base/Wait.h"
#include "os/sync/Mutex.h"
#include "os/thread/Thread.h"
#include "os/window/MessageBox.h"
#include "os/window/Window.h"
#include "ui/events/EventTrace.h"
#include "ui/pairing/PairingTrace.h"
#include "ui/pairing/ProgramMutexNames.h"

std::atomic<bool> StopCounting{false};
std::atomic<std::int32_t> Counter{0};

namespace {

const char* const kAbandonedText = "Объект не был освобожден потоком, который владел им до своего завершения";
const char* const kTimeoutText = "Время ожидания закончилось";
const char* const kFailedText = "Во время ожидания произошла ошибка";

void Warn(const char* text) {
  const TraceSlice box(Topic::Turns, "message box", {{"text", text}});
  os::MessageBoxA(0, text, "", os::MB_ICONWARNING);
}

// What a failed call says: the call, its error and the layer's detail.
std::string FailureCause(const std::string& call) {
  std::string cause = call + ": error " + std::to_string(os::GetLastError());
  if (const std::string& detail = os::LastErrorDetail(); !detail.empty()) cause += " (" + detail + ")";
  return cause;
}

// The box of a failed wait says only that it failed; the cause (the call,
// the path, errno) goes to stderr, once for a run of identical failures, so
// that a failure repeated pass after pass does not flood it.
class FailureReport {
 public:
  void Failed(const std::string& cause) {
    if (cause == last_) return;
    last_ = cause;
    std::fprintf(stderr, "qarn-lab4: the worker's turn: %s\n", last_.c_str());
  }
  void Succeeded() { last_.clear(); }

 private:
  std::string last_;
};

constexpr int kHandleBits = 32;

}  // namespace

void* WorkerParameter(CounterWorkerLinks links) {
  static_assert(sizeof(std::uintptr_t) * 8 >= 2 * kHandleBits, "two window handles fit in the parameter");
  const std::uintptr_t packed = (std::uintptr_t{links.owner} << kHandleBits) | std::uintptr_t{links.display};
  return reinterpret_cast<void*>(packed);
}

CounterWorkerLinks WorkerLinks(void* parameter) {
  const auto packed = reinterpret_cast<std::uintptr_t>(parameter);
  return {static_cast<os::HWND>(packed & 0xFFFFFFFFu), static_cast<os::HWND>(packed >> kHandleBits)};
}

void CountTurn(os::HWND display) {
  // Each pause ends a tick after the previous one ended, on the monotonic
  // clock, so the display update's cost and the sleep's overshoot do not add
  // up over a turn: 401 ticks take 4.01 s.
  const HoldTrace hold(Counter);
  auto deadline = std::chrono::steady_clock::now();
  for (int tick = 0; tick < kTicksPerTurn; ++tick) {
    if (StopCounting.load()) return;
    const std::string text = std::to_string(Counter.load());
    deadline += std::chrono::milliseconds(kTickMilliseconds);
    // The display update and the pause as one call: the worker wakes once a
    // tick, at its deadline, with the display already updated.
    {
      const DisplayUpdateSendTrace update(Counter.load());
      os::SendMessageThenSleepUntil(display, os::WM_SETTEXT, 0, reinterpret_cast<os::LPARAM>(text.c_str()), deadline);
    }
    TraceCounter(++Counter);
    if (StopCounting.load()) return;
  }
}

os::DWORD CounterThreadProc(void* parameter) {
  const CounterWorkerLinks links = WorkerLinks(parameter);
  const std::string turnMutexName = ProgramMutexName(kTurnMutexName);
  FailureReport failures;
  while (!StopCounting.load()) {
    // Only the handle closes with the pass: the release is the pass's own
    // step, so a worker terminated in its turn unwinds through here and
    // leaves the mutex abandoned for the other copy's worker, as a
    // terminated thread does on Windows (closing the handle while unwinding
    // from a termination does not release it). The handle is opened for
    // each pass; the turn passes to the other worker either way, since a
    // release goes to the thread already waiting, whichever handle it or
    // this worker uses.
    const os::ScopedHandle turn(os::CreateMutexA(nullptr, os::kFalse, turnMutexName.c_str()));
    if (turn.Get() == 0) {
      // A name that cannot be opened (something else stands in its place, or
      // there is no room for it) stays so pass after pass: one box that
      // says why, then this worker stops and the window shows it stopped.
      const std::string cause = FailureCause("CreateMutexA(" + turnMutexName + ")");
      failures.Failed(cause);
      Warn((std::string(kFailedText) + "\n" + cause).c_str());
      if (links.owner != 0) os::SendMessageA(links.owner, WM_WORKERGAVEUP, 0, 0);
      return 0;
    }
    TurnWaitTrace wait(kTurnWaitMilliseconds);
    const os::DWORD waited = os::WaitForSingleObject(turn.Get(), kTurnWaitMilliseconds);
    wait.FinishWait(waited);
    if (waited == os::WAIT_FAILED) failures.Failed(FailureCause("WaitForSingleObject(" + turnMutexName + ")"));
    if (waited != os::WAIT_FAILED) failures.Succeeded();
    switch (waited) {
      case os::WAIT_OBJECT_0: CountTurn(links.display); break;
      case os::WAIT_ABANDONED: Warn(kAbandonedText); break;
      case os::WAIT_TIMEOUT: Warn(kTimeoutText); break;
      case os::WAIT_FAILED: Warn(kFailedText); break;
      default: break;
    }
    // The hold's end goes to the trace before the release, so that the next
    // holder's begin never comes before it.
    wait.Releasing();
    // Fails harmlessly when the wait did not end in ownership.
    os::ReleaseMutex(turn.Get());
  }
  return 0;
}

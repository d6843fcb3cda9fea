// The counter worker. It never touches Qt's objects: it reaches the display
// only by a synchronous WM_SETTEXT to the display's layer window, which the
// window thread handles, and it reads that window's handle once when it
// starts. (Its events for learners may go to Qt's logging, which any thread
// may use.)
#include "ui/CounterWorker.h"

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
#include "ui/EventTrace.h"
#include "ui/MutexNames.h"
#include "ui/Unit1.h"

std::atomic<bool> StopCounting{false};
std::atomic<std::int32_t> Counter{0};

namespace {

// The display this worker thread counts in; read from the main window when
// the thread starts, while the window certainly exists.
thread_local os::HWND tDisplay = 0;

const char* const kAbandonedText = "Объект не был освобожден потоком, который владел им до своего завершения";
const char* const kTimeoutText = "Время ожидания закончилось";
const char* const kFailedText = "Во время ожидания произошла ошибка";

void Warn(const char* text) {
  const TraceSlice box(Topic::Turns, "message box", {{"text", text}});
  os::MessageBoxA(0, text, "", os::MB_ICONWARNING);
}

// The box of a failed wait says only that it failed; the cause (the call,
// the path, errno) goes to stderr, once for a run of identical failures, so
// that a failure repeated pass after pass does not flood it.
class FailureReport {
 public:
  void Failed(const std::string& call) {
    std::string cause = call + ": error " + std::to_string(os::GetLastError());
    if (const std::string& detail = os::LastErrorDetail(); !detail.empty()) cause += " (" + detail + ")";
    if (cause == last_) return;
    last_ = std::move(cause);
    std::fprintf(stderr, "qarn-lab4: the worker's turn: %s\n", last_.c_str());
  }
  void Succeeded() { last_.clear(); }

 private:
  std::string last_;
};

}  // namespace

void CountTurn() {
  // Each pause ends a tick after the previous one ended, on the monotonic
  // clock, so the display update's cost and the sleep's overshoot do not add
  // up over a turn: 401 ticks take 4.01 s.
  const HoldTrace hold;
  auto deadline = std::chrono::steady_clock::now();
  for (int tick = 0; tick < kTicksPerTurn; ++tick) {
    if (StopCounting.load()) return;
    const std::string text = std::to_string(Counter.load());
    deadline += std::chrono::milliseconds(kTickMilliseconds);
    // The display update and the pause as one call: the worker wakes once a
    // tick, at its deadline, with the display already updated.
    {
      const DisplayUpdateSendTrace update(Counter.load());
      os::SendMessageThenSleepUntil(tDisplay, os::WM_SETTEXT, 0, reinterpret_cast<os::LPARAM>(text.c_str()), deadline);
    }
    TraceCounter(++Counter);
    if (StopCounting.load()) return;
  }
}

os::DWORD CounterThreadProc(void*) {
  tDisplay = QarnOsLab3MainWindow != nullptr ? QarnOsLab3MainWindow->DisplayHandle() : 0;
  const std::string turnMutexName = MutexName(kTurnMutexName);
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
    if (turn.Get() == 0) failures.Failed("CreateMutexA(" + turnMutexName + ")");
    TraceSlice wait(Topic::Turns, "wait for TrobekMutex", {{"limit_ms", kTurnWaitMilliseconds}});
    const os::DWORD waited = os::WaitForSingleObject(turn.Get(), kTurnWaitMilliseconds);
    wait.FinishWait(waited);
    if (waited == os::WAIT_FAILED && turn.Get() != 0) failures.Failed("WaitForSingleObject(" + turnMutexName + ")");
    if (waited != os::WAIT_FAILED) failures.Succeeded();
    switch (waited) {
      case os::WAIT_OBJECT_0: CountTurn(); break;
      case os::WAIT_ABANDONED: Warn(kAbandonedText); break;
      case os::WAIT_TIMEOUT: Warn(kTimeoutText); break;
      case os::WAIT_FAILED: Warn(kFailedText); break;
      default: break;
    }
    // Fails harmlessly when the wait did not end in ownership.
    os::ReleaseMutex(turn.Get());
  }
  return 0;
}

// The main window's part in coordinating two copies: Start, Stop, the peer
// commands and the greeting, and stopping the worker when the window goes.
//
// Every function here runs on the window thread. Sends to the peer nest: the
// peer's echo of Start or Stop re-enters these handlers while this copy
// still waits in its send, and step 1 of each ends the echo.
//
// The peer is watched through the OS layer: when its process dies or its
// connection closes without a farewell, the layer's WM_PEERGONE makes this
// copy act as if the farewell had come.
#include <QLabel>
#include <QPushButton>

#include <algorithm>

#include "os/base/Handles.h"
#include "os/base/LastError.h"
#include "os/base/Wait.h"
#include "os/thread/Thread.h"
#include "os/window/Window.h"
#include "ui/pairing/AdmissionHold.h"
#include "ui/pairing/CounterWorker.h"
#include "ui/toolkit/EventLoopWaits.h"
#include "ui/events/EventTrace.h"
#include "ui/pairing/PairingTrace.h"
#include "ui/toolkit/MessageDialog.h"
#include "ui/toolkit/QtMessageBoxPresenter.h"
#include "ui/pairing/PeerCommands.h"
#include "ui/events/TestTrace.h"
#include "ui/window/Unit1.h"

os::HWND PeerWindow = 0;

void TellPeer(os::WPARAM command, os::LPARAM value) {
  const CommandSendTrace trace(PeerWindow, command, value);
  // A peer that does not take the command within 5 s (stopped, hung) is
  // given up on by the layer, which says so on stderr: this copy carries on
  // as if it had answered.
  if (PeerWindow != 0) os::SendMessageA(PeerWindow, os::WM_COMMAND, command, value);
}

namespace {

constexpr os::DWORD kWorkerStopMilliseconds = 10000;
// A terminated worker leaves at once from most blocking calls, but from a
// wait for the turn mutex only at the end of that wait's slice; the program
// must not end under it, since it still uses what the program's end destroys.
constexpr os::DWORD kTerminatedWorkerMilliseconds = os::kMutexWaitTerminationMilliseconds + 1000;
// A closing program does not sit that out: a terminated worker blocked
// anywhere but in a turn-mutex wait has left long before this, and one
// still in that wait holds nothing of this copy's (its turn is held by a
// stopped or hostile peer); the program's end, which then skips its
// teardown, takes it along.
constexpr os::DWORD kClosingTerminatedWorkerMilliseconds = 100;

enum class WorkerEnd { Ended, GivenUp };

// Makes sure a worker is gone, then closes its handle. Unaffected when the
// thread has already ended. A terminated worker leaves at once from the
// blocking call it is in (from a turn-mutex wait, within
// kMutexWaitTerminationMilliseconds); waits up to `milliseconds` until it has.
void TerminateAndClose(os::HANDLE worker, os::DWORD milliseconds) {
  if (os::TerminateThread(worker, 0) != os::kFalse) os::WaitForSingleObject(worker, milliseconds);
  os::CloseHandle(worker);
}

// Waits for a worker that was told to stop, then makes sure it is gone.
// The wait runs the event loop, so the worker's display update in progress
// is done, a box it shows can be answered, and it ends within a tick; a wait
// that did not would sit out the whole limit and then terminate a worker
// that still holds the turn mutex, which the other copy would report
// abandoned. A wait given up because the program is closing leaves the
// worker running, told to stop, for the window's end to wait for.
WorkerEnd EndWorker(os::HANDLE worker, os::DWORD milliseconds = kWorkerStopMilliseconds,
                    os::DWORD terminatedMilliseconds = kTerminatedWorkerMilliseconds) {
  if (os::WaitServingSentMessages(worker, milliseconds) == os::WAIT_FAILED &&
      os::GetLastError() == os::ERROR_CANCELLED) {
    return WorkerEnd::GivenUp;
  }
  TerminateAndClose(worker, terminatedMilliseconds);
  return WorkerEnd::Ended;
}

}  // namespace

void TQarnOsLab3MainWindow::BecomeWorker(WorkerState state) {
  workerState_ = state;
  static constexpr const char* kNames[] = {"idle", "counting", "stopping", "ending"};
  TestTrace(std::string("worker ") + kNames[static_cast<int>(state)]);
}

void TQarnOsLab3MainWindow::Button3Click() {
  const StartStopTrace trace("Start");
  switch (workerState_) {
    case WorkerState::Counting:
    case WorkerState::Ending: return;
    case WorkerState::Stopping:
      if (afterStopping_ == AfterStopping::Nothing) afterStopping_ = AfterStopping::Start;
      return;
    case WorkerState::Idle: break;
  }
  queuedStart_ = QueuedStart::No;
  StaticText1->show();
  Counter = 0;
  StopCounting = false;
  FCounterThread = os::CreateThread(nullptr, 0, CounterThreadProc, nullptr, 0, nullptr);
  if (FCounterThread != 0) BecomeWorker(WorkerState::Counting);
  if (FCounterThread == 0) ShowMessage(QString::fromUtf8("Поток не создан"));
  TellPeer(cmdStart, 0);
}

void TQarnOsLab3MainWindow::Button4Click() {
  const StartStopTrace trace("Stop");
  queuedStart_ = QueuedStart::No;  // a Stop after a held-back Start wins
  if (afterStopping_ == AfterStopping::Start) afterStopping_ = AfterStopping::Nothing;
  if (FCounterThread == 0) return;
  const os::HANDLE worker = FCounterThread;
  FCounterThread = 0;
  StopCounting = true;
  BecomeWorker(WorkerState::Stopping);
  TellPeer(cmdStop, 0);
  const WorkerEnd end = EndWorker(worker);
  if (end == WorkerEnd::GivenUp) {
    // The program is closing: the window's end waits for this worker.
    workerLeftRunning_ = worker;
    afterStopping_ = AfterStopping::Nothing;
  }
  BecomeWorker(WorkerState::Idle);
  RunAfterStopping();
}

void TQarnOsLab3MainWindow::RunAfterStopping() {
  const AfterStopping after = afterStopping_;
  afterStopping_ = AfterStopping::Nothing;
  switch (after) {
    case AfterStopping::Nothing: return;
    case AfterStopping::PanelOff: ForsakenByPeer(); return;
    case AfterStopping::Start:
      queuedStart_ = QueuedStart::Yes;
      // Not a queued call: a wait further out would run that inside itself,
      // and every cycle of a peer that answers Start with Stop would nest the
      // commands one level deeper.
      RunWhenNoWaitRuns(this, [this] {
        if (queuedStart_ == QueuedStart::No) return;
        queuedStart_ = QueuedStart::No;
        Button3Click();
      });
      return;
  }
}

os::LRESULT TQarnOsLab3MainWindow::PeerCommand(os::UINT message, os::WPARAM wParam, os::LPARAM lParam) {
  const CommandHandleTrace trace(message, wParam, lParam);
  if (message == os::WM_PEERGONE) {
    PeerGone(static_cast<os::HWND>(wParam));
    return 0;
  }
  // The form's default command handling finds no menu item or control for
  // these codes; in Qt there is nothing to hand them to.
  if (message != os::WM_COMMAND) return 0;
  switch (wParam) {
    case cmdStop: ClickForPeer(Button4); break;
    case cmdStart: Button3Click(); break;
    case cmdPeerArrived:
      SetSyncPanel(SyncPanel::On);
      // The new copy's window comes with its greeting; should it die before
      // that, its process is what tells.
      if (PeerWindow == 0) os::WatchMessageSender(Handle());
      break;
    case cmdPeerLeft:
      SetSyncPanel(SyncPanel::Off);
      // With the peer gone this copy runs alone: letting go of the admission
      // mutex lets the next copy pair with it instead of being refused.
      LetGoOfAdmissionMutex();
      break;
    case cmdSetPeer:
      PeerWindow = static_cast<os::HWND>(lParam);
      os::WatchPeerWindow(Handle(), PeerWindow);
      break;
    default: break;  // cmdUnused and every other code change nothing
  }
  return 0;
}

void TQarnOsLab3MainWindow::ClickForPeer(QPushButton* button) {
  // The user's clicks wait for the end of a wait in progress; the peer's
  // must act during one, as its Stop does during this copy's "Ok".
  clickingForPeer_ = true;
  button->click();
  clickingForPeer_ = false;
}

void TQarnOsLab3MainWindow::PeerGone(os::HWND peer) {
  // A notice about a peer this copy has already forgotten changes nothing.
  if (peer != PeerWindow) return;
  // The farewell the peer could not send: forget it first, since there is
  // nobody left to tell of the Stop; then stop, turn the panel off and let
  // the next copy pair with this one.
  PeerWindow = 0;
  os::WatchPeerWindow(Handle(), 0);
  ClickForPeer(Button4);
  // Inside a Stop that still waits for its worker, the rest follows once
  // that wait is over, so that nothing is shown after the panel went off;
  // a Start held back meanwhile goes with the peer.
  if (workerState_ == WorkerState::Stopping) {
    afterStopping_ = AfterStopping::PanelOff;
    return;
  }
  ForsakenByPeer();
}

void TQarnOsLab3MainWindow::ForsakenByPeer() {
  SetSyncPanel(SyncPanel::Off);
  LetGoOfAdmissionMutex();
}

void TQarnOsLab3MainWindow::GreetPeer() {
  if (PeerWindow != 0) os::WatchPeerWindow(Handle(), PeerWindow);
  TellPeer(cmdSetPeer, static_cast<os::LPARAM>(Handle()));
}

void TQarnOsLab3MainWindow::StopWorkerOnDestroy() {
  StopCounting = true;
  queuedStart_ = QueuedStart::No;
  afterStopping_ = AfterStopping::Nothing;
  BecomeWorker(WorkerState::Ending);
  // A worker waiting on a box would keep the program from closing until
  // someone answered it; closing answers it.
  AnswerOpenMessageBoxes();
  for (os::HANDLE* recorded : {&workerLeftRunning_, &FCounterThread}) {
    if (*recorded == 0) continue;
    const os::HANDLE worker = *recorded;
    *recorded = 0;
    // A closing program waits for nothing longer than its send limit: a
    // worker that has not ended by then waits for a turn a stopped or hostile
    // peer holds, and holds nothing of this copy's. Asked to close once more
    // while it waits, it waits no more.
    const os::DWORD limit = std::min(kWorkerStopMilliseconds, os::GetSendTimeout());
    if (EndWorker(worker, limit, kClosingTerminatedWorkerMilliseconds) == WorkerEnd::GivenUp) {
      TerminateAndClose(worker, kClosingTerminatedWorkerMilliseconds);
    }
  }
}

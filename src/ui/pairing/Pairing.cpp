// The pairing's steps (Pairing.h): what each step of the table does.
#include "ui/pairing/Pairing.h"

#include <algorithm>
#include <string>
#include <utility>

#include "os/base/Handles.h"
#include "os/base/LastError.h"
#include "os/base/Wait.h"
#include "os/sync/Mutex.h"
#include "os/thread/Thread.h"
#include "ui/events/TestTrace.h"
#include "ui/pairing/CounterWorker.h"
#include "ui/pairing/PairingTrace.h"
#include "ui/pairing/PeerCommands.h"
#include "ui/toolkit/EventLoopWaits.h"
#include "ui/toolkit/QtMessageBoxPresenter.h"

namespace {

constexpr const char* kWorkerNoticesClassName = "TCounterWorkerNotices";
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

// Makes sure a worker is gone (and TerminateAndClose then closes its
// handle). Unaffected when the thread has already ended. A terminated worker leaves at once from the
// blocking call it is in (from a turn-mutex wait, within
// kMutexWaitTerminationMilliseconds); waits up to `milliseconds` until it has.
void TerminateAndWait(os::HANDLE worker, os::DWORD milliseconds) {
  if (os::TerminateThread(worker, 0) != os::kFalse) os::WaitForSingleObject(worker, milliseconds);
}

void TerminateAndClose(os::HANDLE worker, os::DWORD milliseconds) {
  TerminateAndWait(worker, milliseconds);
  os::CloseHandle(worker);
}

// Waits for a worker that was told to stop, then makes sure it is gone.
// The wait runs the event loop, so the worker's display update in progress
// is done, a box it shows can be answered, and it ends within a tick; a wait
// that did not would sit out the whole limit and then terminate a worker
// that still holds the turn mutex, which the other copy would report
// abandoned. A wait given up because the program is closing leaves the
// worker running, told to stop, for the window's end to wait for.
WorkerEnd EndWorker(os::HANDLE worker, os::DWORD milliseconds, os::DWORD terminatedMilliseconds) {
  if (os::WaitServingSentMessages(worker, milliseconds) == os::WAIT_FAILED &&
      os::GetLastError() == os::ERROR_CANCELLED) {
    return WorkerEnd::GivenUp;
  }
  TerminateAndClose(worker, terminatedMilliseconds);
  return WorkerEnd::Ended;
}

}  // namespace

Pairing::Pairing()
    : workerNotices_(kWorkerNoticesClassName, os::WindowScope::Child,
                     [this](os::HWND, os::UINT message, os::WPARAM, os::LPARAM) {
                       if (message == WM_WORKERGAVEUP) Handle(PairingEvent::WorkerGaveUp);
                       return os::LRESULT{0};
                     }) {}

Pairing::~Pairing() {
  // Whatever the window's end left: nothing runs on from here.
  if (FCounterThread != 0 || !leftRunning_.empty() || !ended_.empty()) EndWorkers();
  LetGoOfAdmissionMutex();
}

void Pairing::Attach(PairingWindow* window) {
  thread_.CheckCalledOnOwnThread("Pairing::Attach");
  window_ = window;
}

os::HWND Pairing::Peer() const { return peer_; }

void Pairing::SetPeer(os::HWND peer) {
  thread_.CheckCalledOnOwnThread("Pairing::SetPeer");
  peer_ = peer;
}

void Pairing::TellPeer(os::WPARAM command, os::LPARAM value) {
  thread_.CheckCalledOnOwnThread("Pairing::TellPeer");
  const CommandSendTrace trace(peer_, command, value);
  if (peer_ != 0) os::SendMessageA(peer_, os::WM_COMMAND, command, value);
}

void Pairing::HoldAdmissionMutex(os::HANDLE mutex) {
  thread_.CheckCalledOnOwnThread("Pairing::HoldAdmissionMutex");
  LetGoOfAdmissionMutex();
  admissionMutex_ = mutex;
}

void Pairing::LetGoOfAdmissionMutex() {
  thread_.CheckCalledOnOwnThread("Pairing::LetGoOfAdmissionMutex");
  if (admissionMutex_ == 0) return;
  // A failed release (this thread does not own it) changes nothing worth telling.
  os::ReleaseMutex(admissionMutex_);
  os::CloseHandle(admissionMutex_);
  admissionMutex_ = 0;
}

bool Pairing::AdmissionMutexHeld() const { return admissionMutex_ != 0; }

void Pairing::Start() {
  thread_.CheckCalledOnOwnThread("Pairing::Start");
  const StartStopTrace trace("Start");
  Handle(PairingEvent::Start);
}

void Pairing::Stop() {
  thread_.CheckCalledOnOwnThread("Pairing::Stop");
  const StartStopTrace trace("Stop");
  Handle(PairingEvent::Stop);
}

os::LRESULT Pairing::PeerCommand(os::UINT message, os::WPARAM wParam, os::LPARAM lParam) {
  thread_.CheckCalledOnOwnThread("Pairing::PeerCommand");
  const CommandHandleTrace trace(message, wParam, lParam);
  if (message == os::WM_PEERGONE) {
    // A notice about a peer this copy has already forgotten changes nothing.
    Handle(static_cast<os::HWND>(wParam) == peer_ ? PairingEvent::PeerGone : PairingEvent::OtherPeerGone);
    return 0;
  }
  // The form's default command handling finds no menu item or control for
  // these codes; in Qt there is nothing to hand them to.
  if (message != os::WM_COMMAND) return 0;
  switch (wParam) {
    case cmdStop: Handle(PairingEvent::PeerStop); break;
    case cmdStart: Start(); break;
    case cmdPeerArrived: Handle(PairingEvent::PeerArrived); break;
    case cmdPeerLeft: Handle(PairingEvent::PeerLeft); break;
    case cmdSetPeer:
      announcedPeer_ = static_cast<os::HWND>(lParam);
      Handle(PairingEvent::PeerAnnounced);
      break;
    default: break;  // cmdUnused and every other code change nothing
  }
  return 0;
}

void Pairing::GreetPeer() {
  thread_.CheckCalledOnOwnThread("Pairing::GreetPeer");
  const os::HWND own = window_ != nullptr ? window_->Handle() : 0;
  if (peer_ != 0 && own != 0) os::WatchPeerWindow(own, peer_);
  TellPeer(cmdSetPeer, static_cast<os::LPARAM>(own));
}

void Pairing::Closing() {
  thread_.CheckCalledOnOwnThread("Pairing::Closing");
  Handle(PairingEvent::Closing);
}

void Pairing::WindowEnds() {
  thread_.CheckCalledOnOwnThread("Pairing::WindowEnds");
  Handle(PairingEvent::WindowEnds);
}

void Pairing::Handle(PairingEvent event) {
  const PairingTurn turn = DecidePairing(state_, event);
  const WorkerState was = state_.worker;
  state_ = turn.next;
  if (state_.worker != was) TestTrace(std::string("worker ") + WorkerStateName(state_.worker));
  for (const PairingStep step : turn.steps) Take(step);
}

void Pairing::Take(PairingStep step) {
  switch (step) {
    case PairingStep::ShowDisplay:
      if (window_ != nullptr) window_->ShowCounterDisplay();
      Counter = 0;
      return;
    case PairingStep::MakeWorker: MakeWorker(); return;
    case PairingStep::SayNoThread:
      if (window_ != nullptr) window_->SayThreadNotMade();
      return;
    case PairingStep::TellPeerStart: TellPeer(cmdStart, 0); return;
    case PairingStep::TakeWorker: taken_ = std::exchange(FCounterThread, 0); return;
    case PairingStep::RaiseStopFlag: StopCounting = true; return;
    case PairingStep::TellPeerStop: TellPeer(cmdStop, 0); return;
    case PairingStep::WaitForWorker: WaitForWorker(); return;
    case PairingStep::KeepWorkerForTheEnd:
      if (taken_ != 0) leftRunning_.push_back(std::exchange(taken_, 0));
      return;
    case PairingStep::HoldStart:
      // Not a queued call: a wait further out would run that inside itself,
      // and every cycle of a peer that answers Start with Stop would nest the
      // commands one level deeper.
      RunWhenNoWaitRuns(&heldStarts_, [this] { Handle(PairingEvent::HeldStartDue); });
      return;
    case PairingStep::RunStart: Start(); return;
    case PairingStep::ForgetPeer:
      // Nobody is left to tell of the Stop that follows.
      peer_ = 0;
      if (window_ != nullptr) os::WatchPeerWindow(window_->Handle(), 0);
      return;
    case PairingStep::ClickStop:
      if (window_ != nullptr) {
        window_->ClickStopForPeer();
      } else {
        Stop();
      }
      return;
    case PairingStep::PanelOn:
      if (window_ != nullptr) window_->SetSyncPanel(SyncPanel::On);
      return;
    case PairingStep::PanelOff:
      if (window_ != nullptr) window_->SetSyncPanel(SyncPanel::Off);
      return;
    case PairingStep::WatchSender:
      // The new copy's window comes with its greeting; should it die before
      // that, its process is what tells.
      if (peer_ == 0 && window_ != nullptr) os::WatchMessageSender(window_->Handle());
      return;
    case PairingStep::RecordPeer:
      peer_ = announcedPeer_;
      if (window_ != nullptr) os::WatchPeerWindow(window_->Handle(), peer_);
      return;
    case PairingStep::LetGoOfAdmission: LetGoOfAdmissionMutex(); return;
    case PairingStep::ReapWorker:
      // It is still inside its notice, and ends as soon as that returns.
      if (taken_ != 0) ended_.push_back(std::exchange(taken_, 0));
      return;
    case PairingStep::AnswerWorkerBoxes:
      // A worker waiting on a box would keep the copy from ending until
      // someone answered it; ending answers it.
      AnswerOpenMessageBoxes();
      return;
    case PairingStep::EndWorkers: EndWorkers(); return;
  }
}

void Pairing::MakeWorker() {
  // Workers that ended by themselves are gone by now, or within moments.
  for (const os::HANDLE worker : std::exchange(ended_, {})) TerminateAndClose(worker, kTerminatedWorkerMilliseconds);
  StopCounting = false;
  const CounterWorkerLinks links{window_ != nullptr ? window_->DisplayHandle() : 0, workerNotices_.Get()};
  FCounterThread = os::CreateThread(nullptr, 0, CounterThreadProc, WorkerParameter(links), 0, nullptr);
  Handle(FCounterThread != 0 ? PairingEvent::WorkerMade : PairingEvent::WorkerNotMade);
}

void Pairing::WaitForWorker() {
  const os::HANDLE worker = std::exchange(taken_, 0);
  stopWaitWorker_ = worker;
  const WorkerEnd end = EndWorker(worker, kWorkerStopMilliseconds, kTerminatedWorkerMilliseconds);
  stopWaitWorker_ = 0;
  if (end == WorkerEnd::GivenUp) {
    // The program is closing: the window's end waits for this worker.
    taken_ = worker;
    Handle(PairingEvent::StopWaitGivenUp);
    return;
  }
  Handle(PairingEvent::StopWaitEnded);
}

void Pairing::EndWorkers() {
  // A closing program waits for nothing longer than its send limit: a
  // worker that has not ended by then waits for a turn a stopped or hostile
  // peer holds, and holds nothing of this copy's. Asked to close once more
  // while it waits, it waits no more.
  const os::DWORD limit = std::min(kWorkerStopMilliseconds, os::GetSendTimeout());
  if (stopWaitWorker_ != 0) {
    // Stop's wait is under way further out and will not go on (the end runs
    // inside it only when the window system is gone): its worker, told to
    // stop, is waited for here as the others are, its handle left to that
    // wait. A worker that got its turn just now ends it within a tick; one
    // the process left behind would keep the turn mutex's file.
    if (os::WaitServingSentMessages(stopWaitWorker_, limit) != os::WAIT_OBJECT_0) {
      TerminateAndWait(stopWaitWorker_, kClosingTerminatedWorkerMilliseconds);
    }
  }
  std::vector<os::HANDLE> workers = std::exchange(leftRunning_, {});
  for (const os::HANDLE worker : std::exchange(ended_, {})) workers.push_back(worker);
  if (FCounterThread != 0) workers.push_back(std::exchange(FCounterThread, 0));
  for (const os::HANDLE worker : workers) {
    if (EndWorker(worker, limit, kClosingTerminatedWorkerMilliseconds) == WorkerEnd::GivenUp) {
      TerminateAndClose(worker, kClosingTerminatedWorkerMilliseconds);
    }
  }
}

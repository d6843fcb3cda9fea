// The main window's part in coordinating two copies: Start, Stop, the peer
// commands and the greeting, and stopping the worker when the window goes.
//
// Every function here runs on the window thread. Sends to the peer nest: the
// peer's echo of Start or Stop re-enters these handlers while this copy
// still waits in its send, and step 1 of each ends the echo.
#include <QPushButton>
#include <QLabel>

#include "os/Handles.h"
#include "os/LastError.h"
#include "os/Thread.h"
#include "os/Wait.h"
#include "os/Window.h"
#include "ui/AdmissionHold.h"
#include "ui/CounterWorker.h"
#include "ui/MessageDialog.h"
#include "ui/QtMessageBoxPresenter.h"
#include "ui/PeerCommands.h"
#include "ui/Unit1.h"

os::HWND PeerWindow = 0;

void TellPeer(os::WPARAM command, os::LPARAM value) {
  if (PeerWindow != 0) os::SendMessageA(PeerWindow, os::WM_COMMAND, command, value);
}

namespace {

constexpr os::DWORD kWorkerStopMilliseconds = 10000;

enum class WorkerEnd { Ended, GivenUp };

// Waits for a worker that was told to stop, then makes sure it is gone.
// The wait runs the event loop, so the worker's display update in progress
// is done, a box it shows can be answered, and it ends within a tick; a wait
// that did not would sit out the whole limit and then terminate a worker
// that still holds the turn mutex, which the other copy would report
// abandoned. A wait given up because the program is closing leaves the
// worker running, told to stop, for the window's end to wait for.
WorkerEnd EndWorker(os::HANDLE worker) {
  if (os::WaitServingSentMessages(worker, kWorkerStopMilliseconds) == os::WAIT_FAILED &&
      os::GetLastError() == os::ERROR_CANCELLED) {
    return WorkerEnd::GivenUp;
  }
  // Unaffected when the thread has already ended.
  os::TerminateThread(worker, 0);
  os::CloseHandle(worker);
  return WorkerEnd::Ended;
}

}  // namespace

void TQarnOsLab3MainWindow::Button3Click() {
  if (FCounterThread != 0) return;
  if (workerEnding_ != WorkerEnding::No) {
    startHeldBack_ = workerEnding_ == WorkerEnding::ByStop;
    return;
  }
  StaticText1->show();
  Counter = 0;
  StopCounting = false;
  FCounterThread = os::CreateThread(nullptr, 0, CounterThreadProc, nullptr, 0, nullptr);
  if (FCounterThread == 0) ShowMessage(QString::fromUtf8("Поток не создан"));
  TellPeer(cmdStart, 0);
}

void TQarnOsLab3MainWindow::Button4Click() {
  if (FCounterThread == 0) {
    startHeldBack_ = false;  // a Stop after a held-back Start wins
    return;
  }
  const os::HANDLE worker = FCounterThread;
  FCounterThread = 0;
  StopCounting = true;
  workerEnding_ = WorkerEnding::ByStop;
  TellPeer(cmdStop, 0);
  const WorkerEnd end = EndWorker(worker);
  workerEnding_ = WorkerEnding::No;
  if (end == WorkerEnd::GivenUp) {
    workerLeftRunning_ = worker;
    startHeldBack_ = false;
    return;
  }
  if (startHeldBack_) {
    startHeldBack_ = false;
    Button3Click();
  }
}

os::LRESULT TQarnOsLab3MainWindow::PeerCommand(os::UINT message, os::WPARAM wParam, os::LPARAM lParam) {
  // The form's default command handling finds no menu item or control for
  // these codes; in Qt there is nothing to hand them to.
  if (message != os::WM_COMMAND) return 0;
  switch (wParam) {
    case cmdStop: Button4->click(); break;
    case cmdStart: Button3Click(); break;
    case cmdPeerArrived: SetSyncPanel(SyncPanel::On); break;
    case cmdPeerLeft:
      SetSyncPanel(SyncPanel::Off);
      // With the peer gone this copy runs alone: letting go of the admission
      // mutex lets the next copy pair with it instead of being refused.
      LetGoOfAdmissionMutex();
      break;
    case cmdSetPeer: PeerWindow = static_cast<os::HWND>(lParam); break;
    default: break;  // cmdUnused and every other code change nothing
  }
  return 0;
}

void TQarnOsLab3MainWindow::GreetPeer() { TellPeer(cmdSetPeer, static_cast<os::LPARAM>(Handle())); }

void TQarnOsLab3MainWindow::StopWorkerOnDestroy() {
  StopCounting = true;
  // A worker waiting on a box would keep the program from closing until
  // someone answered it; closing answers it.
  AnswerOpenMessageBoxes();
  for (os::HANDLE* recorded : {&workerLeftRunning_, &FCounterThread}) {
    if (*recorded == 0) continue;
    const os::HANDLE worker = *recorded;
    *recorded = 0;
    workerEnding_ = WorkerEnding::ByDestruction;
    // Asked to close once more while it waits: no more waiting.
    if (EndWorker(worker) == WorkerEnd::GivenUp) {
      os::TerminateThread(worker, 0);
      os::CloseHandle(worker);
    }
  }
}

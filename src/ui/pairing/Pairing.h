// A copy's pairing: the one owner of this copy's worker and of what it knows
// of the other copy (its window, and the admission mutex that marks two
// copies). Every event, whatever brought it (a click, a peer command, the
// peer's death, the worker's own end, the copy's end), goes through the
// table of PairingTable.h, and Pairing takes the steps it returns. The
// window's Button3Click, Button4Click and PeerCommand forward here.
//
// Sends to the peer nest: the peer's echo of Start or Stop re-enters these
// handlers while this copy still waits in its send, and the table's first
// rows end the echo. The peer is watched through the OS layer: when its
// process dies or its connection closes without a farewell, the layer's
// WM_PEERGONE makes this copy act as if the farewell had come.
//
// Window thread only: made there, and every entry point checks it.
#pragma once

#include <QObject>
#include <vector>

#include "os/base/ThreadChecker.h"
#include "os/base/WinTypes.h"
#include "os/window/Window.h"
#include "ui/pairing/PairingTable.h"

enum class SyncPanel { Off, On };

// What the pairing needs of the main window, which implements it.
class PairingWindow {
 public:
  // The main window's layer window, which the peer's commands reach.
  virtual os::HWND Handle() const = 0;
  // The counter display's layer window, which takes WM_SETTEXT from the worker.
  virtual os::HWND DisplayHandle() const = 0;
  virtual void ShowCounterDisplay() = 0;
  virtual void SetSyncPanel(SyncPanel panel) = 0;
  // Clicks "Stop" for the peer: its handler runs at once, even while a wait
  // of the window thread runs.
  virtual void ClickStopForPeer() = 0;
  // "Поток не создан", modal to the window.
  virtual void SayThreadNotMade() = 0;

 protected:
  ~PairingWindow() = default;
};

class Pairing {
 public:
  Pairing();
  ~Pairing();
  Pairing(const Pairing&) = delete;
  Pairing& operator=(const Pairing&) = delete;

  // The window the steps act on, from its making to its end; null: none.
  void Attach(PairingWindow* window);

  // The other copy's main window, or 0 when none is known: set by
  // admission and by the peer's cmdSetPeer.
  os::HWND Peer() const;
  void SetPeer(os::HWND peer);
  // Sends a peer command (WM_COMMAND) to the peer while one is known. A
  // peer that does not take it within 5 s (stopped, hung) is given up on by
  // the layer, which says so on stderr: this copy carries on as if it had
  // answered.
  void TellPeer(os::WPARAM command, os::LPARAM value);

  // The admission mutex this copy created, if it created one: taken over
  // from admission (an owned, open handle; 0 means none), let go of at the
  // farewell or, earlier, when the peer leaves, so that a copy started
  // after the peer closed pairs with this one instead of being refused.
  void HoldAdmissionMutex(os::HANDLE mutex);
  // Releases and closes it, so that its name stops existing once no other
  // copy has it open; nothing when none is held.
  void LetGoOfAdmissionMutex();
  bool AdmissionMutexHeld() const;

  // The events.
  void Start();  // "Start", and the peer's cmdStart
  void Stop();   // "Stop", also clicked by the peer's cmdStop and its death
  // The main window's handler of the peer's commands and of WM_PEERGONE.
  os::LRESULT PeerCommand(os::UINT message, os::WPARAM wParam, os::LPARAM lParam);
  // FormShow: a known peer is watched and told this window's handle.
  void GreetPeer();
  // The copy ends: before the farewell, the worker is told to stop and its
  // boxes are answered, so that the farewell's Stop, which the peer sends
  // back, waits for nothing.
  void Closing();
  // FormDestroy: stops a running worker without telling the peer, within
  // the closing limits when the copy is closing.
  void WindowEnds();

  WorkerState Worker() const { return state_.worker; }
  // The recorded worker thread (FCounterThread), 0 when none is recorded.
  os::HANDLE CounterThread() const { return FCounterThread; }

 private:
  void Handle(PairingEvent event);
  void Take(PairingStep step);
  void MakeWorker();
  void WaitForWorker();
  void EndWorkers();

  os::ThreadChecker thread_;
  PairingWindow* window_ = nullptr;
  PairingState state_;
  os::HWND peer_ = 0;
  // The window a cmdSetPeer being handled announces.
  os::HWND announcedPeer_ = 0;
  os::HANDLE admissionMutex_ = 0;
  os::HANDLE FCounterThread = 0;
  // The worker TakeWorker took off the record, until a step disposes of it.
  os::HANDLE taken_ = 0;
  // The worker Stop's wait is waiting for, while it does: an end that runs
  // inside that wait (the window system's loss, which never returns to it)
  // waits for this worker too.
  os::HANDLE stopWaitWorker_ = 0;
  // Workers Stop told to stop but could not wait for, because the copy
  // began to close meanwhile, and workers that ended by themselves: the
  // window's end, or the next Start, waits for them and closes them.
  std::vector<os::HANDLE> leftRunning_;
  std::vector<os::HANDLE> ended_;
  // Receives WM_WORKERGAVEUP from this copy's worker; known in this process only.
  os::ScopedLayerWindow workerNotices_;
  // Carries a held Start, which goes with it.
  QObject heldStarts_;
};

// The life of a copy: one closing state that every way out sets, and one end
// that every way out goes through.
//
// Ways out: the close button, SIGTERM or SIGINT, the window destroyed from
// outside (as a close), and the X connection lost (see XConnectionWatch.h).
// RequestEnd sets the closing state, which it hands on to the toolkit's waits
// (every wait of the window thread, the greeting's included: see
// ui/toolkit/EventLoopWaits.h) and which admission's wait is given as a
// parameter, so each gives up at once, and ends the message loop; before the
// window exists, the start ends instead of making one.
//
// End, the one end: the worker told to stop and its boxes answered, so that
// nothing waits on a box; the farewell to a known peer within the closing limits,
// this copy's socket entry withdrawn, the worker stopped, the mutex files
// nobody holds removed. It never lets static destructors run while another
// thread still uses the layer: it ends the process itself then.
//
// A lost X connection goes through the one end there and then, from
// whatever event loop runs: Qt's xcb plugin would call exit() a moment
// later, which destroys the window thread's state in the layer first. The
// window system is gone, so that end runs no Qt event loop and touches no
// widget (the waits fall back to the layer's own poll, the worker's boxes go
// unanswered and the worker is terminated). Any other exit() while the copy
// lives (the plugin's, where the watch could not see the loss first) ends the
// process at once, without static destructors, after what needs no state of
// the window thread: the line that the window system is gone (when the
// connection says so), this copy's socket entry withdrawn, the mutex files
// nobody holds removed.
//
// Everything here runs on the window thread.
#pragma once

#include <memory>

class Admission;
class XConnectionWatch;
class Pairing;
class TQarnOsLab3MainWindow;

enum class EndCause { None, CloseButton, Signal, WindowDestroyed };

class CopyLife {
 public:
  CopyLife(Admission& admission, Pairing& pairing, std::unique_ptr<TQarnOsLab3MainWindow>& window);
  ~CopyLife();
  CopyLife(const CopyLife&) = delete;
  CopyLife& operator=(const CopyLife&) = delete;

  // Asks the copy to end: every wait of the window thread gives up, modal
  // dialogs close, the message loop ends. The first cause is kept.
  void RequestEnd(EndCause cause);
  bool EndRequested() const { return cause_ != EndCause::None; }

  // The one end of a copy that was admitted; returns `status` for main to
  // return, or ends the process with it while other threads still run.
  int End(int status);

  // From here on, any exit() while the copy lives ends the process without
  // static destructors.
  void TakeOverExit();

  // The X connection is broken: the copy ends through the one end now,
  // without the window system, and the process with status 1. Within the
  // end already, it returns and the end goes on.
  void WindowSystemLost();
  // The watch of the X connection, which an exit() from elsewhere asks
  // whether the window system is gone (it must outlive the copy's life).
  void WatchWindowSystem(const XConnectionWatch& watch) { windowSystem_ = &watch; }

 private:
  enum class Teardown { Ordinary, WindowSystemGone };
  void Finish(Teardown teardown);
  static void OnExit();

  Admission& admission_;
  Pairing& pairing_;
  std::unique_ptr<TQarnOsLab3MainWindow>& window_;
  const XConnectionWatch* windowSystem_ = nullptr;
  EndCause cause_ = EndCause::None;
  bool ended_ = false;
};

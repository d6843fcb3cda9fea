#include "app/CopyLife.h"

#include <QCoreApplication>
#include <QEvent>
#include <cstdio>
#include <cstdlib>

#include "app/Admission.h"
#include "app/XConnectionWatch.h"
#include "os/base/Wait.h"
#include "os/sync/Mutex.h"
#include "os/thread/Thread.h"
#include "os/window/MessageBox.h"
#include "os/window/Window.h"
#include "ui/toolkit/EventLoopWaits.h"
#include "ui/pairing/Pairing.h"
#include "ui/window/Unit1.h"

namespace {

// The copy whose exit handler is armed; null outside its life.
CopyLife* gLife = nullptr;

// The xcb plugin's status when it gives up on a broken connection; exit()'s
// own status does not reach its handlers, so exits from elsewhere take it too.
constexpr int kExitStatusWindowSystemLost = 1;

// Ends the process now, with what was written flushed, and without running
// exit handlers or the destructors of statics.
[[noreturn]] void EndProcessNow(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

CopyLife::CopyLife(Admission& admission, Pairing& pairing, std::unique_ptr<TQarnOsLab3MainWindow>& window)
    : admission_(admission), pairing_(pairing), window_(window) {
  gLife = this;
}

CopyLife::~CopyLife() {
  if (gLife == this) gLife = nullptr;
}

void CopyLife::RequestEnd(EndCause cause) {
  if (cause_ == EndCause::None) cause_ = cause;
  // Every wait in progress gives up, and so does every wait begun until the
  // end has started; modal dialogs close.
  RequestClose();
  // Ends the message loop, with every loop nested in it; lost before it
  // runs, which is why main looks at EndRequested() before it starts it.
  // Not quit(): that posts a request to close every window, which would come
  // back during the end's own waits as a second request and cut them short.
  QCoreApplication::exit(0);
}

int CopyLife::End(int status) {
  Finish(Teardown::Ordinary);
  // A worker terminated while it waits for a turn that a stopped peer holds
  // leaves that wait only at the end of its slice, up to two seconds on.
  // Everything of the program's own is done; its teardown must not run
  // under that thread, nor may closing wait for it: the process ends here,
  // and the wait with it.
  if (os::RunningThreadCount() != 0) EndProcessNow(status);
  return status;
}

void CopyLife::Finish(Teardown teardown) {
  if (ended_) return;
  ended_ = true;
  // The farewell's sends and the wait for the worker run normally now,
  // within the closing limits; a second request ends them too. A quit the
  // toolkit posted meanwhile (its own, when the last window closed) would
  // end every event loop begun from here on at once, these waits' included.
  QCoreApplication::removePostedEvents(QCoreApplication::instance(), QEvent::Quit);
  EndCloseRequest();
  // No new copy may find a copy that is going.
  if (window_) os::WithdrawLayerWindow(window_->Handle());
  // The farewell's Stop comes back from the peer: a worker still waiting on
  // its box then would hold both copies for Stop's whole limit.
  pairing_.Closing();
  admission_.Farewell();
  if (teardown == Teardown::Ordinary) {
    window_.reset();
  } else {
    pairing_.WindowEnds();
  }
  // A copy of the pair that was killed may have left a mutex file that its
  // death kept from going then; this copy's own go now as well.
  os::RemoveUnheldMutexFiles();
}

void CopyLife::TakeOverExit() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  std::atexit(OnExit);
}

void CopyLife::WindowSystemLost() {
  // Within the end already: it goes on, and the plugin's exit() follows it.
  if (ended_) return;
  std::fprintf(stderr, "qarn-lab4: the window system is gone; ending\n");
  // Nothing may run the toolkit's event loop or show a widget any more.
  os::SetEventLoopPoll({});
  os::SetMessageBoxPresenter(nullptr);
  Finish(Teardown::WindowSystemGone);
  EndProcessNow(kExitStatusWindowSystemLost);
}

void CopyLife::OnExit() {
  // After the ordinary end, or outside the copy's life, exit goes on as usual.
  const CopyLife* life = gLife;
  if (life == nullptr || life->ended_) return;
  // Someone called exit() while the copy lives: the xcb plugin, when it saw
  // the connection broken before the watch did, or anything else. This
  // thread's state in the layer is gone already (thread-local objects go
  // first), and other threads may still use what static destructors would
  // destroy: end here, after what needs none of that state.
  if (life->windowSystem_ != nullptr && life->windowSystem_->Broken()) {
    std::fprintf(stderr, "qarn-lab4: the window system is gone; ending\n");
  }
  if (life->window_) os::WithdrawLayerWindow(life->window_->Handle());
  os::RemoveUnheldMutexFiles();
  EndProcessNow(kExitStatusWindowSystemLost);
}

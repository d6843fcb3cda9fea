#include "app/CopyLife.h"

#include <QCoreApplication>
#include <QThread>
#include <cstdio>
#include <cstdlib>

#include "app/Admission.h"
#include "os/MessageBox.h"
#include "os/Mutex.h"
#include "os/Thread.h"
#include "os/Wait.h"
#include "os/Window.h"
#include "ui/EventLoopWaits.h"
#include "ui/Unit1.h"

namespace {

// The copy whose exit handler is armed; null outside its life.
CopyLife* gLife = nullptr;

// exit()'s own status does not reach its handlers; the xcb plugin's is 1.
constexpr int kExitStatusElsewhere = 1;

}  // namespace

CopyLife::CopyLife(Admission& admission, std::unique_ptr<TQarnOsLab3MainWindow>& window)
    : admission_(admission), window_(window) {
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
  QCoreApplication::quit();
}

int CopyLife::End(int status) {
  Finish(Teardown::Ordinary);
  // A worker terminated while it waits for a turn that a stopped peer holds
  // leaves that wait only at the end of its slice, up to two seconds on.
  // Everything of the program's own is done; its teardown must not run
  // under that thread, nor may closing wait for it: the process ends here,
  // and the wait with it.
  if (os::RunningThreadCount() != 0) {
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}

void CopyLife::Finish(Teardown teardown) {
  if (ended_) return;
  ended_ = true;
  // The farewell's sends and the wait for the worker run normally now,
  // within the closing limits; a second request ends them too.
  EndCloseRequest();
  // No new copy may find a copy that is going.
  if (window_) os::WithdrawLayerWindow(window_->Handle());
  admission_.Farewell();
  if (teardown == Teardown::Ordinary) {
    window_.reset();
  } else if (window_) {
    window_->StopWorkerOnDestroy();
  }
  // A copy of the pair that was killed may have left a mutex file that its
  // death kept from going then; this copy's own go now as well.
  os::RemoveUnheldMutexFiles();
}

void CopyLife::TakeOverExit() { std::atexit(OnExit); }

void CopyLife::OnExit() {
  CopyLife* life = gLife;
  // After the ordinary end, or outside the copy's life, exit goes on as usual.
  if (life == nullptr || life->ended_) return;
  gLife = nullptr;
  const QCoreApplication* application = QCoreApplication::instance();
  if (application != nullptr && application->thread() == QThread::currentThread()) {
    if (life->cause_ == EndCause::None) life->cause_ = EndCause::WindowSystemLost;
    std::fprintf(stderr, "qarn-lab4: the window system is gone; ending\n");
    // Nothing may run the toolkit's event loop or show a widget any more.
    os::SetEventLoopPoll({});
    os::SetMessageBoxPresenter(nullptr);
    life->Finish(Teardown::WindowSystemGone);
  } else {
    // Not from the window thread, which owns the window and the farewell:
    // what needs no thread of its own is done.
    os::RemoveUnheldMutexFiles();
  }
  std::fflush(nullptr);
  std::_Exit(kExitStatusElsewhere);
}

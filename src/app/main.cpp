// The entry sequence: admission before any window, then the main window and
// its message loop, then the farewell to the peer, then the window's end.
#include <QApplication>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/Admission.h"
#include "app/CommandLine.h"
#include "app/ProgramIcon.h"
#include "app/TerminationSignals.h"
#include "catalogue/ProcessList.h"
#include "os/MessageBox.h"
#include "os/Mutex.h"
#include "os/PrivateDirectory.h"
#include "os/ResourceLimits.h"
#include "os/Thread.h"
#include "os/Window.h"
#include "ui/EventLoopWaits.h"
#include "ui/FirstPaint.h"
#include "ui/LayerEventPump.h"
#include "ui/QtMessageBoxPresenter.h"
#include "ui/TestTrace.h"
#include "ui/Unit1.h"

namespace {

constexpr const char* kDirectoryNoticeCaption = "Warning";

// Keeps the presenter installed while it lives; removed before it goes.
class InstalledPresenter {
 public:
  InstalledPresenter() : presenter_(MakeMessageBoxPresenter()) { os::SetMessageBoxPresenter(presenter_.get()); }
  ~InstalledPresenter() { os::SetMessageBoxPresenter(nullptr); }
  InstalledPresenter(const InstalledPresenter&) = delete;
  InstalledPresenter& operator=(const InstalledPresenter&) = delete;

 private:
  std::unique_ptr<os::MessageBoxPresenter> presenter_;
};

}  // namespace

int main(int argc, char* argv[]) {
  if (const auto status = HandleCommandLine(argc, argv)) return *status;

  // One process descriptor per listed process: room for them is made while
  // this is the only thread, where growing the table costs nothing.
  os::PrepareDescriptorTable();
  // The window's catalogue is read while the toolkit starts.
  TProcesList::ReadAhead();
  QApplication application(argc, argv);

  // Boxes and sent messages may come as soon as admission talks to a peer,
  // and its waits keep the program responsive like all the others.
  const InstalledPresenter presenter;
  InstallLayerEventPump();
  InstallEventLoopWaits();

  // A close request ends whatever the window thread waits for, the box of a
  // refused start included, and then the message loop; the program then
  // closes the ordinary way. Before the window exists it ends the start.
  std::unique_ptr<TQarnOsLab3MainWindow> window;
  const TerminationSignals termination([&window] {
    RequestClose();
    if (window) window->close();
  });

  Admission admission;
  if (admission.Run() == AdmissionResult::Refused) return 0;

  window = std::make_unique<TQarnOsLab3MainWindow>();
  admission.WindowPublished();
  TestTrace("window " + std::to_string(window->Handle()));
  // The window system takes the icon as well a moment after the window
  // shows; boxes shown later get it too.
  AfterFirstPaint(window.get(), SetProgramIcon);

  // Closing the main window ends the message loop, even while a worker's box
  // is still open, and whatever the window thread was waiting for.
  QObject::connect(window.get(), &QDialog::finished, &application, [] {
    RequestClose();
    QCoreApplication::quit();
  });
  if (!CloseRequested()) {
    window->show();
    // Where the private directory had to fall back, or could not be had;
    // shown from the message loop, so that closing ends it as any other box.
    if (std::string notice = os::PrivateDirectoryNotice(); !notice.empty()) {
      QTimer::singleShot(0, &application, [notice = std::move(notice)] {
        os::MessageBoxA(0, notice.c_str(), kDirectoryNoticeCaption, os::MB_ICONWARNING);
      });
    }
    QApplication::exec();
  }
  EndCloseRequest();

  // No new copy may find a copy that is going.
  os::WithdrawLayerWindow(window->Handle());
  admission.Farewell();
  window.reset();
  // A copy of the pair that was killed may have left a mutex file that its
  // death kept from going then.
  os::RemoveUnheldMutexFiles();
  // A worker terminated while it waits for a turn that a stopped peer holds
  // leaves that wait only at the end of its slice, up to two seconds on.
  // Everything of the program's own is done; its teardown must not run
  // under that thread, nor may closing wait for it: the process ends here,
  // and the wait with it.
  if (os::RunningThreadCount() != 0) {
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}

// The entry sequence: admission before any window, then the main window and
// its message loop, then the farewell to the peer, then the window's end.
#include <QApplication>
#include <QTimer>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "app/Admission.h"
#include "app/BrokenPipes.h"
#include "app/CommandLine.h"
#include "app/CopyLife.h"
#include "app/DescriptorRoom.h"
#include "app/DisplayCheck.h"
#include "app/ProgramIcon.h"
#include "app/ProgramIdentity.h"
#include "app/StartThreads.h"
#include "app/TerminationSignals.h"
#include "app/ToolkitStartGuard.h"
#include "app/WindowDestroyedWatch.h"
#include "app/XConnectionWatch.h"
#include "os/base/PrivateDirectory.h"
#include "os/base/ResourceLimits.h"
#include "os/window/MessageBox.h"
#include "os/window/Window.h"
#include "ui/toolkit/EventLoopWaits.h"
#include "ui/toolkit/LayerEventPump.h"
#include "ui/pairing/Pairing.h"
#include "ui/toolkit/MessageDialog.h"
#include "ui/toolkit/QtMessageBoxPresenter.h"
#include "ui/events/TestTrace.h"
#include "ui/events/Timeline.h"
#include "ui/window/Unit1.h"

namespace {

constexpr const char* kNoticeCaption = "Warning";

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
  StartOptions options;
  if (const auto status = HandleCommandLine(argc, argv, options)) return *status;
  if (const auto status = RefuseWithoutDisplay(argc, argv)) return *status;
  // A server that has gone is seen as a lost connection, never as SIGPIPE;
  // without this the copy still runs, only less well guarded.
  IgnoreBrokenPipes();

  // One process descriptor per listed process: room for them is made while
  // this is the only thread, where growing the table costs nothing.
  os::PrepareDescriptorTable();
  if (const std::string why = TooFewDescriptorsForTheWindow(); !why.empty()) {
    std::fprintf(stderr, "qarn-lab4: %s\n", why.c_str());
    return 1;
  }
  // Where the session names no runtime directory (su -, ssh), the toolkit
  // uses the program's own place rather than warning and making another.
  os::ShareRuntimeDirectory();
  if (CheckStartThreads() == StartThreads::TooFew) return 1;
  SetProgramIdentity();
  std::optional<ToolkitStartGuard> toolkitStart(std::in_place);
  QApplication application(argc, argv);
  toolkitStart.reset();
  // The copy ends through its one end, never on the toolkit's own quit.
  QApplication::setQuitOnLastWindowClosed(false);

  // Boxes and sent messages may come as soon as admission talks to a peer,
  // and its waits keep the program responsive like all the others.
  const InstalledPresenter presenter;
  // Where nobody sees the window, the dialogs go to stderr, answered (the
  // test trace takes them first).
  const bool unseen = !PlatformShowsBoxes() && !TestTraceEnabled();
  const ScopedMessageDialogHandler unseenDialogs(unseen ? UnseenMessageDialogs() : MessageDialogHandler());
  InstallLayerEventPump();
  InstallEventLoopWaits();

  // The copy's pairing: the peer admission finds, the admission mutex, and
  // later the window's worker.
  Pairing pairing;
  Admission admission(pairing);
  std::unique_ptr<TQarnOsLab3MainWindow> window;
  CopyLife life(admission, pairing, window);
  life.TakeOverExit();
  const XConnectionWatch xConnection([&life] { life.WindowSystemLost(); });
  life.WatchWindowSystem(xConnection);
  // A close request ends whatever the window thread waits for, the box of a
  // refused start and the wait for the start-up lock included, and then the
  // message loop; the program then ends through the one end.
  const TerminationSignals termination([&life] { life.RequestEnd(EndCause::Signal); });

  if (admission.Run(life) == AdmissionResult::Refused) return 0;
  // Asked to end before the window exists: no window is made.
  if (life.EndRequested()) return life.End(0);

  // The process list comes in just after the window appears.
  window = std::make_unique<TQarnOsLab3MainWindow>(pairing, CatalogueFill::AfterFirstPaint);
  // A copy without room for a pair is not found by the next copy.
  if (admission.Alone()) os::WithdrawLayerWindow(window->Handle());
  admission.WindowPublished();
  TestTrace("window " + std::to_string(window->Handle()));
  // Boxes shown later get the icon too.
  GiveProgramIcon(window.get());

  // Closing the main window ends the message loop, even while a worker's box
  // is still open, and whatever the window thread was waiting for.
  QObject::connect(window.get(), &QDialog::finished, &application,
                   [&life] { life.RequestEnd(EndCause::CloseButton); });
  // The greeting goes as the window shows; a close request during it must
  // not be lost to a message loop that has not started.
  window->show();
  if (options.timeline == TimelineAtStart::Yes) window->OwnTimeline().Show();
  // Once the copy is ending, the toolkit destroys the window itself.
  const WindowDestroyedWatch destroyedWatch(window.get(), [&life] {
    if (!life.EndRequested()) life.RequestEnd(EndCause::WindowDestroyed);
  });
  if (!life.EndRequested()) {
    // Where the private directory had to fall back, or could not be had;
    // shown from the message loop, so that closing ends it as any other box.
    for (std::string notice : {os::PrivateDirectoryNotice(), admission.Notice()}) {
      if (notice.empty()) continue;
      QTimer::singleShot(0, &application, [notice = std::move(notice)] {
        os::MessageBoxA(0, notice.c_str(), kNoticeCaption, os::MB_ICONWARNING);
      });
    }
    QApplication::exec();
  }
  return life.End(0);
}

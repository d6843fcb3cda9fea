// The entry sequence: admission before any window, then the main window and
// its message loop, then the farewell to the peer, then the window's end.
#include <QApplication>
#include <QIcon>
#include <memory>
#include <string>

#include "app/Admission.h"
#include "app/TerminationSignals.h"
#include "catalogue/ProcessList.h"
#include "os/MessageBox.h"
#include "os/ResourceLimits.h"
#include "ui/LayerEventPump.h"
#include "ui/QtMessageBoxPresenter.h"
#include "ui/TestTrace.h"
#include "ui/Unit1.h"

namespace {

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
  // One process descriptor per listed process: room for them is made while
  // this is the only thread, where growing the table costs nothing.
  os::PrepareDescriptorTable();
  // The window's catalogue is read while the toolkit starts.
  TProcesList::ReadAhead();
  QApplication application(argc, argv);
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/qarn-lab4.png")));

  // Boxes and sent messages may come as soon as admission talks to a peer.
  const InstalledPresenter presenter;
  InstallLayerEventPump();

  // A signal before the window exists waits in its pipe for the message
  // loop, or ends the box of a refused start.
  std::unique_ptr<TQarnOsLab3MainWindow> window;
  const TerminationSignals termination([&window] {
    if (window) window->close();
    else QCoreApplication::quit();
  });

  Admission admission;
  if (admission.Run() == AdmissionResult::Refused) return 0;

  window = std::make_unique<TQarnOsLab3MainWindow>();
  admission.WindowPublished();
  TestTrace("window " + std::to_string(window->Handle()));

  // Closing the main window ends the message loop, even while a worker's box
  // is still open.
  QObject::connect(window.get(), &QDialog::finished, &application, &QCoreApplication::quit);
  window->show();
  QApplication::exec();

  admission.Farewell();
  window.reset();
  return 0;
}

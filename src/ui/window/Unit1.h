// The main window: a fixed-size dialog with the process panel above and the
// synchronization panel below.
#pragma once

#include <QDialog>
#include <memory>

#include "catalogue/ProcessList.h"
#include "os/base/WinTypes.h"
#include "os/window/Window.h"

class QComboBox;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

enum class SyncPanel { Off, On };
// When FormCreate's process list is read and filled: at once, or just after
// the window's first paint, which then waits for neither (reading thousands
// of processes took a quarter of the start-up).
enum class CatalogueFill { AtCreate, AfterFirstPaint };

class TQarnOsLab3MainWindow : public QDialog {
  Q_OBJECT

 public:
  // Runs FormCreate.
  explicit TQarnOsLab3MainWindow(QWidget* parent = nullptr, CatalogueFill catalogueFill = CatalogueFill::AtCreate);
  ~TQarnOsLab3MainWindow() override;                           // runs FormDestroy

  // The window's handle in the OS layer, under kMainWindowClassName.
  os::HWND Handle() const { return mainWindow_.Get(); }
  // StaticText1's own window, which takes WM_SETTEXT from the worker.
  os::HWND DisplayHandle() const { return displayWindow_.Get(); }

  void ShowProcesses();
  void SetSyncPanel(SyncPanel panel);

  // Handlers.
  void FormCreate();
  void FormShow();
  void FormDestroy();
  void Button1Click();  // "Ok": wait for the chosen process
  void Button2Click();  // "Обновить": reread the processes
  void Button3Click();  // "Start"
  void Button4Click();  // "Stop"
  os::LRESULT PeerCommand(os::UINT message, os::WPARAM wParam, os::LPARAM lParam);

  // Copy coordination hooks of the life cycle: FormShow greets a known peer;
  // FormDestroy stops a running worker without telling the peer.
  void GreetPeer();
  void StopWorkerOnDestroy();
  // The layer's notice that the watched peer has gone: acts as on its farewell.
  void PeerGone(os::HWND peer);
  void ForsakenByPeer();
  // Clicks `button` for the peer's command: its handler runs at once, even
  // while a wait of the window thread runs.
  void ClickForPeer(QPushButton* button);

  // Controls, in declaration order.
  QWidget* Shape1 = nullptr;
  QComboBox* ComboBox1 = nullptr;
  QLabel* Label1 = nullptr;
  QLineEdit* Edit1 = nullptr;
  QLabel* Label2 = nullptr;
  QPushButton* Button1 = nullptr;
  QWidget* Shape2 = nullptr;
  QLabel* Label3 = nullptr;
  QLabel* Label4 = nullptr;
  QPushButton* Button2 = nullptr;
  QLabel* StaticText1 = nullptr;
  QPushButton* Button3 = nullptr;
  QPushButton* Button4 = nullptr;

  os::HANDLE CounterThread() const { return FCounterThread; }

 protected:
  void showEvent(QShowEvent* event) override;
  // A form, not a dialog: Escape does not close it, and Return clicks only a
  // focused button.
  void keyPressEvent(QKeyEvent* event) override;

 private:
  std::unique_ptr<TProcesList> FProcList;
  os::HANDLE FCounterThread = 0;
  // The worker's life as the window sees it. Stop's wait and the window's
  // end's wait keep serving the peer, so the peer's Start can arrive before
  // the old worker has seen the stop flag; starting then would clear the
  // flag under the old worker and leave two of them.
  //   Idle      no worker recorded: Start makes one, Stop does nothing
  //   Counting  FCounterThread runs: Start does nothing, Stop stops it
  //   Stopping  Stop waits for the worker it took: Start waits for the end
  //             of that wait, and the peer's departure too
  //   Ending    the window's end waits for it: Start does nothing
  // Every change is one call of BecomeWorker.
 public:
  enum class WorkerState { Idle, Counting, Stopping, Ending };
  WorkerState Worker() const { return workerState_; }

 private:
  // What Stop's wait leaves for afterwards. A Start held back runs from the
  // event loop once no wait runs, never inside the handler that released
  // it, so that a peer cannot nest Start inside Stop without end; the
  // peer's departure turns the panel off and drops a held Start.
  enum class AfterStopping { Nothing, Start, PanelOff };
  // A Start handed to the event loop that a later Stop or the window's end
  // withdraws.
  enum class QueuedStart { No, Yes };

  void BecomeWorker(WorkerState state);
  void RunAfterStopping();

  WorkerState workerState_ = WorkerState::Idle;
  AfterStopping afterStopping_ = AfterStopping::Nothing;
  QueuedStart queuedStart_ = QueuedStart::No;
  // A worker that Stop told to stop but could not wait for, because the
  // program began to close meanwhile; the window's end waits for it.
  os::HANDLE workerLeftRunning_ = 0;
  CatalogueFill catalogueFill_;
  bool shownOnce_ = false;
  bool clickingForPeer_ = false;
  os::ScopedLayerWindow mainWindow_;
  os::ScopedLayerWindow displayWindow_;
};

// The program's main window, reached by the worker; null while none exists.
extern TQarnOsLab3MainWindow* QarnOsLab3MainWindow;
// The other copy's main window, or 0 when none is known.
extern os::HWND PeerWindow;
// Sends a peer command (WM_COMMAND) to PeerWindow while one is known.
void TellPeer(os::WPARAM command, os::LPARAM value);

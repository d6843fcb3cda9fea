// The main window: a fixed-size dialog with the process panel above and the
// synchronization panel below.
#pragma once

#include <QDialog>
#include <memory>

#include "catalogue/ProcessList.h"
#include "os/base/WinTypes.h"
#include "os/window/Window.h"
#include "ui/pairing/Pairing.h"

class QComboBox;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;
namespace timeline {
class Timeline;
}

// When FormCreate's process list is read and filled: at once, or just after
// the window's first paint, which then waits for neither (reading thousands
// of processes took a quarter of the start-up).
enum class CatalogueFill { AtCreate, AfterFirstPaint };

class TQarnOsLab3MainWindow : public QDialog, public PairingWindow {
  Q_OBJECT

 public:
  // With a pairing of its own, or with the copy's, which admission has
  // already set up. Both run FormCreate.
  explicit TQarnOsLab3MainWindow(QWidget* parent = nullptr, CatalogueFill catalogueFill = CatalogueFill::AtCreate);
  explicit TQarnOsLab3MainWindow(Pairing& pairing, CatalogueFill catalogueFill = CatalogueFill::AtCreate,
                                 QWidget* parent = nullptr);
  ~TQarnOsLab3MainWindow() override;  // runs FormDestroy

  // The window's handle in the OS layer, under kMainWindowClassName.
  os::HWND Handle() const override { return mainWindow_.Get(); }
  // StaticText1's own window, which takes WM_SETTEXT from the worker.
  os::HWND DisplayHandle() const override { return displayWindow_.Get(); }

  void ShowProcesses();
  void SetSyncPanel(SyncPanel panel) override;

  // Handlers.
  void FormCreate();
  void FormShow();
  void FormDestroy();
  void Button1Click();  // "Ok": wait for the chosen process
  void Button2Click();  // "Обновить": reread the processes
  // Start, Stop and the peer's commands are the pairing's.
  void Button3Click() { pairing_.Start(); }  // "Start"
  void Button4Click() { pairing_.Stop(); }   // "Stop"
  os::LRESULT PeerCommand(os::UINT message, os::WPARAM wParam, os::LPARAM lParam) {
    return pairing_.PeerCommand(message, wParam, lParam);
  }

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

  Pairing& CopyPairing() { return pairing_; }
  os::HANDLE CounterThread() const { return pairing_.CounterThread(); }
  WorkerState Worker() const { return pairing_.Worker(); }
  // The Timeline window's owner: F2 opens and closes it.
  timeline::Timeline& OwnTimeline() { return *timeline_; }

 protected:
  void showEvent(QShowEvent* event) override;
  // A form, not a dialog: Escape does not close it, and Return clicks only a
  // focused button.
  void keyPressEvent(QKeyEvent* event) override;

 private:
  TQarnOsLab3MainWindow(Pairing* shared, std::unique_ptr<Pairing> own, CatalogueFill catalogueFill, QWidget* parent);

  // What the pairing asks of the window.
  void ShowCounterDisplay() override;
  void ClickStopForPeer() override { ClickForPeer(Button4); }
  void SayThreadNotMade() override;
  // The window's message dialogs are modal to it.
  void ShowMessage(const QString& text);

  std::unique_ptr<Pairing> ownPairing_;
  Pairing& pairing_;
  std::unique_ptr<TProcesList> FProcList;
  CatalogueFill catalogueFill_;
  bool shownOnce_ = false;
  bool clickingForPeer_ = false;
  // Made before the layer's windows, gone after them: the main window's
  // procedure hands it the other copy's events.
  std::unique_ptr<timeline::Timeline> timeline_;
  os::ScopedLayerWindow mainWindow_;
  os::ScopedLayerWindow displayWindow_;
};

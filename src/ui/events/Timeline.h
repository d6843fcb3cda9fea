// The Timeline of the main window: the events of both copies, kept whether
// or not the window shows them, the channel that brings the other copy's,
// and the Timeline window, made when first shown. Opened beside the dialog
// by --timeline, opened and closed by F2. While the window is closed
// nothing here runs on the window thread but the taking of the other
// copy's events as they come (a few a turn).
#pragma once

#include <QObject>
#include <memory>
#include <vector>

#include "os/base/WinTypes.h"
#include "ui/events/PeerChannel.h"
#include "ui/events/TimelineModel.h"

class QWidget;

namespace timeline {

class TimelineWindow;

class Timeline : public QObject {
  Q_OBJECT

 public:
  // `dialog`: the main window, beside which the Timeline opens.
  explicit Timeline(QWidget* dialog);
  ~Timeline() override;

  void Show();
  void Toggle();
  // WM_TIMELINE from the other copy.
  os::LRESULT TakePeerMessage(os::WPARAM wParam, os::LPARAM lParam) { return channel_.Take(wParam, lParam); }
  // The window once shown (null until then), for tests.
  TimelineWindow* Window() const { return window_.get(); }
  // Brings the model up to date with both copies' events.
  const Model& Refresh();

 private:
  // Beside the dialog, or where it shows whole (TimelinePlace).
  void Place();

  QWidget* dialog_;
  PeerChannel channel_;
  std::vector<Event> own_;
  std::uint64_t ownNext_ = 0;
  std::uint64_t peerVersion_ = ~std::uint64_t{0};
  Model model_;
  std::unique_ptr<TimelineWindow> window_;
};

}  // namespace timeline

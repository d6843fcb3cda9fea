/*
 * Merges this copy's own events with those its channel has received, rebuilds the model when they
 * have changed, and shows it in a window beside the dialog. The window is made at the first Show
 * and gets Refresh as its source of the model. Until Refresh is called, new events wait in the
 * copy's record and in the channel.
 */
#include "ui/events/Timeline.h"

#include <QScreen>
#include <QWidget>

#include <algorithm>

#include "os/base/TraceFile.h"  // MonotonicNanoseconds
#include "ui/events/EventRecord.h"
#include "ui/events/TimelinePlace.h"
#include "ui/events/TimelineWindow.h"

namespace timeline {

namespace {
constexpr int kBesideGap = 12;
}  // namespace

Timeline::Timeline(QWidget* dialog) : dialog_(dialog), channel_(OwnEvents(), {}) {}

Timeline::~Timeline() = default;

const Model& Timeline::Refresh() {
  const std::size_t before = own_.size();
  // CopySince appends what the record gained since ownNext_ and returns where the next call goes
  // on.
  ownNext_ = OwnEvents().CopySince(ownNext_, own_, EventRecord::kCapacity);
  // Kept no longer than the record keeps them.
  if (own_.size() > EventRecord::kCapacity) {
    own_.erase(own_.begin(), own_.begin() + static_cast<std::ptrdiff_t>(own_.size() - EventRecord::kCapacity));
  }
  const PeerEvents& peers = channel_.Received();
  if (own_.size() == before && peers.Version() == peerVersion_) return model_;
  peerVersion_ = peers.Version();
  // The worker's and the window thread's events may reach the record a
  // microsecond out of order.
  std::vector<Event> all(own_.begin(), own_.end());
  all.insert(all.end(), peers.All().begin(), peers.All().end());
  // Build pairs begins with ends in one pass and so needs time order; the stable sort leaves
  // events of equal time in their order.
  std::stable_sort(all.begin(), all.end(), [](const Event& a, const Event& b) { return a.ns < b.ns; });
  model_ = Model::Build(all);
  return model_;
}

void Timeline::Show() {
  const bool first = !window_;
  if (first) {
    // The callback uses this; window_ is the last member, so it is destroyed before the model it
    // draws.
    window_ = std::make_unique<TimelineWindow>([this]() -> const Model& { return Refresh(); },
                                               [] { return os::MonotonicNanoseconds(); });
    Place();
  }
  window_->show();
  // The window system's frame is known once the window shows.
  if (first) Place();
  window_->raise();
}

void Timeline::Place() {
  const QScreen* screen = dialog_->screen();
  const QRect frame = window_->frameGeometry();
  const QRect place = TimelinePlace(dialog_->frameGeometry(), frame.size(),
                                    screen != nullptr ? screen->availableGeometry() : QRect(), kBesideGap);
  // The place includes the frame, but resize does not: a 820x640 frame round an 800x600 window
  // takes off 20x40.
  window_->resize(place.size() - (frame.size() - window_->size()));
  window_->move(place.topLeft());
}

void Timeline::Toggle() {
  if (window_ && window_->isVisible()) window_->close();
  else Show();
}

}  // namespace timeline

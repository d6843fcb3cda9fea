// How the two copies learn each other's Timeline events: over the window
// connection the copies already share, as integer messages to the other
// copy's main window (the layer's SendMessageA carries no data of its own).
//
// Contract:
// - A thread of this channel sends each event of this copy's EventRecord
//   to the window the events name as the peer's, in order, within
//   microseconds of its recording; a new peer first gets everything the
//   record still keeps, so its window looks back to this copy's start. That
//   thread owns no window and blocks nothing else: a peer that is stopped
//   or hung stalls only it (the layer gives such a window up after 5 s).
// - Each event crosses as one message (wParam its time, lParam a 48-bit
//   value, an 8-bit detail and its kind), "Ok"'s as a few.
// - Who may send: before sending, the thread asks the peer's window who
//   owns it (the answer is that process's pid). The receiving window takes
//   events only from the process its own thread so found behind the peer
//   window; anything else is answered 0 and dropped. The layer serves only
//   this user's processes, and this copy sends only to its peer: a third
//   copy can neither inject events nor read them, another user cannot even
//   connect.
// - A refused event (the peer has not yet found out who this copy is) is
//   sent again a moment later.
// - Bounded: the peer's events are kept up to kPeerCapacity, the oldest
//   dropped first.
// Receiving runs on the window thread; everything else is thread-safe.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <thread>

#include "os/base/WinTypes.h"
#include "ui/events/EventRecord.h"
#include "ui/events/TimelineEvent.h"

namespace timeline {

// The message the Timeline's events cross in (WM_APP + 'T').
inline constexpr os::UINT WM_TIMELINE = 0x8000 + 0x54;

// What crosses: an event as one or more (wParam, lParam) pairs, and back.
struct WireMessage {
  os::WPARAM wParam;
  os::LPARAM lParam;
};
enum class WireKind : std::uint8_t { Who = 0xF0, OkLimit = 0xF1, OkName = 0xF2 };
std::vector<WireMessage> Encode(const Event& event);
os::LPARAM Pack(std::uint8_t kind, std::uint8_t extra, std::int64_t value);
// Collects a peer's messages into its events; Ok's parts come before it.
class Decoder {
 public:
  // True when the message completes an event, which is in `out`.
  bool Take(os::WPARAM wParam, os::LPARAM lParam, std::uint32_t pid, Event& out);

 private:
  std::int64_t limit_ = 0;
  std::array<char, 32> name_{};
};

// The events received from the other copies, oldest first.
class PeerEvents {
 public:
  static constexpr std::size_t kPeerCapacity = 16384;
  void Add(const Event& event);
  const std::deque<Event>& All() const { return events_; }
  // Grows by one at every event added.
  std::uint64_t Version() const { return version_; }

 private:
  std::deque<Event> events_;
  std::uint64_t version_ = 0;
};

class PeerChannel {
 public:
  // `received` runs on the window thread after each event taken.
  PeerChannel(EventRecord& record, std::function<void()> received);
  ~PeerChannel();
  PeerChannel(const PeerChannel&) = delete;
  PeerChannel& operator=(const PeerChannel&) = delete;

  // WM_TIMELINE sent to this copy's main window, on the window thread.
  os::LRESULT Take(os::WPARAM wParam, os::LPARAM lParam);
  const PeerEvents& Received() const { return received_; }

  struct Shared;

 private:
  EventRecord& record_;
  std::function<void()> onReceived_;
  std::shared_ptr<Shared> shared_;
  std::thread sender_;
  Decoder decoder_;
  PeerEvents received_;
};

}  // namespace timeline

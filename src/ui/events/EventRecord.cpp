/*
 * Keeps events in a fixed ring addressed by sequence numbers that only grow, so a reader holds
 * just a number and passes back what CopySince returned. One mutex guards the ring, the counters
 * and the peer window; changes to them notify the condition variable that WaitForMore sleeps on.
 */
#include "ui/events/EventRecord.h"

#include <algorithm>

#include "os/base/Immortal.h"

namespace timeline {

EventRecord::EventRecord() : ring_(kCapacity) {}

void EventRecord::Append(const Event& event) {
  {
    const std::lock_guard lock(mutex_);
    ring_[next_ % kCapacity] = event;
    ++next_;
  }
  more_.notify_all();
}

std::uint64_t EventRecord::CopySince(std::uint64_t from, std::vector<Event>& out, std::size_t most) const {
  const std::lock_guard lock(mutex_);
  // With next_ at 16390, numbers 0 to 5 are overwritten and the oldest is 6.
  const std::uint64_t oldest = next_ > kCapacity ? next_ - kCapacity : 0;
  std::uint64_t at = std::max(from, oldest);
  // A `from` at or past next_ copies nothing and comes back unchanged.
  for (std::size_t n = 0; at < next_ && n < most; ++at, ++n) out.push_back(ring_[at % kCapacity]);
  return at;
}

std::uint64_t EventRecord::Next() const {
  const std::lock_guard lock(mutex_);
  return next_;
}

std::uint64_t EventRecord::Oldest() const {
  const std::lock_guard lock(mutex_);
  return next_ > kCapacity ? next_ - kCapacity : 0;
}

void EventRecord::WaitForMore(std::uint64_t from, os::HWND peer, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Counted rather than flagged, so one Wake releases every current waiter and nobody has to reset
  // it.
  const std::uint64_t wakes = wakes_;
  more_.wait_for(lock, timeout, [&] { return next_ > from || peer_ != peer || wakes_ != wakes; });
}

void EventRecord::Wake() {
  {
    const std::lock_guard lock(mutex_);
    ++wakes_;
  }
  more_.notify_all();
}

void EventRecord::SetPeerWindow(os::HWND window) {
  {
    const std::lock_guard lock(mutex_);
    peer_ = window;
  }
  more_.notify_all();
}

void EventRecord::ForgetPeerWindow(os::HWND window) {
  {
    const std::lock_guard lock(mutex_);
    // Compared and cleared under one lock, so a peer set meanwhile is not erased.
    if (peer_ != window) return;
    peer_ = 0;
  }
  more_.notify_all();
}

os::HWND EventRecord::PeerWindow() const {
  const std::lock_guard lock(mutex_);
  return peer_;
}

EventRecord& OwnEvents() {
  // Never destroyed: a worker left running at the program's end may still
  // append while static objects go.
  static os::Immortal<EventRecord> record;
  return *record;
}

}  // namespace timeline

// The copy's own Timeline events, kept in memory whether or not anything
// shows them, so that a Timeline window opened later, and the other copy,
// can look back to this copy's start.
//
// Contract:
// - Bounded: the last kCapacity events (about 4 events a turn, so hours of
//   counting); older ones are dropped, and Oldest() says where the record
//   now begins. Nothing else grows.
// - Any thread appends (the worker and the window thread); an append takes
//   a lock for a copy of one event and wakes whoever waits for more. Readers
//   copy events out by sequence number.
// - Also kept here, from the same events: which copy this is, and the other
//   copy's window as the events name it (0: none), which is where this
//   copy's events are sent.
// The record is the process's one (OwnEvents()): the learners' events are
// emitted from everywhere, as the trace's are.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "os/base/WinTypes.h"
#include "ui/events/TimelineEvent.h"

namespace timeline {

class EventRecord {
 public:
  static constexpr std::size_t kCapacity = 16384;

  EventRecord();

  void Append(const Event& event);
  // Copies at most `most` events from sequence number `from` on (from the
  // oldest kept when `from` is older) into `out`; returns the sequence
  // number after the last one copied.
  std::uint64_t CopySince(std::uint64_t from, std::vector<Event>& out, std::size_t most) const;
  std::uint64_t Next() const;
  std::uint64_t Oldest() const;
  // Waits until an event after `from` is appended, the peer changes, Wake
  // is called, or `timeout` passes.
  void WaitForMore(std::uint64_t from, os::HWND peer, std::chrono::milliseconds timeout) const;
  void Wake();

  void SetPeerWindow(os::HWND window);
  // Forgets the peer only if it is still `window`.
  void ForgetPeerWindow(os::HWND window);
  os::HWND PeerWindow() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable more_;
  std::vector<Event> ring_;
  std::uint64_t next_ = 0;
  std::uint64_t wakes_ = 0;
  os::HWND peer_ = 0;
};

EventRecord& OwnEvents();

}  // namespace timeline

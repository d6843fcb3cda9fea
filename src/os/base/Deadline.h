// A point on the monotonic clock by which a wait gives up.
//
// Built from a Windows-style limit in milliseconds: INFINITE never expires,
// and every other 32-bit value, also those above INT_MAX, is exact; nothing
// here overflows. Waits take the time left from it after each interruption,
// so an EINTR never restarts a full limit.
#pragma once

#include <chrono>
#include <ctime>
#include <optional>

#include "os/base/WinTypes.h"

namespace os {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC on Linux

  static Deadline FromMilliseconds(DWORD milliseconds);
  static Deadline Never();
  static Deadline At(Clock::time_point at) { return Deadline(at); }

  // Whichever of the two comes first.
  Deadline Earlier(const Deadline& other) const {
    if (!at_) return other;
    if (!other.at_) return *this;
    return *at_ <= *other.at_ ? *this : other;
  }

  bool IsInfinite() const { return !at_.has_value(); }
  bool Expired() const;
  // Time left, never negative; nullopt when the deadline never comes.
  std::optional<std::chrono::nanoseconds> Remaining() const;
  // Time left as a timespec for ppoll; nullopt when infinite.
  std::optional<timespec> RemainingTimespec() const;
  // The absolute CLOCK_MONOTONIC time, for pthread_mutex_clocklock; only when finite.
  timespec AbsoluteMonotonic() const;

 private:
  explicit Deadline(std::optional<Clock::time_point> at) : at_(at) {}
  std::optional<Clock::time_point> at_;
};

}  // namespace os

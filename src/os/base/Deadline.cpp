/*
 * Turns a millisecond limit into an optional point on the steady clock, where an empty point means
 * the wait has no end. Expired and Remaining read the clock afresh at each call.
 */
#include "os/base/Deadline.h"

namespace os {
namespace {

// Expects a count of zero or more; 1'500'000'000 ns becomes 1 s and 500'000'000 ns.
timespec ToTimespec(std::chrono::nanoseconds ns) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns.count() / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(ns.count() % 1'000'000'000);
  return ts;
}

}  // namespace

Deadline Deadline::FromMilliseconds(DWORD milliseconds) {
  if (milliseconds == INFINITE) return Never();
  // 64-bit milliseconds: 0xFFFFFFFE ms is about 49.7 days, far from overflow.
  return Deadline(Clock::now() + std::chrono::milliseconds(static_cast<std::int64_t>(milliseconds)));
}

Deadline Deadline::Never() { return Deadline(std::nullopt); }

bool Deadline::Expired() const { return at_.has_value() && Clock::now() >= *at_; }

std::optional<std::chrono::nanoseconds> Deadline::Remaining() const {
  if (!at_) return std::nullopt;
  const auto left = *at_ - Clock::now();
  // A deadline already passed gives zero, since ppoll refuses a negative time.
  return left.count() > 0 ? std::chrono::duration_cast<std::chrono::nanoseconds>(left)
                          : std::chrono::nanoseconds(0);
}

std::optional<timespec> Deadline::RemainingTimespec() const {
  const auto left = Remaining();
  if (!left) return std::nullopt;
  return ToTimespec(*left);
}

timespec Deadline::AbsoluteMonotonic() const {
  // Without a deadline this yields the clock's largest time, not an empty result.
  const auto since = at_.value_or(Clock::time_point::max()).time_since_epoch();
  return ToTimespec(std::chrono::duration_cast<std::chrono::nanoseconds>(since));
}

}  // namespace os

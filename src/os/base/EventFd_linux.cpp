// Mechanism only (EventFd.h has the contract): eventfd(2), read(2) and write(2).
#include "os/base/EventFd.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace os {

EventFd::EventFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

EventFd::~EventFd() = default;

void EventFd::Signal() const {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(fd_.Get(), &one, sizeof one);
}

void EventFd::Drain() const {
  std::uint64_t count = 0;
  // On a counter of zero this fails at once with EAGAIN instead of blocking.
  [[maybe_unused]] const auto got = ::read(fd_.Get(), &count, sizeof count);
}

}  // namespace os

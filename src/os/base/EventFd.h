// An eventfd owned for its lifetime: the layer's way of telling a waiting
// thread that something happened (a thread ended, a request was answered,
// work was queued, a termination was asked for). Poll sees it readable from
// the first Signal until Drain, or for good when it is never drained.
#pragma once

#include "os/base/UniqueFd.h"

namespace os {

class EventFd {
 public:
  // Non-blocking and close-on-exec. When it cannot be made, Valid() is false
  // and errno tells why.
  EventFd();
  ~EventFd();
  EventFd(const EventFd&) = delete;
  EventFd& operator=(const EventFd&) = delete;

  bool Valid() const { return fd_.Valid(); }
  int Get() const { return fd_.Get(); }

  // Any thread. A counter already at its maximum stays readable, so a
  // failed write loses nothing.
  void Signal() const;
  // Resets the counter, so that later signals wake the reader again.
  void Drain() const;

 private:
  UniqueFd fd_;
};

}  // namespace os

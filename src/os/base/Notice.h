// Telling the user of a condition once, on standard error, however often
// the layer meets it (a refused deep send, a failing accept, a fallback of
// the private directory).
#pragma once

#include <string>

#include "os/base/ThreadLock.h"

namespace os {

class Notice {
 public:
  // Writes "qarn-lab4: <text>" and a line break to standard error, unless
  // this notice's last text was the same. Any thread.
  void Say(const std::string& text);

 private:
  ThreadLock lock_;
  bool said_ GUARDED_BY(lock_) = false;
  std::string last_ GUARDED_BY(lock_);
};

}  // namespace os

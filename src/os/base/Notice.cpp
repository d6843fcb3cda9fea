#include "os/base/Notice.h"

#include <cstdio>

namespace os {

void Notice::Say(const std::string& text) {
  const ThreadLockGuard hold(lock_);
  if (said_ && text == last_) return;
  said_ = true;
  last_ = text;
  std::fprintf(stderr, "qarn-lab4: %s\n", text.c_str());
}

}  // namespace os

// The one-thread check of ThreadChecker.h.
#include "os/base/ThreadChecker.h"

#include <cstdio>
#include <cstdlib>

namespace os {

void ThreadChecker::CheckCalledOnOwnThread(const char* what) const {
  if constexpr (!kThreadChecksOn) {
    return;
  } else {
    if (CalledOnOwnThread()) return;
    // stderr is never fully buffered, so this line is out before abort, which need not flush;
    // `what` must not be null.
    std::fprintf(stderr, "%s called on a thread that does not own it\n", what);
    std::abort();
  }
}

}  // namespace os

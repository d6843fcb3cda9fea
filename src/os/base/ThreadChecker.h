// A check that an object is used on one thread only: the window thread's
// classes keep one and check it at each entry point, so that a call from the
// worker or the layer's service thread, which would race their unguarded
// state, stops the program at the call instead of corrupting it later.
//
// Contract: a ThreadChecker belongs to the thread that constructed it.
// CheckCalledOnOwnThread(what) returns when called on that thread; on any
// other it writes "<what> called on a thread that does not own it" to stderr
// and aborts. The check runs in builds with thread checks on (debug builds,
// and every build that builds the tests: LAB4_CHECK_THREADS); elsewhere it
// costs nothing and never aborts.
#pragma once

#include <thread>

namespace os {

class ThreadChecker {
 public:
  ThreadChecker() = default;

  void CheckCalledOnOwnThread(const char* what) const;
  bool CalledOnOwnThread() const { return std::this_thread::get_id() == owner_; }

 private:
  std::thread::id owner_ = std::this_thread::get_id();
};

inline constexpr bool kThreadChecksOn =
#if defined(LAB4_CHECK_THREADS) || !defined(NDEBUG)
    true;
#else
    false;
#endif

}  // namespace os

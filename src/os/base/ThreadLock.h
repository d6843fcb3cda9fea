// A lock among the threads of this process: std::mutex, known to clang's
// thread-safety analysis (ThreadAnnotations.h), so that a member declared
// GUARDED_BY(lock_) is touched only while the lock is held. Not the named
// mutex of Mutex.h, which is a Windows object shared between processes.
//
// Contract: ThreadLock is std::mutex (not recursive; unlocking it on a
// thread that does not hold it is undefined). ThreadLockGuard holds the lock
// from its construction to the end of its scope, as std::lock_guard does.
#pragma once

#include <mutex>

#include "os/base/ThreadAnnotations.h"

namespace os {

class CAPABILITY("mutex") ThreadLock {
 public:
  ThreadLock() = default;
  ThreadLock(const ThreadLock&) = delete;
  ThreadLock& operator=(const ThreadLock&) = delete;

  void Lock() ACQUIRE() { mutex_.lock(); }
  void Unlock() RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

class SCOPED_CAPABILITY ThreadLockGuard {
 public:
  explicit ThreadLockGuard(ThreadLock& lock) ACQUIRE(lock) : lock_(lock) { lock_.Lock(); }
  ~ThreadLockGuard() RELEASE() { lock_.Unlock(); }
  ThreadLockGuard(const ThreadLockGuard&) = delete;
  ThreadLockGuard& operator=(const ThreadLockGuard&) = delete;

 private:
  ThreadLock& lock_;
};

}  // namespace os

// The queue other threads of this process post work to for one thread: sent
// messages from other threads, message-box requests, windows to drop.
//
// Contract: Post may be called from any thread and fails once the queue is
// closed; the wake descriptor is readable while work waits. RunBatch and
// Close belong to the owning thread: RunBatch runs at most a batch of the
// work in the order it was posted (and leaves the descriptor readable for
// the rest), Close refuses further posts and abandons what is left, so
// that every waiting sender learns that its work will never run.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>

#include "os/base/EventFd.h"
#include "os/base/ThreadLock.h"

namespace os::winimpl {

class QueuedWork {
 public:
  virtual ~QueuedWork() = default;
  virtual void Run() = 0;      // on the owning thread
  virtual void Abandon() = 0;  // the owning thread ended first
};

class ThreadWorkQueue {
 public:
  ThreadWorkQueue() = default;
  ThreadWorkQueue(const ThreadWorkQueue&) = delete;
  ThreadWorkQueue& operator=(const ThreadWorkQueue&) = delete;

  // False when the wake descriptor could not be made (errno says why).
  bool Valid() const { return wake_.Valid(); }
  int WakeDescriptor() const { return wake_.Get(); }

  // Any thread. False when the owning thread has ended.
  bool Post(std::shared_ptr<QueuedWork> work);
  void RunBatch(std::size_t batch);
  void Close();

 private:
  const EventFd wake_;  // readable while work is queued
  ThreadLock lock_;
  std::deque<std::shared_ptr<QueuedWork>> queue_ GUARDED_BY(lock_);
  bool closed_ GUARDED_BY(lock_) = false;
};

}  // namespace os::winimpl

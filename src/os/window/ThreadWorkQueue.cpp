#include "os/window/ThreadWorkQueue.h"

namespace os::winimpl {

bool ThreadWorkQueue::Post(std::shared_ptr<QueuedWork> work) {
  {
    const ThreadLockGuard hold(lock_);
    if (closed_) return false;
    queue_.push_back(std::move(work));
  }
  wake_.Signal();
  return true;
}

void ThreadWorkQueue::RunBatch(std::size_t batch) {
  // Reset the counter before taking work, so work posted meanwhile wakes us again.
  wake_.Drain();
  for (std::size_t done = 0; done < batch; ++done) {
    std::shared_ptr<QueuedWork> work;
    {
      const ThreadLockGuard hold(lock_);
      if (queue_.empty()) return;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    work->Run();
  }
  // More than a batch: stay readable for the rest.
  const ThreadLockGuard hold(lock_);
  if (!queue_.empty()) wake_.Signal();
}

void ThreadWorkQueue::Close() {
  std::deque<std::shared_ptr<QueuedWork>> abandoned;
  {
    const ThreadLockGuard hold(lock_);
    closed_ = true;
    abandoned.swap(queue_);
  }
  for (const auto& work : abandoned) work->Abandon();
}

}  // namespace os::winimpl

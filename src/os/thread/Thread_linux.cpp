// Mechanism only (Thread.h has the contract): threads over pthreads, an eventfd and a timerfd.
//
// A thread made here owns a terminable ThreadContext; its end is published
// on an eventfd that is written once and never read, which is how every
// later wait sees it signalled.
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "os/base/EventFd.h"
#include "os/base/Handles.h"
#include "os/base/LastError.h"
#include "os/base/ThreadContext.h"
#include "os/base/UniqueFd.h"
#include "os/thread/Thread.h"

namespace os {
namespace {

std::atomic<ThreadCreation> gCreation{ThreadCreation::Works};
// Raised before a thread is created, lowered as it ends or fails to start.
std::atomic<std::size_t> gRunning{0};

// Shared by the thread and its handle, so either may go first.
struct ThreadState {
  std::shared_ptr<ThreadContext> context;
  LPTHREAD_START_ROUTINE start = nullptr;
  void* parameter = nullptr;
  const EventFd endedFd;  // signalled once, never drained
  std::atomic<DWORD> exitCode{STILL_ACTIVE};
  std::atomic<DWORD> terminationCode{0};
  std::atomic<bool> ended{false};
};

class ThreadObject final : public KernelObject {
 public:
  explicit ThreadObject(std::shared_ptr<ThreadState> state) : state_(std::move(state)) {}

  DWORD Wait(const Deadline& deadline, ServeSent serve) override {
    pollfd fd{state_->endedFd.Get(), POLLIN, 0};
    switch (BlockOnFds({&fd, 1}, deadline, serve)) {
      case BlockOutcome::Ready: return WAIT_OBJECT_0;
      case BlockOutcome::TimedOut: return WAIT_TIMEOUT;
      case BlockOutcome::Cancelled:
      case BlockOutcome::Failed: return WAIT_FAILED;
    }
    return WAIT_FAILED;
  }

  ThreadState& State() { return *state_; }

 private:
  std::shared_ptr<ThreadState> state_;
};

// Runs on every way out of the thread: its return and a termination's unwind.
class EndOfThread {
 public:
  explicit EndOfThread(ThreadState& state) : state_(state) {}
  ~EndOfThread() {
    if (state_.exitCode.load() == STILL_ACTIVE) state_.exitCode.store(state_.terminationCode.load());
    state_.ended.store(true);
    // Before the signal, so that a waiter woken by it counts this thread out.
    gRunning.fetch_sub(1);
    state_.endedFd.Signal();
  }
  EndOfThread(const EndOfThread&) = delete;
  EndOfThread& operator=(const EndOfThread&) = delete;

 private:
  ThreadState& state_;
};

void* ThreadMain(void* raw) {
  // Take over the reference CreateThread passed in.
  const std::unique_ptr<std::shared_ptr<ThreadState>> handoff(
      static_cast<std::shared_ptr<ThreadState>*>(raw));
  const std::shared_ptr<ThreadState> state = *handoff;
  ThreadContext::AdoptForCurrentThread(state->context);
  EndOfThread end(*state);
  const DWORD code = state->start(state->parameter);
  state->exitCode.store(code);
  return nullptr;
}

// The calling thread's absolute monotonic timer for SleepUntil, made on
// first use and closed when the thread ends. An absolute timerfd has no
// timer slack, unlike a relative ppoll, and a blocked sleeper still watches
// its cancel descriptor beside it.
class SleepTimer {
 public:
  SleepTimer() : fd_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)) {}
  SleepTimer(const SleepTimer&) = delete;
  SleepTimer& operator=(const SleepTimer&) = delete;

  // False when there is no timer or it cannot be set.
  bool Sleep(std::chrono::steady_clock::time_point deadline) {
    if (!fd_.Valid()) return false;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
    itimerspec at{};
    at.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    at.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    if (at.it_value.tv_sec == 0 && at.it_value.tv_nsec == 0) at.it_value.tv_nsec = 1;  // 0 would disarm it
    if (::timerfd_settime(fd_.Get(), TFD_TIMER_ABSTIME, &at, nullptr) != 0) return false;
    for (;;) {
      pollfd p{fd_.Get(), POLLIN, 0};
      if (BlockOnFds({&p, 1}, Deadline::Never(), ServeSent::No) == BlockOutcome::Ready) break;
      if (std::chrono::steady_clock::now() >= deadline) break;
    }
    std::uint64_t expirations = 0;
    [[maybe_unused]] const ssize_t n = ::read(fd_.Get(), &expirations, sizeof expirations);
    return true;
  }

 private:
  const UniqueFd fd_;
};

}  // namespace

HANDLE CreateThread(const void* security, std::size_t stackSize, LPTHREAD_START_ROUTINE start,
                    void* parameter, DWORD creationFlags, DWORD* threadId) {
  if (security != nullptr || creationFlags != 0 || start == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (gCreation.load() == ThreadCreation::Fails) {
    SetLastErrorFromCall(ERROR_NOT_ENOUGH_MEMORY, "pthread_create", EAGAIN);
    return 0;
  }
  auto state = std::make_shared<ThreadState>();
  if (!state->endedFd.Valid()) {
    SetLastErrorFromErrno("eventfd", errno);
    return 0;
  }
  state->context = std::make_shared<ThreadContext>(Terminable::Yes);
  state->start = start;
  state->parameter = parameter;
  const HANDLE handle = InsertHandle(std::make_shared<ThreadObject>(state));
  if (handle == 0) return 0;

  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stackSize != 0) ::pthread_attr_setstacksize(&attr, stackSize);
  // The new thread takes this reference over once it runs.
  auto handoff = std::make_unique<std::shared_ptr<ThreadState>>(state);
  pthread_t id;
  gRunning.fetch_add(1);
  const int rc = ::pthread_create(&id, &attr, ThreadMain, handoff.get());
  ::pthread_attr_destroy(&attr);
  if (rc == 0) static_cast<void>(handoff.release());
  if (rc != 0) {
    gRunning.fetch_sub(1);
    CloseHandle(handle);
    SetLastErrorFromErrno("pthread_create", rc);
    return 0;
  }
  if (threadId != nullptr) *threadId = static_cast<DWORD>(state->context->Id());
  return handle;
}

BOOL TerminateThread(HANDLE thread, DWORD exitCode) {
  const auto object = LookupHandleAs<ThreadObject>(thread);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return kFalse;
  }
  ThreadState& state = object->State();
  if (state.ended.load()) return kTrue;  // an ended thread is unaffected
  state.terminationCode.store(exitCode);
  state.context->RequestTermination();
  return kTrue;
}

std::size_t RunningThreadCount() { return gRunning.load(); }

BOOL GetExitCodeThread(HANDLE thread, DWORD* exitCode) {
  const auto object = LookupHandleAs<ThreadObject>(thread);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return kFalse;
  }
  if (exitCode == nullptr) {
    SetLastError(ERROR_NOACCESS);  // no memory to write the code to
    return kFalse;
  }
  *exitCode = object->State().ended.load() ? object->State().exitCode.load() : STILL_ACTIVE;
  return kTrue;
}

void Sleep(DWORD milliseconds) {
  const Deadline deadline = Deadline::FromMilliseconds(milliseconds);
  while (BlockOnFds({}, deadline, ServeSent::No) == BlockOutcome::Failed) {
    if (deadline.Expired()) return;
  }
}

void SleepUntil(std::chrono::steady_clock::time_point deadline) {
  ThreadContext::Current().ExitIfTerminated();
  if (std::chrono::steady_clock::now() >= deadline) return;
  thread_local SleepTimer timer;
  if (timer.Sleep(deadline)) return;
  // Without a timer: relative sleeps, each to the next whole millisecond.
  for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    Sleep(static_cast<DWORD>(left.count()));
  }
}

namespace {

// A thread of ThreadRoom's: lives until the caller lets go of `gate`.
void* WaitAtGate(void* gate) {
  auto* mutex = static_cast<pthread_mutex_t*>(gate);
  ::pthread_mutex_lock(mutex);
  ::pthread_mutex_unlock(mutex);
  return nullptr;
}

}  // namespace

std::size_t ThreadRoom(std::size_t wanted, int* firstError) {
  *firstError = 0;
  pthread_mutex_t gate = PTHREAD_MUTEX_INITIALIZER;
  ::pthread_mutex_lock(&gate);
  std::vector<pthread_t> made;
  made.reserve(wanted);
  while (made.size() < wanted) {
    pthread_t id;
    const int rc = ::pthread_create(&id, nullptr, WaitAtGate, &gate);
    if (rc != 0) {
      *firstError = rc;
      break;
    }
    made.push_back(id);
  }
  ::pthread_mutex_unlock(&gate);
  for (const pthread_t id : made) ::pthread_join(id, nullptr);
  return made.size();
}

void SetThreadCreationForTesting(ThreadCreation mode) { gCreation.store(mode); }

}  // namespace os

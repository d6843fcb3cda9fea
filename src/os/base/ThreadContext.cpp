#include "os/base/ThreadContext.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

#include "os/base/LastError.h"

namespace os {
namespace {

std::atomic<std::uint64_t> gNextContextId{1};
thread_local std::shared_ptr<ThreadContext> tContext;

}  // namespace

ThreadContext::ThreadContext(Terminable terminable)
    : id_(gNextContextId.fetch_add(1)), terminable_(terminable) {}

ThreadContext::~ThreadContext() = default;

ThreadContext& ThreadContext::Current() { return *CurrentShared(); }

std::shared_ptr<ThreadContext> ThreadContext::CurrentShared() {
  if (!tContext) tContext = std::make_shared<ThreadContext>(Terminable::No);
  return tContext;
}

void ThreadContext::AdoptForCurrentThread(std::shared_ptr<ThreadContext> context) {
  tContext = std::move(context);
}

void ThreadContext::RequestTermination() {
  // A context that cannot act on it must not be woken: its waits would spin.
  if (terminable_ == Terminable::No) return;
  terminationRequested_.store(true);
  // After the flag: a sleeper that read the word before this change and
  // the flag before the store above sleeps on a word that no longer holds
  // what it read, so the kernel does not let it sleep, or this wakes it.
  std::atomic_ref<std::uint32_t>(wakeWord_).fetch_add(1);
  ::syscall(SYS_futex, &wakeWord_, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
  cancel_.Signal();
}

bool ThreadContext::TerminationPending() const {
  return terminable_ == Terminable::Yes && terminationRequested_.load();
}

void ThreadContext::ExitIfTerminated() const {
  if (TerminationPending()) ::pthread_exit(nullptr);
}

void ThreadContext::SetSentMessageService(int fd, std::function<void()> serve) {
  sentFd_ = fd;
  serve_ = std::move(serve);
}

void ThreadContext::ServeSentMessages() {
  if (serve_) serve_();
}

namespace {

PollOutcome PlainPoll(std::span<pollfd> fds, const Deadline& deadline) {
  const auto remaining = deadline.RemainingTimespec();
  for (auto& p : fds) p.revents = 0;
  if (::ppoll(fds.data(), fds.size(), remaining ? &*remaining : nullptr, nullptr) >= 0) return PollOutcome::Polled;
  // An interrupted poll is an early wake-up: the caller looks at its
  // deadline and polls again with the time left.
  if (errno == EINTR) return PollOutcome::Polled;
  SetLastErrorFromErrno("ppoll", errno);
  return PollOutcome::Failed;
}

// The caller's descriptors as they are now, without blocking.
bool AnyReadyNow(std::span<pollfd> fds) {
  return !fds.empty() && PlainPoll(fds, Deadline::FromMilliseconds(0)) == PollOutcome::Polled &&
         std::any_of(fds.begin(), fds.end(), [](const pollfd& p) { return p.revents != 0; });
}

}  // namespace

PollOutcome ThreadContext::Poll(std::span<pollfd> fds, const Deadline& deadline, ServeSent serve) {
  if (serve != ServeSent::No && eventLoopPoll_) {
    for (auto& p : fds) p.revents = 0;
    return eventLoopPoll_(fds, sentFd_, deadline, serve);
  }
  return PlainPoll(fds, deadline);
}

BlockOutcome BlockOnFds(std::span<pollfd> fds, const Deadline& deadline, ServeSent serve) {
  ThreadContext& self = ThreadContext::Current();
  // Copy the caller's descriptors and add ours behind them: cancel, then the
  // sent-message descriptor when asked to serve.
  std::vector<pollfd> all(fds.begin(), fds.end());
  const std::size_t cancelIndex = all.size();
  all.push_back({self.CancelFd(), POLLIN, 0});
  const bool serving = serve != ServeSent::No && self.SentMessageFd() >= 0;
  const std::size_t sentIndex = all.size();
  if (serving) all.push_back({self.SentMessageFd(), POLLIN, 0});

  bool served = false;
  for (;;) {
    self.ExitIfTerminated();
    switch (self.Poll(all, deadline, serving ? serve : ServeSent::No)) {
      case PollOutcome::Polled: break;
      case PollOutcome::Cancelled: SetLastError(ERROR_CANCELLED); return BlockOutcome::Cancelled;
      case PollOutcome::Failed: return BlockOutcome::Failed;
    }
    bool callerReady = false;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      fds[i].revents = all[i].revents;
      callerReady = callerReady || all[i].revents != 0;
    }
    if (all[cancelIndex].revents != 0) self.ExitIfTerminated();
    if (callerReady) return BlockOutcome::Ready;
    if (serving && all[sentIndex].revents != 0) {
      self.ServeSentMessages();
      served = true;
      if (serve == ServeSent::OnceThenReturn) return BlockOutcome::Ready;
    }
    if (deadline.Expired()) {
      // What was served may have taken the time past the deadline while the
      // object was already signalled: a last look, so that it is not
      // reported as a time-out.
      if (served && AnyReadyNow(fds)) return BlockOutcome::Ready;
      return BlockOutcome::TimedOut;
    }
  }
}

BlockOutcome BlockOnSharedWord(std::uint32_t* word, std::uint32_t expected, const timespec& until) {
  ThreadContext& self = ThreadContext::Current();
  // The wake-up word before the flag (see RequestTermination).
  const std::uint32_t wake = std::atomic_ref<std::uint32_t>(*self.WakeWord()).load();
  self.ExitIfTerminated();
  futex_waitv both[2] = {};
  both[0].val = expected;
  both[0].uaddr = reinterpret_cast<std::uintptr_t>(word);
  both[0].flags = FUTEX_32;  // shared: the word is in a file mapped by several processes
  both[1].val = wake;
  both[1].uaddr = reinterpret_cast<std::uintptr_t>(self.WakeWord());
  both[1].flags = FUTEX_32 | FUTEX_PRIVATE_FLAG;
  const long rc = ::syscall(SYS_futex_waitv, both, 2, 0, &until, CLOCK_MONOTONIC);
  const int error = errno;
  self.ExitIfTerminated();
  if (rc >= 0) return BlockOutcome::Ready;
  // EAGAIN: a word had changed already. EINTR: a signal; the caller looks again.
  if (error == EAGAIN || error == EINTR) return BlockOutcome::Ready;
  if (error == ETIMEDOUT) return BlockOutcome::TimedOut;
  SetLastErrorFromErrno("futex_waitv", error);
  return BlockOutcome::Failed;
}

}  // namespace os

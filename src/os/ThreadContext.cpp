/*
 * Keeps one context per thread and builds the layer's blocking wait on it. BlockOnFds polls the
 * caller's descriptors together with the context's cancel descriptor and, on request, its
 * sent-message descriptor. A termination request only sets a flag and signals; the target thread
 * ends itself from within its wait.
 */
#include "os/ThreadContext.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "os/LastError.h"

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
  // A thread that adopted no context gets one that ignores termination requests.
  if (!tContext) tContext = std::make_shared<ThreadContext>(Terminable::No);
  return tContext;
}

void ThreadContext::AdoptForCurrentThread(std::shared_ptr<ThreadContext> context) {
  tContext = std::move(context);
}

void ThreadContext::RequestTermination() {
  // A context that cannot act on it must not be woken: its waits would spin.
  if (terminable_ == Terminable::No) return;
  // The flag goes first: a thread woken by the signal must already find it set, or it would poll
  // again.
  terminationRequested_.store(true);
  cancel_.Signal();
}

bool ThreadContext::TerminationPending() const {
  return terminable_ == Terminable::Yes && terminationRequested_.load();
}

void ThreadContext::ExitIfTerminated() const {
  // Ends the calling thread, so this must run on the context's own thread.
  if (TerminationPending()) ::pthread_exit(nullptr);
}

void ThreadContext::SetSentMessageService(int fd, std::function<void()> serve) {
  sentFd_ = fd;
  serve_ = std::move(serve);
}

void ThreadContext::ServeSentMessages() {
  // Empty before a service is installed and again once its shutdown clears it.
  if (serve_) serve_();
}

BlockOutcome BlockOnFds(std::span<pollfd> fds, const Deadline& deadline, ServeSent serve) {
  ThreadContext& self = ThreadContext::Current();
  // Copy the caller's descriptors and add ours behind them: cancel, then the
  // sent-message descriptor when asked to serve.
  std::vector<pollfd> all(fds.begin(), fds.end());
  const std::size_t cancelIndex = all.size();
  all.push_back({self.CancelFd(), POLLIN, 0});
  const bool serving = serve == ServeSent::Yes && self.SentMessageFd() >= 0;
  const std::size_t sentIndex = all.size();
  if (serving) all.push_back({self.SentMessageFd(), POLLIN, 0});

  for (;;) {
    self.ExitIfTerminated();
    // Worked out anew each turn, so interruptions and served messages do not lengthen the wait.
    const auto remaining = deadline.RemainingTimespec();
    for (auto& p : all) p.revents = 0;
    const int rc = ::ppoll(all.data(), all.size(), remaining ? &*remaining : nullptr, nullptr);
    if (rc < 0) {
      if (errno == EINTR) continue;
      SetLastErrorFromErrno("ppoll", errno);
      return BlockOutcome::Failed;
    }
    if (rc == 0) {
      if (deadline.Expired()) return BlockOutcome::TimedOut;
      continue;  // woke early by rounding; wait for the rest
    }
    bool callerReady = false;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // The copies kept the caller's order at the front, so the indexes match.
      fds[i].revents = all[i].revents;
      callerReady = callerReady || all[i].revents != 0;
    }
    if (all[cancelIndex].revents != 0) self.ExitIfTerminated();
    // The caller's events win over sent messages: when both are readable this returns Ready and
    // leaves the message unserved.
    if (callerReady) return BlockOutcome::Ready;
    if (serving && all[sentIndex].revents != 0) self.ServeSentMessages();
    // Checked after serving too, since a steady stream of messages would keep ppoll from ever
    // reporting a timeout.
    if (deadline.Expired()) return BlockOutcome::TimedOut;
  }
}

}  // namespace os

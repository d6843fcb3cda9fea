// What the layer knows of each thread that calls it, and the two blocking
// primitives every wait of the layer goes through.
//
// What may live here: per-thread state (identity, termination, the sent-
// message service a window module installs), BlockOnFds and
// BlockOnSharedWord. Nothing here knows of windows, processes or mutexes.
//
// Termination: TerminateThread marks the target's context and wakes it
// through its cancel descriptor and its wake-up word. A terminable thread
// (one made by CreateThread) that is blocked in BlockOnFds or
// BlockOnSharedWord, or enters one later, leaves through pthread_exit: its
// stack unwinds (destructors run, a `catch (...)` on the way must rethrow)
// and the thread ends. No signal and no pthread_cancel is involved, so a
// thread is never stopped anywhere but in a blocking call of this layer.
#pragma once

#include <poll.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <span>

#include "os/base/Deadline.h"
#include "os/base/EventFd.h"
#include "os/base/Handles.h"
#include "os/base/Wait.h"

namespace os {

enum class Terminable { No, Yes };

class ThreadContext {
 public:
  explicit ThreadContext(Terminable terminable);
  ~ThreadContext();
  ThreadContext(const ThreadContext&) = delete;
  ThreadContext& operator=(const ThreadContext&) = delete;

  // The calling thread's context, made on first use for threads the layer
  // did not start (those are not terminable).
  static ThreadContext& Current();
  static std::shared_ptr<ThreadContext> CurrentShared();
  // Installs a context made beforehand for a thread the layer starts.
  static void AdoptForCurrentThread(std::shared_ptr<ThreadContext> context);

  // Unique within the process for its whole life; never reused, unlike a tid.
  std::uint64_t Id() const { return id_; }

  // Any thread may ask; only a terminable context acts on it.
  void RequestTermination();
  bool TerminationPending() const;
  int CancelFd() const { return cancel_.Get(); }
  // A futex word that every termination request changes and wakes; a sleep
  // on a futex reads it first and sleeps on it beside its own word, so that
  // a request after the read ends the sleep (see BlockOnSharedWord).
  std::uint32_t* WakeWord() { return &wakeWord_; }
  // Leaves the thread when a termination is pending; otherwise returns.
  void ExitIfTerminated() const;

  // The window module installs, for a thread that owns windows or sends
  // messages, a descriptor that is readable while sent messages wait for it
  // and the routine that handles them. Waits with ServeSent::Yes use them.
  void SetSentMessageService(int fd, std::function<void()> serve);
  int SentMessageFd() const { return sentFd_; }
  void ServeSentMessages();

  // A thread with an event loop of its own (the window thread) installs the
  // poll that runs that loop while the thread waits and serves (see
  // SetEventLoopPoll in Wait.h). Waits that do not serve never use it.
  void SetEventLoopPoll(EventLoopPoll poll) { eventLoopPoll_ = std::move(poll); }
  // Blocks in the installed poll when `serve` asks for serving and there is
  // one, else in ppoll.
  PollOutcome Poll(std::span<pollfd> fds, const Deadline& deadline, ServeSent serve);

 private:
  const std::uint64_t id_;
  const Terminable terminable_;
  std::atomic<bool> terminationRequested_{false};
  // Without it (Valid() false) the thread still works; it just cannot be
  // woken early by TerminateThread and ends at its next blocking call.
  const EventFd cancel_;
  alignas(std::atomic_ref<std::uint32_t>::required_alignment) std::uint32_t wakeWord_ = 0;
  int sentFd_ = -1;
  std::function<void()> serve_;
  EventLoopPoll eventLoopPoll_;
};

// Cancelled: the thread's event loop gave the wait up (the program is
// closing); the last error is ERROR_CANCELLED.
enum class BlockOutcome { Ready, TimedOut, Cancelled, Failed };

// Blocks the calling thread until one of `fds` reports an event (its
// revents are filled in), the deadline passes, or the call fails (last error
// set, naming ppoll). EINTR resumes with the time left. With ServeSent::Yes
// it also handles sent messages for this thread while it waits, which may
// nest further waits; with ServeSent::OnceThenReturn it returns Ready (the
// caller's revents all 0) after it has handled some. When the deadline has
// passed while messages were handled, `fds` are looked at once more before
// the wait reports a time-out. On a thread with an event-loop poll, a wait
// that serves runs that loop. A terminated thread never returns from here.
BlockOutcome BlockOnFds(std::span<pollfd> fds, const Deadline& deadline, ServeSent serve);

// Sleeps on the futex word `word`, in memory mapped shared between
// processes, while it holds `expected`: returns Ready when it was woken
// (FUTEX_WAKE on it) or the word held something else already, TimedOut at
// `until` (an absolute CLOCK_MONOTONIC time), Failed with the last error set
// (naming futex_waitv; Linux 5.16 and later have it). It may also return
// Ready for no reason the caller can see: the caller looks at its word
// again. A terminated thread never returns from here, also when the
// termination comes while it sleeps. Serves no sent messages.
BlockOutcome BlockOnSharedWord(std::uint32_t* word, std::uint32_t expected, const timespec& until);

}  // namespace os

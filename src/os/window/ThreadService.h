// The sent-message service of one thread: it serves the queue other threads
// of this process post to (ThreadWorkQueue.h), the listening sockets of its
// top-level windows and the connections accepted on them, and its peer
// watches, and it keeps the bookkeeping of the thread's own sends
// (ThreadSends.h).
//
// Contract: everything a thread must handle is behind one epoll descriptor
// (level-triggered), readable while something waits; Serve handles a bounded
// batch of it without blocking and returns, so that a flood of requests or
// connections never keeps the thread from its event loop (the descriptor
// stays readable while more waits). Serve may be re-entered by the
// procedures it calls (nested sends). Post and Descriptor may be used from
// any thread, everything else only from the owning thread. A service is made
// on first use and installed on the thread's ThreadContext, so that every
// wait of the layer with ServeSent::Yes serves it; when its thread ends, its
// windows are destroyed, queued work is abandoned (the senders get 0) and its
// descriptors closed. Only peers with this process's effective uid are
// served (SO_PEERCRED), and never one whose pid reads 0 there: it runs in a
// PID namespace this one cannot see, as on another machine.
//
// Listening: a window holds at most kMaxAcceptedPerWindow accepted
// connections at once, and the process keeps a reserve of descriptors for
// its own work (the turn mutex, a wait for a process, a box): a new
// connection whose descriptor number lies in the reserve (the top
// kDescriptorReserve numbers below the soft RLIMIT_NOFILE, at most a
// quarter of them: see ResourceLimits.h) counts as one too many as well. One too many takes the
// place, and the number, of the window's connection idle longest (nothing
// waiting on it or being handled; a request or accept counts as use), so
// that accepted connections never hold numbers in the reserve and strangers
// holding connections can never keep out a copy's probe or first send.
// Connections from the process of the window this window watches
// (WatchPeerWindow, WatchMessageSender) are never let go for it, and such a
// newcomer is let in even when nobody can make room. Otherwise, when no connection is idle, the
// newcomer is closed, and stderr says so once per run of refusals. When
// accept itself fails for want of descriptors (EMFILE, ENFILE), the service
// frees a spare descriptor kept for it, accepts, applies the rule above and
// takes the spare again. When that cannot help (or on ENOBUFS, ENOMEM), the
// service stops listening for kListenPauseMs, says so on stderr the first
// time, and then tries again: it never spins on a listener that stays
// readable.
//
// Peer watches: a window may watch one window of another process (or, while
// it handles a message from another process, that message's sender). When
// the watched process ends or the watched connection closes, whichever comes
// first, the window's procedure gets WM_PEERGONE once, from Serve; the
// watched window's socket entry is removed once its process has ended.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <variant>

#include "os/base/ResourceLimits.h"
#include "os/base/ThreadChecker.h"
#include "os/base/ThreadContext.h"
#include "os/base/WinTypes.h"
#include "os/window/ThreadSends.h"
#include "os/window/ThreadWorkQueue.h"

namespace os::winimpl {

inline constexpr std::size_t kServeBatch = 16;
inline constexpr int kMaxAcceptedPerWindow = 128;
inline constexpr int kListenPauseMs = 250;

class ThreadService {
 public:
  // The calling thread's service, made on first use; null (last error set)
  // when its descriptors cannot be made.
  static ThreadService* Current();
  static std::shared_ptr<ThreadService> CurrentShared();
  // The calling thread's service only when it already has one.
  static ThreadService* CurrentIfAny();

  ~ThreadService();
  ThreadService(const ThreadService&) = delete;
  ThreadService& operator=(const ThreadService&) = delete;

  int Descriptor() const { return epollFd_; }
  // Any thread. False when the owning thread has ended.
  bool Post(std::shared_ptr<QueuedWork> work);

  // Owning thread only from here on (checked: see ThreadChecker.h).
  // Handles at most one batch of what waits (kServeBatch events, and as
  // many queued works) and returns.
  void Serve();
  // Blocks until `fd` reports an event, sent messages were handled or the
  // deadline passed; the caller then checks its own condition again. Any
  // outcome but Ready ends the caller's wait: Cancelled when the thread's
  // event loop gave the wait up. A terminated thread leaves.
  BlockOutcome WaitServing(pollfd& fd, const Deadline& deadline = Deadline::Never());
  // Blocks until `done()` holds, woken by `doneFd` (an eventfd, which it
  // resets each time it wakes, so several requests may share one); with a
  // service (`self` not null) it serves the calling thread's sent messages
  // meanwhile. False when the wait failed, was cancelled or the deadline
  // passed (ERROR_TIMEOUT).
  static bool WaitUntilDone(ThreadService* self, int doneFd, const std::function<bool()>& done,
                            const Deadline& deadline = Deadline::Never());
  bool AddListener(HWND window, int listenFd);
  // Closes the window's listening socket, the connections accepted on it and
  // its peer watch.
  void DropWindow(HWND window);

  // Peer watches (see above). `entryPath` is the peer's socket file, removed
  // once the peer's process has ended; `connectionFd` (-1 for none) and
  // `pidFd` are owned by the service from here on. Replaces an earlier watch
  // of `window`.
  // `pid` is the peer's process: its connections to `window` are never let go for room.
  void WatchPeer(HWND window, HWND peer, pid_t pid, std::string entryPath, int connectionFd, int pidFd);
  void StopWatching(HWND window);
  // Delivers WM_PEERGONE to `window` from the event loop, not from here.
  void PostPeerGone(HWND window, HWND peer);
  // While a request from another process is being handled: its sender's pid,
  // the connection it came on and the request's id; 0, -1 and 0 otherwise.
  pid_t CurrentSenderPid() const { return currentSender_.pid; }
  int CurrentSenderFd() const { return currentSender_.fd; }
  std::uint64_t CurrentSenderRequestId() const { return currentSender_.requestId; }

  // This thread's own sends.
  ThreadSends& Sends() {
    owner_.CheckCalledOnOwnThread("ThreadService::Sends");
    return sends_;
  }
  const ThreadSends& Sends() const { return sends_; }

  void Shutdown();

 private:
  struct Listener {
    HWND window;
    int fd;
  };
  struct Accepted {
    HWND window;
    int fd;
    pid_t pid;             // the connecting process, from SO_PEERCRED
    std::uint64_t lastUse;  // of useClock_: when accepted or last served
    int handling = 0;       // requests of it whose procedure runs now (nested ones count)
  };
  // A descriptor of a peer watch: the watched process's pidfd or the watch's
  // connection to the peer window.
  struct Watched {
    HWND window;  // the watching window
    int fd;
  };
  // The pidfd of a peer whose connection closed while its process still ran:
  // once that process ends, its socket entry is removed if left behind.
  struct Leftover {
    HWND window;  // always 0: no window's drop ends it
    int fd;
    std::string entryPath;
  };
  using Source = std::variant<Listener, Accepted, Watched, Leftover>;

  struct PeerWatch {
    HWND peer = 0;
    pid_t pid = 0;
    std::string entryPath;
    std::uint64_t pidKey = 0;         // 0: none
    std::uint64_t connectionKey = 0;  // 0: none
  };
  struct Sender {
    pid_t pid = 0;
    int fd = -1;
    std::uint64_t requestId = 0;
  };

  ThreadService(int epollFd, int timerFd, std::shared_ptr<ThreadContext> context);
  static std::shared_ptr<ThreadService> Make();

  void Handle(std::uint64_t key);
  void AcceptOne(const Listener& listener);
  // Keeps or closes a new connection by the rule above.
  void Admit(const Listener& listener, int fd, pid_t pid, bool outOfDescriptors);
  // The window's connection idle longest that may be let go for room; 0: none.
  std::uint64_t IdlestStranger(HWND window) const;
  void PauseListening(int error);
  void ResumeListening();
  void ServeOne(std::uint64_t key, Accepted connection);
  void PeerEvent(std::uint64_t key, const Watched& watched);
  void LeftoverEvent(std::uint64_t key, const Leftover& leftover);
  bool Watch(int fd, std::uint64_t key);
  std::uint64_t AddSource(Source source);
  void CloseSource(std::uint64_t key);
  // Forgets a source without closing it; its descriptor, -1 when unknown.
  int DetachSource(std::uint64_t key);

  const ThreadChecker owner_;  // made by Current() on the owning thread
  const int epollFd_;
  const int timerFd_;  // ends a pause of listening
  const std::shared_ptr<ThreadContext> context_;
  ThreadWorkQueue queue_;

  std::uint64_t nextKey_ = 1;
  std::map<std::uint64_t, Source> sources_;
  std::map<HWND, int> acceptedCount_;
  bool listening_ = true;
  int spareFd_ = -1;  // freed when accept runs out of descriptors
  std::uint64_t useClock_ = 0;
  bool refusing_ = false;  // in a run of refusals, already told
  std::map<HWND, PeerWatch> watches_;
  Sender currentSender_;
  ThreadSends sends_;
};

}  // namespace os::winimpl

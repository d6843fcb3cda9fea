// The sent-message service of one thread: the queue other threads of this
// process post to, the listening sockets of its top-level windows and the
// connections accepted on them, and its own connections to other processes'
// windows.
//
// Contract: everything a thread must handle is behind one epoll descriptor
// (level-triggered), readable while something waits; Serve handles all of it
// without blocking and may be re-entered by the procedures it calls (nested
// sends). Post and Descriptor may be used from any thread, everything else
// only from the owning thread. A service is made on first use and installed
// on the thread's ThreadContext, so that every wait of the layer with
// ServeSent::Yes serves it; when its thread ends, its windows are destroyed,
// queued work is abandoned (the senders get 0) and its descriptors closed.
// Only peers with this process's effective uid are served (SO_PEERCRED).
#pragma once

#include <poll.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <variant>

#include "os/EventFd.h"
#include "os/ThreadContext.h"
#include "os/WindowFrame.h"
#include "os/WinTypes.h"

namespace os::winimpl {

// Work posted to a thread: a sent message from another thread, a message-box
// request, a window to drop.
class QueuedWork {
 public:
  virtual ~QueuedWork() = default;
  virtual void Run() = 0;      // on the owning thread
  virtual void Abandon() = 0;  // the owning thread ended first
};

// This thread's connection to another process's window. Requests go out on
// it and replies come back, matched by id: a reply for an outer (nested)
// call that is still waiting is parked for it.
struct ClientConnection {
  explicit ClientConnection(int descriptor, HWND target) : fd(descriptor), window(target) {}
  ~ClientConnection();
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  // Fails every call waiting on it. The descriptor stays open (shut down)
  // until the last waiter lets go, so that no waiter polls a reused number.
  void MarkDead();

  int fd;
  HWND window;
  bool dead = false;
  std::set<std::uint64_t> outstanding;
  std::map<std::uint64_t, frame::Reply> parked;
};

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

  // Owning thread only from here on.
  void Serve();
  // Blocks until `fd` reports an event or sent messages were handled; the
  // caller then checks its own condition again. A terminated thread leaves;
  // Cancelled when the thread's event loop gave the wait up.
  BlockOutcome WaitServing(pollfd& fd);
  // Blocks until `done()` holds, woken by `doneFd`; with a service (`self`
  // not null) it serves the calling thread's sent messages meanwhile. False
  // when the wait failed or was cancelled.
  static bool WaitUntilDone(ThreadService* self, int doneFd, const std::function<bool()>& done);
  bool AddListener(HWND window, int listenFd);
  // Closes the window's listening socket and the connections accepted on it.
  void DropWindow(HWND window);

  std::uint64_t NextRequestId() { return ++lastRequestId_; }
  std::shared_ptr<ClientConnection> CachedClient(HWND window);
  void CacheClient(std::shared_ptr<ClientConnection> connection);
  void ForgetClient(const std::shared_ptr<ClientConnection>& connection);
  // Drops idle cached connections whose peer has gone.
  void SweepClients();

  void Shutdown();

 private:
  struct Listener {
    HWND window;
    int fd;
  };
  struct Accepted {
    HWND window;
    int fd;
  };
  using Source = std::variant<Listener, Accepted>;

  ThreadService(int epollFd, std::shared_ptr<ThreadContext> context);
  static std::shared_ptr<ThreadService> Make();

  void Handle(std::uint64_t key);
  void RunQueued();
  void AcceptOne(const Listener& listener);
  void ServeOne(std::uint64_t key, Accepted connection);
  bool Watch(int fd, std::uint64_t key);
  void CloseSource(std::uint64_t key);

  const int epollFd_;
  const EventFd wake_;  // readable while work is queued
  const std::shared_ptr<ThreadContext> context_;

  std::mutex queueMutex_;
  std::deque<std::shared_ptr<QueuedWork>> queue_;
  bool closed_ = false;

  std::uint64_t nextKey_ = 1;
  std::map<std::uint64_t, Source> sources_;
  std::uint64_t lastRequestId_ = 0;
  std::map<HWND, std::shared_ptr<ClientConnection>> clients_;
};

}  // namespace os::winimpl

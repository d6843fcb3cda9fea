// What one thread keeps of its own sends to other processes' windows: how
// deep they nest, how long each may wait, the windows it gave up on, the
// ids of its requests and its cached connections.
//
// Contract: owning thread only. A connection is cached per target window
// and reused by later sends, nested ones included; one whose peer has gone
// is dropped from the cache (SweepClients) and fails every call waiting on
// it. Close, when the thread ends, fails them all.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>

#include "os/base/WinTypes.h"
#include "os/window/WindowFrame.h"

namespace os::winimpl {

// This thread's connection to another process's window. Requests go out on
// it and replies come back, matched by id: a reply for an outer (nested)
// call that is still waiting is parked for it. The window reads (takes)
// requests in the order they were sent; a call that gave up leaves its id
// abandoned, and the reply that still comes for it is read and dropped.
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
  // Requests sent and not known to be taken yet (waited for or abandoned),
  // with when they were sent.
  std::map<std::uint64_t, std::chrono::steady_clock::time_point> untaken;
  std::set<std::uint64_t> abandoned;
  bool toldHung = false;  // said on stderr that the window does not take its messages
};

class ThreadSends {
 public:
  // How deep this thread's sends nest now.
  int Depth() const { return depth_; }
  void Enter() { ++depth_; }
  void Leave() { --depth_; }

  // How long each send may wait for its answer (INFINITE: for ever). A
  // window that let a limited send run out is not waited for again while
  // the limit holds.
  DWORD Limit() const { return limitMs_; }
  void SetLimit(DWORD milliseconds);
  bool GaveUpOn(HWND window) const { return gaveUpOn_.count(window) != 0; }
  void GiveUpOn(HWND window) { gaveUpOn_.insert(window); }

  std::uint64_t NextRequestId() { return ++lastRequestId_; }
  // The id the next NextRequestId() gives.
  std::uint64_t PeekNextRequestId() const { return lastRequestId_ + 1; }

  std::shared_ptr<ClientConnection> CachedClient(HWND window);
  void CacheClient(std::shared_ptr<ClientConnection> connection);
  void ForgetClient(const std::shared_ptr<ClientConnection>& connection);
  // Drops idle cached connections whose peer has gone.
  void SweepClients();
  void Close();

 private:
  int depth_ = 0;
  DWORD limitMs_ = INFINITE;
  std::set<HWND> gaveUpOn_;
  std::uint64_t lastRequestId_ = 0;
  std::map<HWND, std::shared_ptr<ClientConnection>> clients_;
};

}  // namespace os::winimpl

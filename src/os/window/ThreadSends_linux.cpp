// Mechanism only (ThreadSends.h has the contract): cached connections, shutdown(2) and poll(2).
#include "os/window/ThreadSends.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace os::winimpl {

ClientConnection::~ClientConnection() {
  if (fd >= 0) ::close(fd);
}

void ClientConnection::MarkDead() {
  if (dead) return;
  // Set before the shutdown, so a repeated call returns early; the shutdown makes a poll on the
  // descriptor return.
  dead = true;
  ::shutdown(fd, SHUT_RDWR);
}

void ThreadSends::SetLimit(DWORD milliseconds) {
  limitMs_ = milliseconds;
  // Only INFINITE clears the set: going from 500 to 2000 ms keeps the windows already given up on.
  if (milliseconds == INFINITE) gaveUpOn_.clear();
}

std::shared_ptr<ClientConnection> ThreadSends::CachedClient(HWND window) {
  const auto it = clients_.find(window);
  if (it == clients_.end()) return nullptr;
  // A dead connection counts as a miss and leaves the map here.
  if (it->second->dead) {
    clients_.erase(it);
    return nullptr;
  }
  return it->second;
}

void ThreadSends::CacheClient(std::shared_ptr<ClientConnection> connection) {
  const HWND window = connection->window;
  clients_[window] = std::move(connection);
}

void ThreadSends::ForgetClient(const std::shared_ptr<ClientConnection>& connection) {
  const auto it = clients_.find(connection->window);
  // Compares the pointer too, so a holder of an old connection can't evict a newer one to the same
  // window.
  if (it != clients_.end() && it->second == connection) clients_.erase(it);
}

void ThreadSends::SweepClients() {
  for (auto it = clients_.begin(); it != clients_.end();) {
    ClientConnection& connection = *it->second;
    bool gone = connection.dead;
    // With requests outstanding, readable may just mean a reply, so such a connection is not
    // probed.
    if (!gone && connection.outstanding.empty()) {
      pollfd probe{connection.fd, POLLIN, 0};
      // An idle connection has nothing to read: readable means closed.
      gone = ::poll(&probe, 1, 0) > 0;
    }
    if (gone) {
      connection.MarkDead();
      it = clients_.erase(it);
    } else {
      ++it;
    }
  }
}

void ThreadSends::Close() {
  // Marked before the clear, which only drops the cache's references; other holders still see it
  // dead.
  for (auto& [window, connection] : clients_) connection->MarkDead();
  clients_.clear();
}

}  // namespace os::winimpl

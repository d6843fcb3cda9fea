// Connecting to a window's socket as any process of the user could, without
// the layer: for tests that play a peer that is not a copy of the program.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace testsupport {

enum class SocketMode { Blocking, NonBlocking };

// A connected SOCK_SEQPACKET socket to `path`; -1 when it cannot be made.
inline int ConnectToSocket(const std::string& path, SocketMode mode = SocketMode::Blocking) {
  const int flags = SOCK_SEQPACKET | SOCK_CLOEXEC | (mode == SocketMode::NonBlocking ? SOCK_NONBLOCK : 0);
  const int fd = ::socket(AF_UNIX, flags, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace testsupport

// Mechanism only (WindowSocket.h has the contract): SOCK_SEQPACKET sockets in the private directory.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "os/base/Deadline.h"
#include "os/base/LastError.h"
#include "os/base/OwnFile.h"
#include "os/base/PidNamespace.h"
#include "os/base/ThreadContext.h"
#include "os/window/WindowEntries.h"
#include "os/window/WindowSocket.h"
#include "os/window/WindowTable.h"

namespace os::winimpl {
namespace {

constexpr DWORD kBacklogPatienceMs = 5000;

bool MakeAddress(const std::string& path, sockaddr_un& address) {
  if (!winentry::FitsSocketAddress(path)) {
    SetLastErrorFromCall(ERROR_INVALID_PARAMETER, ("sockaddr_un " + path).c_str(), ENAMETOOLONG);
    return false;
  }
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

int NewSocket() {
  return ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

// connect() once; returns its errno, 0 when connected.
int ConnectOnce(int fd, const sockaddr_un& address) {
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

bool SameFile(const std::string& path, const struct stat& before) {
  struct stat now {};
  return ::lstat(path.c_str(), &now) == 0 && now.st_ino == before.st_ino && now.st_dev == before.st_dev;
}

// A window entry of this user: a socket the effective user owns.
bool OwnEntry(const struct stat& st) { return WhyNotOwn(st, OwnFileKind::SocketEntry).empty(); }

// Whether the process listening at the other end of `fd` is this user's,
// and in a PID namespace this one sees (else its pid reads 0).
bool OwnListener(int fd) {
  ucred peer{};
  socklen_t length = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == ::geteuid() &&
         peer.pid != 0;
}

}  // namespace

Liveness ProbeEntry(const std::string& path) {
  sockaddr_un address;
  if (!MakeAddress(path, address)) return Liveness::Missing;
  struct stat before {};
  if (::lstat(path.c_str(), &before) != 0) return Liveness::Missing;
  if (!OwnEntry(before)) return Liveness::Foreign;
  const int fd = NewSocket();
  if (fd < 0) return Liveness::Alive;  // cannot tell; never remove what may live
  const int error = ConnectOnce(fd, address);
  const bool foreign = error == 0 && !OwnListener(fd);
  ::close(fd);
  if (foreign) return Liveness::Foreign;
  if (error == 0 || error == EAGAIN) return Liveness::Alive;  // EAGAIN: its backlog is full
  if (error == ECONNREFUSED) {
    // Nobody listens: its process died. Remove it unless it was replaced meanwhile.
    if (SameFile(path, before)) ::unlink(path.c_str());
    return Liveness::Ended;
  }
  return Liveness::Missing;
}

void RemoveStaleEntries(const std::string& directory) {
  for (const auto& entry : winentry::ListEntries(directory)) {
    if (WindowTable::Instance().Find(entry.window)) continue;  // this process's own
    ProbeEntry(directory + "/" + entry.fileName);
  }
}

Published PublishWindow(const std::string& directory, HWND window, const std::string& className) {
  static std::atomic<unsigned> temporaryCounter{0};
  Published result;
  const auto pidNamespace = CurrentPidNamespace();
  if (!pidNamespace) return result;
  const std::string path = directory + "/" + winentry::SocketFileName(window, className, *pidNamespace);
  char temporaryName[64];
  // The pid is unique only within its namespace.
  std::snprintf(temporaryName, sizeof temporaryName, "t%08x-%d-%u@%llu", static_cast<unsigned>(window),
                static_cast<int>(::getpid()), temporaryCounter.fetch_add(1),
                static_cast<unsigned long long>(*pidNamespace));
  const std::string temporary = directory + "/" + temporaryName;
  sockaddr_un address;
  sockaddr_un finalAddress;
  if (!MakeAddress(temporary, address) || !MakeAddress(path, finalAddress)) return result;

  // The same value published under another class is taken too, unless stale.
  if (const auto existing = winentry::FindEntry(directory, window)) {
    if (ProbeEntry(directory + "/" + existing->fileName) == Liveness::Alive) {
      result.outcome = PublishOutcome::Taken;
      return result;
    }
  }
  const int fd = NewSocket();
  if (fd < 0) {
    SetLastErrorFromErrno("socket", errno);
    return result;
  }
  ::unlink(temporary.c_str());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    SetLastErrorFromErrno(("bind " + temporary).c_str(), errno);
    ::close(fd);
    return result;
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    SetLastErrorFromErrno("listen", errno);
    ::unlink(temporary.c_str());
    ::close(fd);
    return result;
  }
  int linked = ::link(temporary.c_str(), path.c_str());
  if (linked != 0 && errno == EEXIST && ProbeEntry(path) != Liveness::Alive) {
    linked = ::link(temporary.c_str(), path.c_str());  // the stale one is gone now
  }
  const int linkError = errno;
  ::unlink(temporary.c_str());
  if (linked != 0) {
    ::close(fd);
    if (linkError == EEXIST) {
      result.outcome = PublishOutcome::Taken;
    } else {
      SetLastErrorFromErrno(("link " + path).c_str(), linkError);
    }
    return result;
  }
  result.outcome = PublishOutcome::Published;
  result.listenFd = fd;
  result.path = path;
  return result;
}

int ConnectToWindow(const std::string& path, const Deadline& deadline) {
  sockaddr_un address;
  if (!MakeAddress(path, address)) return -1;
  struct stat before {};
  if (::lstat(path.c_str(), &before) != 0) {
    SetLastErrorFromCall(ERROR_INVALID_WINDOW_HANDLE, ("lstat " + path).c_str(), errno);
    return -1;
  }
  if (!OwnEntry(before)) {
    SetLastErrorFromCall(ERROR_ACCESS_DENIED, ("lstat " + path + ": not a socket of this user").c_str(), EPERM);
    return -1;
  }
  const int fd = NewSocket();
  if (fd < 0) {
    SetLastErrorFromErrno("socket", errno);
    return -1;
  }
  const Deadline patience = Deadline::FromMilliseconds(kBacklogPatienceMs);
  for (;;) {
    const int error = ConnectOnce(fd, address);
    if (error == 0) break;
    if (error == EAGAIN && !patience.Expired() && !deadline.Expired()) {
      // The listener's backlog is full; a Unix socket cannot be polled for
      // room, so look again shortly (serving meanwhile, and terminable). A
      // wait that ends otherwise than by its time (failed, cancelled) ends
      // the connect.
      if (BlockOnFds({}, Deadline::FromMilliseconds(1), ServeSent::Yes) == BlockOutcome::TimedOut) continue;
    }
    ::close(fd);
    if (error == ECONNREFUSED && SameFile(path, before)) ::unlink(path.c_str());
    SetLastErrorFromCall(ERROR_INVALID_WINDOW_HANDLE, ("connect " + path).c_str(), error);
    return -1;
  }
  if (!OwnListener(fd)) {
    ::close(fd);
    SetLastErrorFromCall(ERROR_ACCESS_DENIED, ("SO_PEERCRED " + path).c_str(), EPERM);
    return -1;
  }
  return fd;
}

}  // namespace os::winimpl

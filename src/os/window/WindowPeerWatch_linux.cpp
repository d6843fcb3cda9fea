// Mechanism only (Window.h has the contract): WatchPeerWindow and WatchMessageSender.
//
// Watching a peer window: WatchPeerWindow and WatchMessageSender find the
// peer's process (SO_PEERCRED of a connection to it) and hand its pidfd and
// the connection to the thread's service, which tells the watching window.
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "os/base/LastError.h"
#include "os/base/PrivateDirectory.h"
#include "os/window/ThreadService.h"
#include "os/window/Window.h"
#include "os/window/WindowEntries.h"
#include "os/window/WindowSocket.h"
#include "os/window/WindowTable.h"

namespace os {
namespace {

using winimpl::ThreadService;
using winimpl::WindowTable;

int OpenPidFd(pid_t pid) {
  if (pid <= 0) {
    errno = ESRCH;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// Whether a connection's other end has closed.
bool HungUp(int fd) {
  pollfd probe{fd, POLLRDHUP, 0};
  return ::poll(&probe, 1, 0) > 0 && (probe.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// The calling thread's service when it owns `window`, else null (last error set).
ThreadService* OwnerHere(HWND window) {
  ThreadService* self = ThreadService::CurrentIfAny();
  const auto record = WindowTable::Instance().Find(window);
  if (self == nullptr || !record || record->owner.get() != self) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  return self;
}

}  // namespace

BOOL WatchPeerWindow(HWND window, HWND peer) {
  ThreadService* self = OwnerHere(window);
  if (self == nullptr) return kFalse;
  self->StopWatching(window);
  if (peer == 0) return kTrue;
  if (WindowTable::Instance().Find(peer)) {
    SetLastError(ERROR_INVALID_PARAMETER);  // a window of this process: nothing to watch
    return kFalse;
  }
  const auto gone = [&] {
    self->PostPeerGone(window, peer);
    return kFalse;
  };
  const auto directory = privdir::PrivateDirectory();
  if (!directory) return gone();
  // Pairing lists the directory: a good moment to let ended processes' entries go.
  winimpl::RemoveStaleEntries(*directory);
  const auto entry = winentry::FindEntry(*directory, peer);
  if (!entry) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return gone();
  }
  const std::string path = *directory + "/" + entry->fileName;
  const int fd = winimpl::ConnectToWindow(path, Deadline::FromMilliseconds(self->Sends().Limit()));
  if (fd < 0) {
    // A peer that only has a full backlog still lives.
    return winimpl::ProbeEntry(path) == Liveness::Alive ? kFalse : gone();
  }
  ucred credentials{};
  socklen_t length = sizeof credentials;
  const int pidFd =
      ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 ? OpenPidFd(credentials.pid) : -1;
  if (pidFd < 0 && errno == ESRCH) {
    ::close(fd);
    return gone();
  }
  // Without a pidfd (another pid namespace, no descriptors left) the
  // connection alone tells.
  self->WatchPeer(window, peer, credentials.pid, path, fd, pidFd);
  return kTrue;
}

BOOL WatchMessageSender(HWND window) {
  ThreadService* self = OwnerHere(window);
  if (self == nullptr) return kFalse;
  const pid_t pid = self->CurrentSenderPid();
  const int connection = self->CurrentSenderFd();
  if (pid <= 0 || connection < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return kFalse;
  }
  self->StopWatching(window);
  const int pidFd = OpenPidFd(pid);
  if (pidFd < 0 && errno != ESRCH) {
    SetLastErrorFromErrno("pidfd_open", errno);
    return kFalse;
  }
  // A sender that died just now may have left its pid to another process;
  // its connection shows that it has gone.
  if (pidFd < 0 || HungUp(connection)) {
    if (pidFd >= 0) ::close(pidFd);
    self->PostPeerGone(window, 0);
    return kFalse;
  }
  self->WatchPeer(window, 0, pid, std::string(), -1, pidFd);
  return kTrue;
}

}  // namespace os

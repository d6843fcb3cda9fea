// The Unix sockets that publish top-level windows: publishing one, probing
// whether an entry is live, and connecting to one.
//
// Contract: a window's socket appears under its final name only once it
// listens (it is bound under a temporary name and hard-linked into place,
// which refuses an existing name), so a connect that is refused always means
// a stale entry, which is then removed. A live entry of the same HWND under
// another name counts as taken.
//
// Only this user's windows count: an entry is a socket owned by the
// effective user, and whoever listens on it must have that uid too
// (SO_PEERCRED), checked on every connection, and a pid this process can
// see (a process of a PID namespace it cannot see reads as pid 0); anything
// else is Foreign, neither used nor removed.
#pragma once

#include <string>

#include "os/base/Deadline.h"
#include "os/base/WinTypes.h"
#include "os/process/ProcessLiveness.h"

namespace os::winimpl {

// Connects briefly: Alive, or Ended for a refused entry, which is removed
// (unless it was replaced meanwhile), or Missing, or Foreign.
Liveness ProbeEntry(const std::string& path);

// Probes every window entry of `directory` that is not a window of this
// process, so that entries of processes that have ended go. Only a refused
// connection counts as stale: a listening socket is closed only when its
// window is unpublished or its process has ended, so no process id is
// consulted and neither a reused one nor another PID namespace can make a
// live copy's entry look stale. FindWindowA, WatchPeerWindow and the
// unpublishing of a top-level window call it.
void RemoveStaleEntries(const std::string& directory);

enum class PublishOutcome { Published, Taken, Failed };
struct Published {
  PublishOutcome outcome = PublishOutcome::Failed;
  int listenFd = -1;  // owned by the caller when Published
  std::string path;   // the entry, when Published
};
// Publishes `window` of `className` in `directory`; Failed sets the last error.
Published PublishWindow(const std::string& directory, HWND window, const std::string& className);

// A connected, non-blocking SOCK_SEQPACKET socket to `path`, checked to
// belong to this user; -1 with the last error set (ERROR_INVALID_WINDOW_HANDLE
// for a missing or stale window, ERROR_ACCESS_DENIED for another user's).
// Waits for room in a full backlog, serving, at most 5 s and never past
// `deadline`.
int ConnectToWindow(const std::string& path, const Deadline& deadline = Deadline::Never());

}  // namespace os::winimpl

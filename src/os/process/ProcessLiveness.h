// Whether the other side still lives: the process behind a process
// descriptor (a pidfd, or a test's stand-in), asked without blocking, or
// the window behind a socket entry (WindowSocket.h). Internal to the layer.
//
// Any event on the descriptor counts as ended, including an error: a caller
// that confirms a name with this must rather lose a name than lend one.
#pragma once

namespace os {

// A process is Alive or Ended. A window's entry is Alive while someone
// listens on it, Ended when nobody does (its process died: a stale
// entry), Missing when there is no such entry, and Foreign when it or its
// listener is not this user's.
enum class Liveness { Alive, Ended, Missing, Foreign };

// Alive or Ended.
Liveness PollLiveness(int fd);

}  // namespace os

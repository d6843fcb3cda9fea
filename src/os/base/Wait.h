// WaitForSingleObject, the window thread's wait that keeps serving, and how a
// thread's own event loop runs while it waits.
//
// Contract: returns exactly WAIT_OBJECT_0 (0), WAIT_ABANDONED (128),
// WAIT_TIMEOUT (258) or WAIT_FAILED (4294967295). What "signalled" means is
// the object's: a process or a thread has ended; a mutex has been acquired
// (128 when its previous owner died holding it). Handle 0, a closed handle
// or an unknown value fail at once with ERROR_INVALID_HANDLE, and so does a
// handle that cannot be waited on (a ToolHelp snapshot); the low two bits of
// a handle are ignored (Handles.h). A wait that returns WAIT_OBJECT_0,
// WAIT_ABANDONED or WAIT_TIMEOUT leaves the last error alone. INFINITE waits
// forever; every other limit is exact on the monotonic clock.
#pragma once

#include <poll.h>

#include <functional>
#include <span>

#include "os/base/Deadline.h"
#include "os/base/Handles.h"
#include "os/base/WinTypes.h"

namespace os {

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);

// The same wait, but while it waits the calling thread keeps handling the
// messages sent to its windows (peer commands, a worker's display updates and
// message-box requests), as MsgWaitForMultipleObjects lets a Windows thread
// do. On a thread with an event-loop poll (below) that loop runs meanwhile.
DWORD WaitServingSentMessages(HANDLE handle, DWORD milliseconds);

// How a thread with an event loop of its own waits in this layer.
//
// A wait of such a thread that serves sent messages (WaitServingSentMessages,
// the wait inside SendMessageA) calls the installed poll in place of ppoll:
// it must block until one of `fds` reports an event (revents filled in) or
// the deadline passes, running the thread's event loop meanwhile. The
// descriptor `sentFd` among them is the thread's sent-message descriptor:
// the loop serves it itself. With ServeSent::OnceThenReturn the poll returns
// once the loop has handled sent messages and reports `sentFd` readable
// (POLLIN), so that the layer looks again at what it waits for (a reply a
// nested send may have read for it); with ServeSent::Yes it need not, since
// only `fds` end such a wait. Returning early with nothing ready is allowed.
// Cancelled gives the wait up: it then fails with ERROR_CANCELLED
// (WAIT_FAILED, or 0 from SendMessageA), which the thread uses while it is
// closing.
enum class PollOutcome { Polled, Cancelled, Failed };
using EventLoopPoll =
    std::function<PollOutcome(std::span<pollfd> fds, int sentFd, const Deadline& deadline, ServeSent serve)>;

// Installs the calling thread's poll; an empty function removes it.
void SetEventLoopPoll(EventLoopPoll poll);

}  // namespace os

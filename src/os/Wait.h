// WaitForSingleObject and the window thread's wait that keeps serving.
//
// Contract: returns exactly WAIT_OBJECT_0 (0), WAIT_ABANDONED (128),
// WAIT_TIMEOUT (258) or WAIT_FAILED (4294967295). What "signalled" means is
// the object's: a process or a thread has ended; a mutex has been acquired
// (128 when its previous owner died holding it). Handle 0, a closed handle
// or an unknown value fail at once with ERROR_INVALID_HANDLE. INFINITE waits
// forever; every other limit is exact on the monotonic clock.
#pragma once

#include "os/WinTypes.h"

namespace os {

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);

// The same wait, but while it waits the calling thread keeps handling the
// messages sent to its windows (peer commands, a worker's display updates and
// message-box requests), as MsgWaitForMultipleObjects lets a Windows thread
// do. User input is not handled meanwhile.
DWORD WaitServingSentMessages(HANDLE handle, DWORD milliseconds);

}  // namespace os

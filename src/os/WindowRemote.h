// SendMessageA to a window of another process: a request frame over this
// thread's connection to the window's socket, and the wait for its reply.
//
// Contract: returns the procedure's result. While it waits, the thread
// handles what is sent to it (so calls nest across processes), and replies
// that arrive for outer calls of the same connection are parked for them. A
// connection that closes or carries anything malformed fails this call and
// every outer call waiting on it: 0 with ERROR_INVALID_WINDOW_HANDLE, as for
// a window that is gone or was never published. With a send limit set on
// the thread (ThreadService::SendLimit) the call gives up when it runs out:
// 0 with ERROR_TIMEOUT, the connection is dropped (its late answer would
// mean nothing) and the window is not waited for again while the limit
// holds. A wait that ends any other way (failed, cancelled) returns 0 too.
#pragma once

#include "os/ThreadService.h"
#include "os/WinTypes.h"

namespace os::winimpl {

LRESULT SendRemote(ThreadService& self, HWND window, UINT message, WPARAM wParam, LPARAM lParam);

}  // namespace os::winimpl

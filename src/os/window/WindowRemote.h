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
// 0 with ERROR_TIMEOUT, and the window is not waited for again while the
// limit holds. A window that has not taken (read) the request within
// kHungWindowMs is given up as hung, 0 with ERROR_TIMEOUT, and later sends
// to it fail at once while a request stays untaken that long; when the
// kernel cannot tell whether the request was read, it counts as taken, so a
// live window is never given up on a guess. A call that
// gives up leaves its request's id abandoned on the connection, which stays:
// the late reply is read and dropped by a later call. A wait that ends any
// other way (failed, cancelled) returns 0 too. A cached connection that the
// window has closed meanwhile (it lets idle ones go when it needs room) is
// made afresh before the request goes.
#pragma once

#include "os/base/WinTypes.h"
#include "os/window/ThreadService.h"

namespace os::winimpl {

LRESULT SendRemote(ThreadService& self, HWND window, UINT message, WPARAM wParam, LPARAM lParam);

}  // namespace os::winimpl

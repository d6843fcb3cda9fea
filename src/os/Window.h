// Windows of the layer: registration, FindWindowA, SendMessageA, and the
// serving of sent messages by the thread that owns a window.
//
// Contract, and where Linux differs from Windows:
// - A window belongs to the thread that registered it; its procedure runs
//   only on that thread. An HWND is 32-bit, nonzero and unique among the
//   user's live windows.
// - A top-level window is published for other processes of the same user;
//   FindWindowA finds a live one by class name (the title must be null).
// - SendMessageA returns only after the window's procedure has handled the
//   message: a direct call on the owning thread; queued to the owner from
//   another thread of this process; request and reply over a socket from
//   another process (integer messages only: WM_SETTEXT does not cross
//   processes). While a thread waits in SendMessageA it handles messages
//   sent to its own windows, so chains of sends nest across processes. A
//   dead or unknown window returns 0 at once with
//   ERROR_INVALID_WINDOW_HANDLE; a peer that dies while a send waits ends
//   the send with 0.
// - A thread that owns windows serves sent messages when it waits in this
//   layer with ServeSent::Yes, in SendMessageA, or when its event loop sees
//   SentMessageDescriptor() readable and calls ServeSentMessages().
// - Top-level windows are Unix sockets in the user's private directory
//   ($XDG_RUNTIME_DIR/qarn-lab4, else /tmp/qarn-lab4-<uid>, mode 0700, or
//   the fallback WindowDirectory.h describes when that cannot be had);
//   only processes of the same user are served. A window whose thread ends
//   is destroyed with it.
//
// How an event loop uses the descriptor: watch SentMessageDescriptor() for
// reading (one descriptor per thread, valid for the thread's whole life;
// QSocketNotifier with QSocketNotifier::Read) and call ServeSentMessages()
// whenever it is readable. The descriptor is level-triggered: it stays
// readable while anything waits, and ServeSentMessages() handles everything
// pending before it returns, so the notifier fires again only for new work.
// ServeSentMessages() may be re-entered from a window procedure (a nested
// send, a modal box's own loop); that is expected and safe.
#pragma once

#include <functional>

#include "os/WinTypes.h"

namespace os {

using WindowProcedure = std::function<LRESULT(HWND window, UINT message, WPARAM wParam, LPARAM lParam)>;

enum class WindowScope {
  TopLevel,  // published: other processes find it with FindWindowA and send to it
  Child,     // known in this process only
};

// Registers a window owned by the calling thread. Returns 0 with the last
// error set when it cannot be published.
HWND RegisterLayerWindow(const char* className, WindowScope scope, WindowProcedure procedure);
// Unpublishes and forgets the window; later sends to it return 0.
BOOL DestroyLayerWindow(HWND window);

HWND FindWindowA(const char* className, const char* windowName);
LRESULT SendMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// The calling thread's descriptor that is readable while messages sent to it
// wait; -1 when it cannot be made. Watch it in the event loop.
int SentMessageDescriptor();
// Handles every message now waiting for the calling thread; never blocks.
void ServeSentMessages();

// Owns a registered window for its lifetime.
class ScopedLayerWindow {
 public:
  ScopedLayerWindow() = default;
  ScopedLayerWindow(const char* className, WindowScope scope, WindowProcedure procedure)
      : window_(RegisterLayerWindow(className, scope, std::move(procedure))) {}
  ~ScopedLayerWindow() { Reset(); }
  ScopedLayerWindow(ScopedLayerWindow&& other) noexcept : window_(other.window_) { other.window_ = 0; }
  ScopedLayerWindow& operator=(ScopedLayerWindow&& other) noexcept {
    if (this != &other) {
      Reset();
      window_ = other.window_;
      other.window_ = 0;
    }
    return *this;
  }
  ScopedLayerWindow(const ScopedLayerWindow&) = delete;
  ScopedLayerWindow& operator=(const ScopedLayerWindow&) = delete;

  HWND Get() const { return window_; }
  void Reset() {
    if (window_ != 0) DestroyLayerWindow(window_);
    window_ = 0;
  }

 private:
  HWND window_ = 0;
};

}  // namespace os

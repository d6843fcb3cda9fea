// Windows of the layer: registration, FindWindowA, SendMessageA, and the
// serving of sent messages by the thread that owns a window.
//
// Contract, and where Linux differs from Windows:
// - A window belongs to the thread that registered it; its procedure runs
//   only on that thread. An HWND is 32-bit, nonzero and unique among the
//   user's live windows of this PID namespace.
// - A top-level window is published for other processes of the same user
//   in the same PID namespace (copies in two namespaces behave as on two
//   machines: see PidNamespace.h); FindWindowA finds a live one by class
//   name, never a child window. Class names match without regard to case,
//   as on Windows, but only ASCII letters are folded (Windows folds other
//   letters too). A search that finds nothing returns 0 and leaves the last
//   error alone, as on Windows. Where Linux differs: the title must be null
//   (windows of this layer have none; else ERROR_INVALID_PARAMETER), and a
//   search fails with ERROR_ACCESS_DENIED when the private directory
//   cannot be had.
// - SendMessageA returns only after the window's procedure has handled the
//   message: a direct call on the owning thread; queued to the owner from
//   another thread of this process; request and reply over a socket from
//   another process (integer messages only: WM_SETTEXT does not cross
//   processes). While a thread waits in SendMessageA it handles messages
//   sent to its own windows, so chains of sends nest across processes. A
//   dead or unknown window returns 0 at once with
//   ERROR_INVALID_WINDOW_HANDLE; a peer that dies while a send waits ends
//   the send with 0. Sends to other threads and processes nest at most
//   kMaxSendDepth deep; a deeper one fails at once (ERROR_STACK_OVERFLOW),
//   so a peer that answers every command with another cannot overflow the
//   stack. A send waits for its answer for ever unless the thread has set a
//   limit (SetSendTimeout): then it gives up after it (ERROR_TIMEOUT), and
//   later sends to that window fail at once while the limit holds.
// - Where Linux differs: a window of another process that has not taken
//   (read) a sent message within kHungWindowMs (its process is stopped, or
//   its thread is busy elsewhere and does not serve what is sent to it)
//   counts as hung, as the window system counts a window that has not
//   served its queue for 5 s: the send gives up, returns 0 with
//   ERROR_TIMEOUT and says so once on stderr, and later sends of the same
//   thread to that window fail at once in the same way while a message
//   stays untaken that long. A window that has taken the message (its
//   procedure runs, and may wait a long while in a nested wait) is waited
//   for as above. The sender asks its own socket, once the 5 s have passed,
//   whether the message was read: records a Unix socket's receiver has not
//   read still count against the sender (SIOCOUTQ), so a send that is
//   answered in time costs nothing more and the frames stay as they are.
//   When a hung window takes its messages again, their late answers are
//   dropped and sends to it work as before.
// - A window can watch a window of another process that it is paired with
//   (WatchPeerWindow), or the sender of a message it is handling
//   (WatchMessageSender): when that process ends or the watched connection
//   closes, whichever comes first, the watching window's procedure gets
//   WM_PEERGONE, without polling, as soon as its thread serves again. The
//   dead peer's socket entry is removed. Entries, probes and connections
//   are accepted only from this user: the entry's owner and the listener's
//   SO_PEERCRED are checked on every connection, as the server checks the
//   connecting side's; a side whose pid reads 0 there (a process of a PID
//   namespace this one cannot see) is refused too.
// - A thread that owns windows serves sent messages when it waits in this
//   layer with ServeSent::Yes, in SendMessageA, or when its event loop sees
//   SentMessageDescriptor() readable and calls ServeSentMessages().
// - Top-level windows are Unix sockets in the user's private directory
//   ($XDG_RUNTIME_DIR/qarn-lab4, else /tmp/qarn-lab4-<uid>, mode 0700, or
//   the fallback PrivateDirectory.h describes when that cannot be had);
//   only processes of the same user are served. A window whose thread ends
//   is destroyed with it.
//
// How an event loop uses the descriptor: watch SentMessageDescriptor() for
// reading (one descriptor per thread, valid for the thread's whole life;
// QSocketNotifier with QSocketNotifier::Read) and call ServeSentMessages()
// whenever it is readable. The descriptor is level-triggered: it stays
// readable while anything waits, and ServeSentMessages() handles a bounded
// batch of it before it returns, so that the event loop gets its turn
// during a flood; the notifier fires again for the rest.
// ServeSentMessages() may be re-entered from a window procedure (a nested
// send, a modal box's own loop); that is expected and safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "os/base/WinTypes.h"

namespace os {

using WindowProcedure = std::function<LRESULT(HWND window, UINT message, WPARAM wParam, LPARAM lParam)>;

// The layer's notice to a watching window that its peer has gone: wParam
// is the watched window (0 for a watched sender), lParam 0. Only the layer
// sends it; a frame from another process that carries it is refused.
inline constexpr UINT WM_PEERGONE = 0x8000 + 0x4C;  // WM_APP + 'L'

inline constexpr int kMaxSendDepth = 64;
// How long a window of another process may leave a sent message untaken
// before the send gives it up as hung (ERROR_TIMEOUT); see above.
inline constexpr DWORD kHungWindowMs = 5000;
inline constexpr DWORD ERROR_STACK_OVERFLOW = 1001;

enum class WindowScope {
  TopLevel,  // published: other processes find it with FindWindowA and send to it
  Child,     // known in this process only
};

// Registers a window owned by the calling thread. Returns 0 with the last
// error set when it cannot be published.
HWND RegisterLayerWindow(const char* className, WindowScope scope, WindowProcedure procedure);
// Unpublishes and forgets the window; later sends to it return 0.
BOOL DestroyLayerWindow(HWND window);
// Unpublishes a top-level window at once, so that FindWindowA no longer
// finds it, while it keeps serving the connections it already has (a
// closing window still hears its peer's last answers).
BOOL WithdrawLayerWindow(HWND window);

// On the thread that owns `window`: watches `peer`, a window of another
// process; `peer` 0 ends the watch. Replaces an earlier watch of `window`.
// A peer that is already gone (or cannot be watched) is told at once as
// WM_PEERGONE from the event loop, and the call returns FALSE.
BOOL WatchPeerWindow(HWND window, HWND peer);
// Inside `window`'s procedure while it handles a message from another
// process: watches that process (WM_PEERGONE with wParam 0 when it ends)
// until WatchPeerWindow replaces the watch. FALSE when there is no such
// sender.
BOOL WatchMessageSender(HWND window);
// Where the message now being handled came from, so that a trace can join
// a send in one process to its handling in another: inside a procedure
// handling a message from another process, that process and the request id
// its send carried; {0, 0} otherwise. No Windows counterpart.
struct MessageOrigin {
  DWORD processId = 0;
  std::uint64_t requestId = 0;
};
MessageOrigin CurrentMessageOrigin();
// The request id the calling thread's next send to another process carries.
// Ids count per thread from 1 and are never reused while the thread lives.
// No Windows counterpart.
std::uint64_t NextRemoteRequestId();
// How long each send of the calling thread to another thread or process
// waits for its answer; INFINITE (the default) waits for ever.
void SetSendTimeout(DWORD milliseconds);
DWORD GetSendTimeout();

HWND FindWindowA(const char* className, const char* windowName);
LRESULT SendMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Does what SendMessageA followed by SleepUntil(notBefore) does, and returns
// SendMessageA's result: it returns once the message has been handled and
// `notBefore` has passed, and, as in SleepUntil, serves nothing while it
// sleeps. To a window of another thread of this process the caller blocks
// once instead of twice: it sleeps to `notBefore` and then collects the
// answer, which has normally come meanwhile. A thread that updates a window
// once a period so wakes once a period. No Windows counterpart.
LRESULT SendMessageThenSleepUntil(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                                  std::chrono::steady_clock::time_point notBefore);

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

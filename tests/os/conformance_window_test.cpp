// What the layer promises of windows and sent messages, row by row as the
// Windows documentation of FindWindowA and SendMessageA states it (see
// Conformance.h). The windows are one of this thread, one of another
// thread, and one of the window_peer helper in another process, in a
// runtime directory of the test's own.
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "Conformance.h"
#include "WindowTestSupport.h"
#include "helpers/os/WindowPeerScript.h"
#include "os/base/LastError.h"
#include "os/window/Window.h"

namespace {

using conformance::Is;
using conformance::kAnyError;
using conformance::kNonzero;
using conformance::kUntouched;
using namespace os;

// Rows compare this id with the one a procedure returns to tell which thread ran it. A kernel
// thread id is never 0, so a result of 0 can't pass for a thread that answered.
LRESULT CallingThread() { return static_cast<LRESULT>(::syscall(SYS_gettid)); }

// WM_COMMAND answers with the thread that handles it, WM_SETTEXT with the
// length of the text it got; kEcho (from the peer) with lParam + 1.
LRESULT Procedure(HWND, UINT message, WPARAM wParam, LPARAM lParam) {
  // This comes before the look at wParam, so a text message is measured whatever its wParam holds.
  // lParam must point to a string ending in NUL that is readable in this process: "twelve chars"
  // gives 12.
  if (message == WM_SETTEXT) return static_cast<LRESULT>(std::strlen(reinterpret_cast<const char*>(lParam)));
  // The added one sets a real answer apart from the argument handed back: 41 sent must come back
  // as 42.
  if (wParam == windowpeer::kEcho) return lParam + 1;
  return CallingThread();
}

// The text is taken by value, so the row's class name keeps its own case. The lambda takes
// unsigned char because std::toupper is undefined for negative char values.
std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// The windows a row can work on. The two serving threads start with the struct, while the peer
// process and this thread's own window wait until a row asks for them. The accessors set the last
// error marker as their final step, so whatever the set-up did to the last error is overwritten
// before the call under test.
struct Windows {
  // The peer's window in another process, started on first use.
  HWND Peer() {
    // Later calls reuse the same process. The row that sends kSetPeer and then kPingBack depends
    // on this, since the second message must reach the window that was told about ours.
    if (!peer) peer = std::make_unique<windowtest::PeerProcess>(peerClass);
    SetLastError(conformance::kMarker);
    return peer->Window();
  }
  // A window of this thread, registered on first use.
  HWND Mine() {
    // The window belongs to the thread that gets here first, so a row must call this on the test's
    // thread. A handle of 0 means none is registered yet.
    if (mine.Get() == 0) mine = ScopedLayerWindow(mineClass.c_str(), WindowScope::TopLevel, Procedure);
    SetLastError(conformance::kMarker);
    return mine.Get();
  }
  // Registers a window and destroys it at once, then returns the stale handle. The class did have
  // a window for a moment, unlike the class with an added "x" that no window ever had.
  HWND Destroyed() {
    const HWND window = RegisterLayerWindow(goneClass.c_str(), WindowScope::TopLevel, Procedure);
    DestroyLayerWindow(window);
    SetLastError(conformance::kMarker);
    return window;
  }

  // Declared first, so the directory exists before any window is made and is destroyed last, after
  // the windows, the threads and the peer.
  windowtest::PrivateRuntimeDir runtime;
  // The names must stay above the two serving threads, whose initialisers read otherClass and
  // childClass. Members are built in the order of declaration.
  const std::string otherClass = testsupport::UniqueName("OtherThread");
  const std::string childClass = testsupport::UniqueName("ChildOnly");
  const std::string peerClass = testsupport::UniqueName("OtherProcess");
  const std::string mineClass = testsupport::UniqueName("ThisThread");
  const std::string goneClass = testsupport::UniqueName("Gone");
  windowtest::ServingThread other{otherClass, WindowScope::TopLevel, Procedure};
  // Differs from the other serving thread in its scope, so the row that expects NULL for
  // childClass tests the scope and not a missing window.
  windowtest::ServingThread child{childClass, WindowScope::Child, Procedure};
  // Null until Peer() is first called. A row that uses this pointer directly, as the one with
  // KillAndReap does, must call Peer() before it.
  std::unique_ptr<windowtest::PeerProcess> peer;
  ScopedLayerWindow mine;
};

using Row = conformance::Row<Windows>;

// clang-format off
const Row kRows[] = {
    // FindWindowA
    {"FindWindowA finds a top level window of another thread by its class", [](Windows& w) { return FindWindowA(w.otherClass.c_str(), nullptr) == w.other.Window(); }, Is(1), kAnyError},
    {"FindWindowA finds a top level window of another process by its class", [](Windows& w) { const HWND peer = w.Peer(); return FindWindowA(w.peerClass.c_str(), nullptr) == peer; }, Is(1), kAnyError},
    {"FindWindowA finds a window of this thread", [](Windows& w) { const HWND mine = w.Mine(); return FindWindowA(w.mineClass.c_str(), nullptr) == mine; }, Is(1), kAnyError},
    {"FindWindowA matches class names without regard to case", [](Windows& w) { return FindWindowA(Upper(w.otherClass).c_str(), nullptr) == w.other.Window(); }, Is(1), kAnyError},
    {"FindWindowA matches another process's class names without regard to case", [](Windows& w) { const HWND peer = w.Peer(); return FindWindowA(Upper(w.peerClass).c_str(), nullptr) == peer; }, Is(1), kAnyError},
    {"FindWindowA of a class no window has returns NULL and leaves the last error", [](Windows& w) { return FindWindowA((w.otherClass + "x").c_str(), nullptr); }, Is(0), kUntouched},
    {"FindWindowA does not search child windows", [](Windows& w) { return FindWindowA(w.childClass.c_str(), nullptr); }, Is(0), kUntouched},
    {"FindWindowA does not find a destroyed window", [](Windows& w) { w.Destroyed(); return FindWindowA(w.goneClass.c_str(), nullptr); }, Is(0), kUntouched},
    // SendMessageA
    {"SendMessageA to a window of this thread calls its procedure directly", [](Windows& w) { return SendMessageA(w.Mine(), WM_COMMAND, 0, 0) == CallingThread(); }, Is(1), kAnyError},
    {"SendMessageA to a window of another thread runs on that thread", [](Windows& w) { const LRESULT ran = SendMessageA(w.other.Window(), WM_COMMAND, 0, 0); return ran != 0 && ran != CallingThread(); }, Is(1), kAnyError},
    {"SendMessageA returns the result of the window procedure", [](Windows& w) { return SendMessageA(w.other.Window(), WM_COMMAND, windowpeer::kEcho, 41); }, Is(42), kAnyError},
    {"SendMessageA to a window of another process returns its procedure's result", [](Windows& w) { return SendMessageA(w.Peer(), WM_COMMAND, windowpeer::kEcho, 41); }, Is(42), kAnyError},
    {"WM_SETTEXT carries its text to a window of another thread", [](Windows& w) { return SendMessageA(w.other.Window(), WM_SETTEXT, 0, reinterpret_cast<LPARAM>("twelve chars")); }, Is(12), kAnyError},
    {"A thread waiting in SendMessageA handles messages sent to its own windows", [](Windows& w) { const HWND mine = w.Mine(); SendMessageA(w.Peer(), WM_COMMAND, windowpeer::kSetPeer, static_cast<LPARAM>(mine)); return SendMessageA(w.Peer(), WM_COMMAND, windowpeer::kPingBack, 5); }, Is(106), kAnyError},
    {"SendMessageA to NULL fails with ERROR_INVALID_WINDOW_HANDLE", [](Windows&) { return SendMessageA(0, WM_COMMAND, 0, 0); }, Is(0), ERROR_INVALID_WINDOW_HANDLE},
    {"SendMessageA to a destroyed window fails with ERROR_INVALID_WINDOW_HANDLE", [](Windows& w) { return SendMessageA(w.Destroyed(), WM_COMMAND, 0, 0); }, Is(0), ERROR_INVALID_WINDOW_HANDLE},
    {"SendMessageA to a window whose process ended fails with ERROR_INVALID_WINDOW_HANDLE", [](Windows& w) { const HWND peer = w.Peer(); w.peer->KillAndReap(); return SendMessageA(peer, WM_COMMAND, windowpeer::kEcho, 1); }, Is(0), ERROR_INVALID_WINDOW_HANDLE},
    {"SendMessageA to a value that never was a window fails with ERROR_INVALID_WINDOW_HANDLE", [](Windows&) { return SendMessageA(0x7FFFFFF0u, WM_COMMAND, 0, 0); }, Is(0), ERROR_INVALID_WINDOW_HANDLE},
};
// clang-format on

class WindowsAndSends : public testing::TestWithParam<Row> {};

// The context is local, so each row gets its own directory, class names, threads and peer. A row
// may therefore kill the peer or destroy a window without touching the rows after it.
TEST_P(WindowsAndSends, BehaveAsDocumented) {
  Windows context;
  conformance::Check(GetParam(), context);
}

// Makes one test of each row. GoogleTest needs the generated names to be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Documented, WindowsAndSends, testing::ValuesIn(kRows), conformance::RowName());

}  // namespace

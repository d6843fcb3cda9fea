// The window thread's wait that keeps serving: what it serves may take the
// time past the wait's limit, and an object signalled meanwhile is still
// reported signalled, not timed out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "os/base/Handles.h"
#include "os/base/LastError.h"
#include "os/base/Wait.h"
#include "os/process/Process.h"
#include "os/window/Window.h"
#include "support/ChildProcess.h"
#include "support/ReadyChild.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(WaitServing, ObjectSignalledWhileAMessageRanPastTheLimitIsNoTimeOut) {
  std::optional<testsupport::ChildProcess> child;
  ASSERT_TRUE(testsupport::StartReady(child));
  const os::HANDLE process = os::OpenProcess(os::SYNCHRONIZE, os::kFalse, static_cast<os::DWORD>(child->Pid()));
  ASSERT_NE(process, 0u) << os::LastErrorDetail();

  constexpr os::DWORD kLimit = 1000;
  // Taken before the wait starts, so the wait's own limit ends a little after waitStart + kLimit;
  // the 50 ms added in the handler cover that gap.
  const auto waitStart = Clock::now();
  // A plain bool is enough, because the handler runs on this thread, inside the wait below.
  bool handled = false;
  // The message handled during the wait ends the process at once and then
  // keeps the thread busy until the wait's limit has passed.
  const os::ScopedLayerWindow window("ServedPastTheLimit", os::WindowScope::Child,
                                     [&](os::HWND, os::UINT, os::WPARAM, os::LPARAM) {
                                       child->Write("exit-after 0\n");
                                       // The end is confirmed before the thread is kept busy, so
                                       // the object is surely signalled by the time the handler
                                       // returns.
                                       EXPECT_TRUE(child->Wait(10s)) << "the process ended";
                                       // Returns no sooner than 1050 ms after waitStart, when the
                                       // 1000 ms limit is over. A wait that looked at the clock
                                       // before the object would now report a time-out.
                                       testsupport::WaitUntil(
                                           [&] { return Clock::now() > waitStart + std::chrono::milliseconds(kLimit) + 50ms; },
                                           10s);
                                       handled = true;
                                       return os::LRESULT{0};
                                     });
  // SendMessageA blocks until the handler has answered, so the message must come from a second
  // thread while this one waits.
  std::thread sender([hwnd = window.Get()] { os::SendMessageA(hwnd, os::WM_COMMAND, 1, 0); });

  EXPECT_EQ(os::WaitServingSentMessages(process, kLimit), os::WAIT_OBJECT_0) << os::LastErrorDetail();
  EXPECT_TRUE(handled);
  // Joined before the window is destroyed at the end of the scope, so the sender is done with its
  // handle.
  sender.join();
  os::CloseHandle(process);
}

// The counterpart of the test above: the handler overruns the limit in the same way, to 350 ms for
// a limit of 300, but the process stays alive. It would catch a wait that reported the object as
// signalled merely because it had served a message.
TEST(WaitServing, ALiveObjectStillTimesOutAfterServing) {
  std::optional<testsupport::ChildProcess> child;
  ASSERT_TRUE(testsupport::StartReady(child));
  const os::HANDLE process = os::OpenProcess(os::SYNCHRONIZE, os::kFalse, static_cast<os::DWORD>(child->Pid()));
  ASSERT_NE(process, 0u) << os::LastErrorDetail();
  constexpr os::DWORD kLimit = 300;
  const auto waitStart = Clock::now();
  const os::ScopedLayerWindow window("ServedPastTheLimitAlive", os::WindowScope::Child,
                                     [&](os::HWND, os::UINT, os::WPARAM, os::LPARAM) {
                                       testsupport::WaitUntil(
                                           [&] { return Clock::now() > waitStart + std::chrono::milliseconds(kLimit) + 50ms; },
                                           10s);
                                       return os::LRESULT{0};
                                     });
  std::thread sender([hwnd = window.Get()] { os::SendMessageA(hwnd, os::WM_COMMAND, 1, 0); });
  EXPECT_EQ(os::WaitServingSentMessages(process, kLimit), os::WAIT_TIMEOUT);
  sender.join();
  os::CloseHandle(process);
}

}  // namespace

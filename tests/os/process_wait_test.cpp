// WaitForSingleObject on process handles, against real child processes.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "os/base/Handles.h"
#include "os/base/LastError.h"
#include "os/base/Wait.h"
#include "os/process/Process.h"
#include "support/ChildProcess.h"
#include "support/ReadyChild.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::ChildProcess;

// A ready child and a SYNCHRONIZE handle to it; the handle is closed at the end.
struct WaitedChild {
  std::optional<ChildProcess> child;
  os::HANDLE handle = 0;
  // A failed start or a failed OpenProcess leaves handle at 0. A constructor cannot use ASSERT, so
  // each test asks Ok() before it touches child or handle.
  WaitedChild() {
    if (testsupport::StartReady(child)) handle = os::OpenProcess(os::SYNCHRONIZE, os::kFalse, static_cast<os::DWORD>(child->Pid()));
  }
  ~WaitedChild() {
    // Zero means nothing to close; a test that closes the handle itself sets it to 0 first, so
    // that it is not closed twice.
    if (handle != 0) os::CloseHandle(handle);
  }
  bool Ok() const { return handle != 0; }
};

TEST(ProcessWait, EndsDuringTheWaitForEveryLimit) {
  // Limits above INT_MAX must not wrap into a negative or a tiny timeout.
  for (const os::DWORD limit : {os::DWORD{10000}, os::DWORD{0x7FFFFFFFu}, os::DWORD{0x80000000u},
                                os::DWORD{0xFFFFFFFEu}, os::INFINITE}) {
    SCOPED_TRACE(limit);
    WaitedChild w;
    ASSERT_TRUE(w.Ok());
    // The child is told to end 150 ms from now, so the wait below is normally already blocking
    // when that happens.
    ASSERT_TRUE(w.child->Write("exit-after 150\n"));
    EXPECT_EQ(os::WaitForSingleObject(w.handle, limit), os::WAIT_OBJECT_0) << os::LastErrorDetail();
    EXPECT_TRUE(w.child->Wait(10s)) << "it really ended";
  }
}

TEST(ProcessWait, OutlivingTheLimitTimesOutNoEarlier) {
  WaitedChild w;
  ASSERT_TRUE(w.Ok());
  const auto start = Clock::now();
  EXPECT_EQ(os::WaitForSingleObject(w.handle, 200), os::WAIT_TIMEOUT);
  // Only the lower bound is checked, since a loaded machine may wake the thread late but must not
  // wake it early.
  EXPECT_GE(Clock::now() - start, 200ms);
  EXPECT_EQ(os::WaitForSingleObject(w.handle, 0), os::WAIT_TIMEOUT) << "limit 0 on a live process";
}

TEST(ProcessWait, EndedBeforeTheCallIsSignalledAtOnce) {
  WaitedChild w;
  ASSERT_TRUE(w.Ok());
  w.child->Kill();
  ASSERT_TRUE(w.child->Wait(10s));
  EXPECT_EQ(os::WaitForSingleObject(w.handle, 0), os::WAIT_OBJECT_0);
  // If the first successful wait had used up the signalled state, this call would block for good.
  EXPECT_EQ(os::WaitForSingleObject(w.handle, os::INFINITE), os::WAIT_OBJECT_0);
  EXPECT_EQ(os::WaitForSingleObject(w.handle, 0), os::WAIT_OBJECT_0) << "stays signalled";
}

TEST(ProcessWait, ZeroAndClosedHandlesFail) {
  EXPECT_EQ(os::WaitForSingleObject(0, 1000), os::WAIT_FAILED);
  EXPECT_EQ(os::GetLastError(), os::ERROR_INVALID_HANDLE);
  WaitedChild w;
  ASSERT_TRUE(w.Ok());
  const os::HANDLE closed = w.handle;
  ASSERT_EQ(os::CloseHandle(closed), os::kTrue);
  w.handle = 0;
  EXPECT_EQ(os::WaitForSingleObject(closed, 1000), os::WAIT_FAILED);
  EXPECT_EQ(os::GetLastError(), os::ERROR_INVALID_HANDLE);
}

std::atomic<int> gSignalsSeen{0};
// It runs in signal context, so it does no more than one atomic add.
void CountSignal(int) { gSignalsSeen.fetch_add(1); }

TEST(ProcessWait, InterruptedWaitResumesWithTheTimeLeft) {
  struct sigaction action {};
  action.sa_handler = CountSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the poll returns EINTR
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  WaitedChild w;
  ASSERT_TRUE(w.Ok());
  std::atomic<bool> started{false}, done{false};
  std::atomic<os::DWORD> result{0};
  std::atomic<long long> elapsedMs{0};
  std::thread waiter([&] {
    // This is set before the wait begins, so the first signal may arrive too early to interrupt
    // anything; the repeated signals below cover that.
    started = true;
    const auto start = Clock::now();
    result = os::WaitForSingleObject(w.handle, 600);
    elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    done = true;
  });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return started.load(); }, 10s));
  // Keep interrupting until the wait is over: each interruption must resume
  // with what is left, neither returning early nor starting the limit anew.
  const pthread_t target = waiter.native_handle();
  const auto deadline = Clock::now() + 10s;
  // A signal goes out about every 5 ms, so a 600 ms wait meets roughly a hundred of them. A wait
  // that restarted its full limit would go on until the 10 s deadline stops the signals, then end
  // near 10.6 s and fail the 5000 ms check instead of hanging the test.
  while (!done && Clock::now() < deadline) {
    ::pthread_kill(target, SIGUSR1);
    testsupport::WaitUntil([&] { return done.load(); }, 5ms);
  }
  // The waiter uses locals by reference, so it must be finished before they are read for the
  // verdict or destroyed.
  waiter.join();
  ::sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ(result.load(), os::WAIT_TIMEOUT);
  EXPECT_GE(elapsedMs.load(), 600);
  EXPECT_LT(elapsedMs.load(), 5000) << "an interruption restarted the full limit";
  // Without this count the test could pass although no signal had reached the handler.
  EXPECT_GE(gSignalsSeen.load(), 2);
}

TEST(ProcessWait, WaitServingSentMessagesSeesTheEndToo) {
  WaitedChild w;
  ASSERT_TRUE(w.Ok());
  // The child is still alive here, so the later WAIT_OBJECT_0 can only come from its end.
  EXPECT_EQ(os::WaitServingSentMessages(w.handle, 0), os::WAIT_TIMEOUT);
  ASSERT_TRUE(w.child->Write("exit\n"));
  EXPECT_EQ(os::WaitServingSentMessages(w.handle, 10000), os::WAIT_OBJECT_0);
}

}  // namespace

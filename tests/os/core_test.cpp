// Handles, the last error, deadlines and threads: the core every service stands on.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "os/base/Handles.h"
#include "os/base/LastError.h"
#include "os/base/Wait.h"
#include "os/thread/Thread.h"
#include "support/ChildProcess.h"

namespace {

using namespace std::chrono_literals;

// Closes values that no call in this test returned, from zero up to all 32 bits set.
TEST(Handles, CloseOfUnknownValuesFailsWithInvalidHandle) {
  for (const os::HANDLE value : {os::HANDLE{0}, os::HANDLE{1}, os::HANDLE{0xFFFFFFFFu}, os::HANDLE{0x12345678}}) {
    // Cleared in each round, or the error left by the previous value would satisfy the check for
    // this one.
    os::SetLastError(0);
    EXPECT_EQ(os::CloseHandle(value), os::kFalse) << value;
    EXPECT_EQ(os::GetLastError(), os::ERROR_INVALID_HANDLE) << value;
  }
}

// A closed handle must fail in the same way as one that never existed, both for waiting and for a
// second close.
TEST(Handles, WaitOnZeroOrClosedHandleFails) {
  EXPECT_EQ(os::WaitForSingleObject(0, 0), os::WAIT_FAILED);
  EXPECT_EQ(os::GetLastError(), os::ERROR_INVALID_HANDLE);
  const os::HANDLE thread = os::CreateThread(nullptr, 0, [](void*) -> os::DWORD { return 7; }, nullptr, 0, nullptr);
  ASSERT_NE(thread, 0u);
  // The thread has ended before its handle is closed, so the failures below come from the closed
  // handle and not from a thread still running.
  ASSERT_EQ(os::WaitForSingleObject(thread, 10000), os::WAIT_OBJECT_0);
  ASSERT_EQ(os::CloseHandle(thread), os::kTrue);
  // Nothing may create a handle between the close and these two checks, since a new one could be
  // given the same value.
  EXPECT_EQ(os::WaitForSingleObject(thread, 0), os::WAIT_FAILED);
  EXPECT_EQ(os::CloseHandle(thread), os::kFalse);
}

// Keeps 200 handles open together. Their threads end quickly, but an ended thread's handle is
// still open and its value must stay taken.
TEST(Handles, ValuesAreNotReusedWhileOpen) {
  std::vector<os::HANDLE> open;
  for (int i = 0; i < 200; ++i) {
    open.push_back(os::CreateThread(nullptr, 0, [](void*) -> os::DWORD { return 0; }, nullptr, 0, nullptr));
  }
  // Sorting brings equal values side by side, where adjacent_find can see them. Two failed
  // creations would show up here as a pair of zeros, and a single one makes the wait below fail.
  std::sort(open.begin(), open.end());
  EXPECT_EQ(std::adjacent_find(open.begin(), open.end()), open.end());
  for (const auto h : open) {
    EXPECT_EQ(os::WaitForSingleObject(h, 10000), os::WAIT_OBJECT_0);
    os::CloseHandle(h);
  }
}

TEST(Threads, HandleIsSignalledAtTheEndAndKeepsTheExitCode) {
  const os::HANDLE thread = os::CreateThread(nullptr, 0, [](void*) -> os::DWORD { return 42; }, nullptr, 0, nullptr);
  ASSERT_NE(thread, 0u);
  EXPECT_EQ(os::WaitForSingleObject(thread, 10000), os::WAIT_OBJECT_0);
  // A limit of 0 succeeds only if the first wait left the handle signalled.
  EXPECT_EQ(os::WaitForSingleObject(thread, 0), os::WAIT_OBJECT_0) << "stays signalled";
  // Starts at a value other than 42, so the expected code can only come from the call.
  os::DWORD code = 0;
  EXPECT_EQ(os::GetExitCodeThread(thread, &code), os::kTrue);
  EXPECT_EQ(code, 42u);
  os::CloseHandle(thread);
}

TEST(Threads, TerminateEndsASleepingThreadPromptlyAndUnwindsIt) {
  // Static because a lambda without captures and a local struct can't use the test's automatic
  // variables, and atomic because the ended thread writes it.
  static std::atomic<bool> unwound{false};
  struct Guard {
    ~Guard() { unwound = true; }
  };
  // Reset for runs that repeat the test in one process, as the static keeps its value.
  unwound = false;
  const os::HANDLE thread = os::CreateThread(
      nullptr, 0,
      [](void*) -> os::DWORD {
        Guard guard;
        os::Sleep(os::INFINITE);
        return 1;
      },
      nullptr, 0, nullptr);
  ASSERT_NE(thread, 0u);
  // The timeout shows that the thread is still running, and the 50 ms give it time to build its
  // guard and fall asleep.
  EXPECT_EQ(os::WaitForSingleObject(thread, 50), os::WAIT_TIMEOUT);
  const auto start = std::chrono::steady_clock::now();
  // The code 5 differs from the 1 the function would return, so the check below can tell
  // termination from an ordinary return.
  EXPECT_EQ(os::TerminateThread(thread, 5), os::kTrue);
  EXPECT_EQ(os::WaitForSingleObject(thread, 10000), os::WAIT_OBJECT_0);
  // The wait allows 10 seconds but this only 5, so a slow end is reported even when the wait
  // succeeds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Read straight after the wait, so the unwinding must be complete by the time the end is
  // signalled.
  EXPECT_TRUE(unwound.load());
  os::DWORD code = 0;
  os::GetExitCodeThread(thread, &code);
  EXPECT_EQ(code, 5u);
  EXPECT_EQ(os::TerminateThread(thread, 0), os::kTrue) << "an ended thread is unaffected";
  os::CloseHandle(thread);
}

TEST(Threads, CreationFailureIsReported) {
  os::SetThreadCreationForTesting(os::ThreadCreation::Fails);
  const os::HANDLE thread = os::CreateThread(nullptr, 0, [](void*) -> os::DWORD { return 0; }, nullptr, 0, nullptr);
  // Switched back before the checks, so later tests can create threads again.
  os::SetThreadCreationForTesting(os::ThreadCreation::Works);
  EXPECT_EQ(thread, 0u);
  EXPECT_NE(os::GetLastError(), 0u);
  EXPECT_NE(os::LastErrorDetail().find("pthread_create"), std::string::npos);
}

// Compares with the count at the start, not with zero, as other threads may be running. The three
// parts cover a return, a termination and a failed creation.
TEST(Threads, RunningCountDropsBeforeTheEndIsSignalled) {
  // Checked right after each wait: whoever wakes on a thread's end must see it counted out.
  const std::size_t before = os::RunningThreadCount();
  const os::HANDLE returned = os::CreateThread(nullptr, 0, [](void*) -> os::DWORD { return 7; }, nullptr, 0, nullptr);
  ASSERT_NE(returned, 0u);
  ASSERT_EQ(os::WaitForSingleObject(returned, 10000), os::WAIT_OBJECT_0);
  EXPECT_EQ(os::RunningThreadCount(), before) << "ended by returning; its handle is still open";
  os::CloseHandle(returned);

  const os::HANDLE sleeper = os::CreateThread(
      nullptr, 0,
      [](void*) -> os::DWORD {
        os::Sleep(os::INFINITE);
        return 0;
      },
      nullptr, 0, nullptr);
  ASSERT_NE(sleeper, 0u);
  // The new thread may not have run yet, so it has to be counted by the time CreateThread returns.
  EXPECT_EQ(os::RunningThreadCount(), before + 1);
  ASSERT_EQ(os::TerminateThread(sleeper, 0), os::kTrue);
  ASSERT_EQ(os::WaitForSingleObject(sleeper, 10000), os::WAIT_OBJECT_0);
  EXPECT_EQ(os::RunningThreadCount(), before) << "ended by termination";
  os::CloseHandle(sleeper);

  os::SetThreadCreationForTesting(os::ThreadCreation::Fails);
  EXPECT_EQ(os::CreateThread(nullptr, 0, [](void*) -> os::DWORD { return 0; }, nullptr, 0, nullptr), 0u);
  os::SetThreadCreationForTesting(os::ThreadCreation::Works);
  EXPECT_EQ(os::RunningThreadCount(), before) << "a thread never made is not counted";
}

// Checks only the lower bound, since a busy machine may wake the thread much later than 20 ms.
TEST(Sleep, WaitsAtLeastTheLimit) {
  const auto start = std::chrono::steady_clock::now();
  os::Sleep(20);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

}  // namespace

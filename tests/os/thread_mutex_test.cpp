// TerminateThread against named mutexes: a thread blocked in a mutex wait
// and a thread holding a mutex while it sleeps.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "MutexPeer.h"
#include "os/base/Handles.h"
#include "os/base/LastError.h"
#include "os/base/Wait.h"
#include "os/sync/Mutex.h"
#include "os/thread/Thread.h"
#include "support/ChildProcess.h"

namespace {

using namespace std::chrono_literals;
using mutextest::MutexPeer;

// Shared by the test and the thread it starts. It lives on the test's stack, so the thread must
// have ended before the test returns; the flags are atomic because one side polls what the other
// sets.
struct Worker {
  std::string name;
  os::HANDLE shared = 0;  // the test's handle, or 0 to open one of its own
  std::atomic<bool> started{false};
  std::atomic<bool> holds{false};
  std::atomic<bool> unwound{false};
  std::atomic<os::DWORD> result{0xDEAD};
};


// Sets the flag when its scope is left, which shows that a terminated thread still ran the
// destructors on its stack.
struct UnwindMark {
  std::atomic<bool>& flag;
  ~UnwindMark() { flag = true; }
};

os::DWORD WaitThenSleep(void* raw) {
  auto& w = *static_cast<Worker*>(raw);
  // Declared before guard and so destroyed after it: once unwound is true, the thread's own handle
  // has been closed too.
  UnwindMark mark{w.unwound};
  const os::HANDLE own = w.shared == 0 ? os::CreateMutexA(nullptr, os::kFalse, w.name.c_str()) : 0;
  const os::ScopedHandle guard(own);  // closed on every way out, termination included
  w.started = true;
  w.result = os::WaitForSingleObject(w.shared != 0 ? w.shared : own, os::INFINITE);
  w.holds = true;
  // The mutex is kept on purpose, so that termination strikes a thread that owns it.
  os::Sleep(os::INFINITE);
  return 1;
}

TEST(ThreadMutex, TerminateEndsAThreadBlockedInAMutexWaitPromptly) {
  const std::string name = testsupport::UniqueName("blocked");
  // The test thread owns the mutex from its creation, which is what makes the worker block.
  const os::HANDLE mine = os::CreateMutexA(nullptr, os::kTrue, name.c_str());
  ASSERT_NE(mine, 0u);
  Worker w;
  w.name = name;
  const os::HANDLE thread = os::CreateThread(nullptr, 0, WaitThenSleep, &w, 0, nullptr);
  ASSERT_NE(thread, 0u);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return w.started.load(); }, 10s));
  EXPECT_EQ(os::WaitForSingleObject(thread, 100), os::WAIT_TIMEOUT) << "it waits for the mutex";

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(os::TerminateThread(thread, 0), os::kTrue);
  EXPECT_EQ(os::WaitForSingleObject(thread, 10000), os::WAIT_OBJECT_0);
  // The wait above would accept up to 10 s; this narrower bound makes a slow termination fail as
  // well.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(w.unwound.load());
  // holds is set right after the wait returns, so false means the thread ended inside it.
  EXPECT_FALSE(w.holds.load());
  os::CloseHandle(thread);

  // The terminated waiter never took the mutex: once released it is plainly free.
  EXPECT_EQ(os::ReleaseMutex(mine), os::kTrue);
  MutexPeer peer;
  EXPECT_EQ(peer.Ask("open " + name), "opened 183");
  EXPECT_EQ(peer.Ask("wait 5000"), "wait 0");
  os::CloseHandle(mine);
}

enum class HandleOf { TheThread, TheTest };
enum class NextWaiter { InThisProcess, InAnotherProcess };

// Crosses whose handle the holder used with where the next waiter lives, four cases in all. With
// TheThread the holder's own handle is closed during unwinding while it still owns the mutex, and
// the mutex must come out abandoned all the same.
class TerminatedHolder : public testing::TestWithParam<std::tuple<HandleOf, NextWaiter>> {};

TEST_P(TerminatedHolder, EndsPromptlyAndLeavesTheMutexAbandoned) {
  const auto [handleOf, nextWaiter] = GetParam();
  const std::string name = testsupport::UniqueName("holder");
  const os::HANDLE mine = os::CreateMutexA(nullptr, os::kFalse, name.c_str());
  ASSERT_NE(mine, 0u);
  Worker w;
  w.name = name;
  w.shared = handleOf == HandleOf::TheTest ? mine : 0;
  const os::HANDLE thread = os::CreateThread(nullptr, 0, WaitThenSleep, &w, 0, nullptr);
  ASSERT_NE(thread, 0u);
  // Waiting for holds rather than started makes sure the thread owns the mutex before it is
  // terminated.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return w.holds.load(); }, 10s));
  EXPECT_EQ(w.result.load(), os::WAIT_OBJECT_0);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(os::TerminateThread(thread, 0), os::kTrue);
  EXPECT_EQ(os::WaitForSingleObject(thread, 10000), os::WAIT_OBJECT_0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(w.unwound.load());
  os::CloseHandle(thread);

  if (nextWaiter == NextWaiter::InThisProcess) {
    EXPECT_EQ(os::WaitForSingleObject(mine, 10000), os::WAIT_ABANDONED);
    // An abandoned wait still hands over ownership, so this thread can and must release the mutex.
    EXPECT_EQ(os::ReleaseMutex(mine), os::kTrue);
  } else {
    MutexPeer peer;
    EXPECT_EQ(peer.Ask("open " + name), "opened 183");
    // The peer reports the wait's result as a number: 128 is WAIT_ABANDONED, as in the branch
    // above.
    EXPECT_EQ(peer.Ask("wait 10000"), "wait 128");
    EXPECT_EQ(peer.Ask("release"), "release 1");
  }
  // Kept open until here so that the named mutex exists for the next waiter after the holder has
  // gone.
  os::CloseHandle(mine);
}

INSTANTIATE_TEST_SUITE_P(All, TerminatedHolder,
                         testing::Combine(testing::Values(HandleOf::TheThread, HandleOf::TheTest),
                                          testing::Values(NextWaiter::InThisProcess, NextWaiter::InAnotherProcess)));

}  // namespace

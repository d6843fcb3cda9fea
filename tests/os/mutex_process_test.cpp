// Named mutexes between real processes: handoff, abandonment, limits,
// ownership and the existence of a name.
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "os/base/Handles.h"
#include "os/base/LastError.h"
#include "os/base/Wait.h"
#include "os/sync/Mutex.h"
#include "MutexPeer.h"
#include "support/ChildProcess.h"

namespace {

using namespace std::chrono_literals;
using mutextest::MutexPeer;

// The scheduler state letter of a thread of this process ('S' while it
// sleeps in a blocking call), from /proc/self/task/TID/stat.
char ThreadState(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

using os::ScopedHandle;

TEST(MutexProcess, TwoLoopingProcessesAlternateOnEveryRelease) {
  const std::string name = testsupport::UniqueName("handoff");
  char path[] = "/tmp/lab4-handoff-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);

  // The test holds the mutex until both loops are queued on it, so neither
  // runs rounds alone at the start.
  ScopedHandle mine(os::CreateMutexA(nullptr, os::kTrue, name.c_str()));
  ASSERT_NE(mine.Get(), 0u);
  MutexPeer a;
  MutexPeer b;
  ASSERT_EQ(a.Ask("open " + name), "opened 183");
  ASSERT_EQ(b.Ask("open " + name), "opened 183");
  constexpr int kRounds = 300;
  EXPECT_EQ(a.Ask("loop " + std::to_string(kRounds) + " " + path + " A"), "looping");
  EXPECT_EQ(b.Ask("loop " + std::to_string(kRounds) + " " + path + " B"), "looping");
  ASSERT_EQ(os::ReleaseMutex(mine.Get()), os::kTrue);
  EXPECT_EQ(a.Next(60s), "loop-done");
  EXPECT_EQ(b.Next(60s), "loop-done");

  std::ifstream in(path);
  const std::string turns((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ::unlink(path);
  ASSERT_EQ(turns.size(), 2u * kRounds);
  // Count from the first turn of the second process, when both were looping.
  const std::size_t start = turns.find(turns[0] == 'A' ? 'B' : 'A');
  ASSERT_NE(start, std::string::npos);
  int repeats = 0;
  for (std::size_t i = start + 1; i < turns.size(); ++i) repeats += turns[i] == turns[i - 1];
  // Priority inheritance hands over strictly; without it the releaser takes
  // the mutex back almost every time. A preempted process may miss a turn.
  EXPECT_LE(repeats, 6) << turns;
}

enum class WaiterArrives { BeforeTheKill, AfterTheKill };

class KilledOwner : public testing::TestWithParam<WaiterArrives> {};

TEST_P(KilledOwner, NextWaiterGetsAbandonedAndOwnsAUsableMutex) {
  const std::string name = testsupport::UniqueName("killed");
  MutexPeer owner;
  ASSERT_EQ(owner.Ask("open " + name), "opened 0");
  ASSERT_EQ(owner.Ask("wait 0"), "wait 0");
  ScopedHandle mine(os::CreateMutexA(nullptr, os::kFalse, name.c_str()));
  ASSERT_NE(mine.Get(), 0u);

  os::DWORD result = 0;
  if (GetParam() == WaiterArrives::BeforeTheKill) {
    std::atomic<pid_t> tid{0};
    std::thread waiter([&] {
      tid = static_cast<pid_t>(::syscall(SYS_gettid));
      result = os::WaitForSingleObject(mine.Get(), 20000);
    });
    // Killed only once the waiter sleeps in the kernel on the mutex.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return tid != 0 && ThreadState(tid) == 'S'; }, 10s));
    owner.Child().Kill();
    waiter.join();
  } else {
    owner.Child().Kill();
    ASSERT_TRUE(owner.Child().Wait(10s).has_value());
    result = os::WaitForSingleObject(mine.Get(), 20000);
  }
  EXPECT_EQ(result, os::WAIT_ABANDONED);
  if (GetParam() == WaiterArrives::BeforeTheKill) {
    // The waiter thread owned it and ended holding it: abandoned once more.
    EXPECT_EQ(os::ReleaseMutex(mine.Get()), os::kFalse);
    EXPECT_EQ(os::WaitForSingleObject(mine.Get(), 5000), os::WAIT_ABANDONED);
  }
  // This thread owns it now, and the mutex was made consistent: it works on.
  EXPECT_EQ(os::ReleaseMutex(mine.Get()), os::kTrue);
  EXPECT_EQ(os::WaitForSingleObject(mine.Get(), 5000), os::WAIT_OBJECT_0);
  EXPECT_EQ(os::ReleaseMutex(mine.Get()), os::kTrue);
  MutexPeer next;
  EXPECT_EQ(next.Ask("open " + name), "opened 183");
  EXPECT_EQ(next.Ask("wait 5000"), "wait 0");
}

INSTANTIATE_TEST_SUITE_P(Both, KilledOwner,
                         testing::Values(WaiterArrives::BeforeTheKill, WaiterArrives::AfterTheKill));

// An owner thread of the other process that ends holding the mutex, by
// termination in its Sleep or by returning.
struct ThreadEnd {
  const char* command;
  const char* extraCommand;  // sent after the thread holds it, or null
};

class EndedOwnerThread : public testing::TestWithParam<ThreadEnd> {};

TEST_P(EndedOwnerThread, LeavesTheMutexAbandoned) {
  const std::string name = testsupport::UniqueName("ended");
  MutexPeer peer;
  ASSERT_EQ(peer.Ask("open " + name), "opened 0");
  ScopedHandle mine(os::CreateMutexA(nullptr, os::kFalse, name.c_str()));
  ASSERT_NE(mine.Get(), 0u);
  peer.Send(GetParam().command);
  ASSERT_EQ(peer.Next(), "thread-wait 0");
  if (GetParam().extraCommand != nullptr) peer.Send(GetParam().extraCommand);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(peer.Next(), "thread-ended 0");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(os::WaitForSingleObject(mine.Get(), 10000), os::WAIT_ABANDONED);
  EXPECT_EQ(os::ReleaseMutex(mine.Get()), os::kTrue);
  // The process that lost its thread can take it again normally.
  EXPECT_EQ(peer.Ask("wait 5000"), "wait 0");
}

INSTANTIATE_TEST_SUITE_P(Both, EndedOwnerThread,
                         testing::Values(ThreadEnd{"thread-hold", "thread-terminate"},
                                         ThreadEnd{"thread-return", nullptr}));

TEST(MutexProcess, LimitPassesWhileAnotherProcessHoldsIt) {
  const std::string name = testsupport::UniqueName("limit");
  MutexPeer owner;
  ASSERT_EQ(owner.Ask("open " + name), "opened 0");
  ASSERT_EQ(owner.Ask("wait 0"), "wait 0");
  ScopedHandle mine(os::CreateMutexA(nullptr, os::kFalse, name.c_str()));
  EXPECT_EQ(os::WaitForSingleObject(mine.Get(), 0), os::WAIT_TIMEOUT);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(os::WaitForSingleObject(mine.Get(), 200), os::WAIT_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  // A non-owner's release fails and changes nothing.
  EXPECT_EQ(os::ReleaseMutex(mine.Get()), os::kFalse);
  EXPECT_EQ(os::GetLastError(), os::ERROR_NOT_OWNER);
  EXPECT_EQ(os::WaitForSingleObject(mine.Get(), 0), os::WAIT_TIMEOUT);
  EXPECT_EQ(owner.Ask("release"), "release 1");
  EXPECT_EQ(os::WaitForSingleObject(mine.Get(), 5000), os::WAIT_OBJECT_0);
  EXPECT_EQ(owner.Ask("release"), "release 0 288");
  EXPECT_EQ(os::ReleaseMutex(mine.Get()), os::kTrue);
}

TEST(MutexProcess, InitialOwnerAcquiresOnlyWhenTheCallCreatedIt) {
  const std::string name = testsupport::UniqueName("initial");
  ScopedHandle mine(os::CreateMutexA(nullptr, os::kTrue, name.c_str()));
  ASSERT_NE(mine.Get(), 0u);
  EXPECT_EQ(os::GetLastError(), os::ERROR_SUCCESS);
  MutexPeer peer;
  // Opening it with initial ownership neither acquires nor waits.
  EXPECT_EQ(peer.Ask("open-own " + name), "opened 183");
  EXPECT_EQ(peer.Ask("wait 200"), "wait 258");
  EXPECT_EQ(peer.Ask("release"), "release 0 288");
  EXPECT_EQ(os::ReleaseMutex(mine.Get()), os::kTrue);
  EXPECT_EQ(peer.Ask("wait 5000"), "wait 0");
}

TEST(MutexProcess, ClosingTheLastHandleWhileOwningReleasesIt) {
  const std::string name = testsupport::UniqueName("closeowned");
  ScopedHandle mine(os::CreateMutexA(nullptr, os::kTrue, name.c_str()));
  MutexPeer peer;
  ASSERT_EQ(peer.Ask("open " + name), "opened 183");
  peer.Send("wait 20000");
  mine.Close();
  EXPECT_EQ(peer.Next(), "wait 0");
}

enum class HolderLeaves { Killed, ClosesItsHandle };

class NameExistence : public testing::TestWithParam<HolderLeaves> {};

TEST_P(NameExistence, FollowsTheOpenHandles) {
  const std::string name = testsupport::UniqueName("exists");
  MutexPeer holder;
  ASSERT_EQ(holder.Ask("open " + name), "opened 0");
  {
    ScopedHandle seen(os::CreateMutexA(nullptr, os::kFalse, name.c_str()));
    ASSERT_NE(seen.Get(), 0u);
    EXPECT_EQ(os::GetLastError(), os::ERROR_ALREADY_EXISTS);
  }
  // Holding it (and even a held mutex) must not outlive the holder.
  ASSERT_EQ(holder.Ask("wait 0"), "wait 0");
  if (GetParam() == HolderLeaves::Killed) {
    holder.Child().Kill();
    ASSERT_TRUE(holder.Child().Wait(10s).has_value());
  } else {
    ASSERT_EQ(holder.Ask("release"), "release 1");
    ASSERT_EQ(holder.Ask("close"), "closed 1");
  }
  ScopedHandle fresh(os::CreateMutexA(nullptr, os::kFalse, name.c_str()));
  ASSERT_NE(fresh.Get(), 0u);
  EXPECT_EQ(os::GetLastError(), os::ERROR_SUCCESS);
  // A fresh mutex, not the remains of the old one.
  EXPECT_EQ(os::WaitForSingleObject(fresh.Get(), 5000), os::WAIT_OBJECT_0);
  EXPECT_EQ(os::ReleaseMutex(fresh.Get()), os::kTrue);
  // And now this process is the one that makes it exist.
  MutexPeer other;
  EXPECT_EQ(other.Ask("open " + name), "opened 183");
}

TEST(MutexProcess, OfManyProcessesOpeningANewNameAtOnceExactlyOneCreatesIt) {
  const std::string name = testsupport::UniqueName("race");
  constexpr int kProcesses = 8;
  std::vector<std::unique_ptr<MutexPeer>> peers;
  for (int i = 0; i < kProcesses; ++i) peers.push_back(std::make_unique<MutexPeer>());
  // Sent to all before any answer is read, so the opens overlap as far as they can.
  for (auto& peer : peers) peer->Send("open " + name);
  int created = 0;
  int existed = 0;
  for (auto& peer : peers) {
    const std::string answer = peer->Next();
    created += answer == "opened 0";
    existed += answer == "opened 183";
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(existed, kProcesses - 1);
  // And they all share one working mutex.
  EXPECT_EQ(peers[0]->Ask("wait 0"), "wait 0");
  EXPECT_EQ(peers[kProcesses - 1]->Ask("wait 0"), "wait 258");
}

INSTANTIATE_TEST_SUITE_P(Both, NameExistence, testing::Values(HolderLeaves::Killed, HolderLeaves::ClosesItsHandle));

}  // namespace

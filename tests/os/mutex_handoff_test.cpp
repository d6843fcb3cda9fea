// The hand-off of a named mutex between two processes: a release at any
// moment of the waiter's slices goes to the waiter, however soon the
// releaser asks again and through whichever handle; and a waiter that is
// terminated leaves its wait at once, so that its mutex file can go.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MutexPeer.h"
#include "WindowTestSupport.h"
#include "os/base/Handles.h"
#include "os/base/LastError.h"
#include "os/base/Wait.h"
#include "os/sync/Mutex.h"
#include "support/ChildProcess.h"
#include "support/ProcessState.h"
#include "support/DirectoryContents.h"

namespace {

using namespace std::chrono_literals;
using mutextest::MutexPeer;
using os::ScopedHandle;

std::int64_t NowNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Returns when CLOCK_MONOTONIC reads `at`: asleep until shortly before,
// then spinning, so that what follows lands within a microsecond or so.
void PassTime(std::int64_t at) {
  constexpr std::int64_t kSpin = 300'000;
  if (const std::int64_t wake = at - kSpin; wake > NowNanoseconds()) {
    const timespec until{static_cast<time_t>(wake / 1'000'000'000), static_cast<long>(wake % 1'000'000'000)};
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) != 0) {
    }
  }
  while (NowNanoseconds() < at) {
  }
}

// The scheduler state letter of a thread of another process.
char ThreadState(pid_t pid, const std::string& tid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + tid + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// The waiter looks again every kSlice; it begins its wait at a moment the
// test sets, kLead after the command, or says how late. The releaser lets go at a moment
// around the end of the waiter's first slice, then asks again at once for
// kAskAgainMilliseconds.
constexpr auto kSlice = std::chrono::microseconds(5ms);
constexpr std::int64_t kLeadNanoseconds = 3'000'000;
constexpr os::DWORD kAskAgainMilliseconds = 5;

enum class Releaser { KeepsItsHandle, ReopensIt };

std::string ToString(Releaser releaser) {
  return releaser == Releaser::KeepsItsHandle ? "KeepsItsHandle" : "ReopensIt";
}

// When the release comes. The slice's end on the clock is not when the
// waiter is out of its sleep: the system wakes it some microseconds to a
// millisecond later (a virtual machine's idle processor is slow to wake),
// so the releaser watches the waiter from shortly before the end and
// counts from the moment it sees it woken, when the waiter spends some
// microseconds between its two slices.
enum class From { TheSliceEnd, TheWaiterAwake };
struct ReleaseAt {
  From from;
  int microseconds;
};

// The waiter asleep well before the end; a sweep 1 us apart after the
// waiter is seen awake, eight times over (it is out of its sleep only for
// a few of those microseconds); the waiter in its second slice.
std::vector<ReleaseAt> ReleaseMoments() {
  std::vector<ReleaseAt> moments{{From::TheSliceEnd, -2000}, {From::TheSliceEnd, -20}};
  for (int round = 0; round < 8; ++round) {
    for (int us = 0; us <= 30; ++us) moments.push_back({From::TheWaiterAwake, us});
  }
  moments.push_back({From::TheSliceEnd, 2000});
  return moments;
}

std::string Describe(const ReleaseAt& at) {
  return std::to_string(at.microseconds) + " us after " +
         (at.from == From::TheSliceEnd ? "the end of the waiter's first slice" : "the waiter was seen awake");
}

// Whether the waiter is seen asleep ('S') within a generous while; watched
// without pause, so that a sleep of a few milliseconds is not missed.
bool SeenAsleep(const ProcessState& waiter) {
  const std::int64_t giveUp = NowNanoseconds() + 10'000'000'000;
  while (waiter.Read() != 'S') {
    if (NowNanoseconds() >= giveUp) return false;
  }
  return true;
}

// Returns at the moment to release.
void PassTimeUntil(const ReleaseAt& at, std::int64_t sliceEnd, const ProcessState& waiter) {
  if (at.from == From::TheSliceEnd) return PassTime(sliceEnd + at.microseconds * 1000LL);
  PassTime(sliceEnd - 100'000);
  // Seen awake, or given up on after a while (a waiter that began late).
  const std::int64_t giveUp = sliceEnd + 5'000'000;
  std::int64_t now = NowNanoseconds();
  while (waiter.Read() == 'S' && now < giveUp) now = NowNanoseconds();
  PassTime(now + at.microseconds * 1000LL);
}

class HandOffAroundTheSliceEnd : public testing::TestWithParam<Releaser> {};

TEST_P(HandOffAroundTheSliceEnd, EveryReleaseGoesToTheWaiter) {
  MutexPeer waiter;
  const ProcessState waiterState(waiter.Child().Pid());
  int takenBack = 0;
  const std::vector<ReleaseAt> moments = ReleaseMoments();
  for (const ReleaseAt& at : moments) {
    SCOPED_TRACE("released " + Describe(at));
    const std::string name = testsupport::UniqueName("slice");
    std::optional<ScopedHandle> mine;
    mine.emplace(os::CreateMutexA(nullptr, os::kTrue, name.c_str()));
    ASSERT_NE(mine->Get(), 0u) << os::LastErrorDetail();
    ASSERT_EQ(waiter.Ask("open " + name), "opened 183");

    const std::int64_t begins = NowNanoseconds() + kLeadNanoseconds;
    waiter.Send("wait-sliced-at " + std::to_string(begins) + " 10000 " + std::to_string(kSlice.count()));
    // Released only once the waiter waits: before that, it would rightly be the releaser's.
    const std::string waiting = waiter.Next();
    ASSERT_EQ(waiting.rfind("waiting ", 0), 0u) << waiting;
    const std::int64_t began = begins + std::stoll(waiting.substr(8));
    // And asleep in it: on a busy machine it may lose its processor for
    // milliseconds between saying so and beginning to wait.
    ASSERT_TRUE(SeenAsleep(waiterState));
    PassTimeUntil(at, began + std::chrono::nanoseconds(kSlice).count(), waiterState);
    ASSERT_EQ(os::ReleaseMutex(mine->Get()), os::kTrue);
    if (GetParam() == Releaser::ReopensIt) {
      mine.reset();
      mine.emplace(os::CreateMutexA(nullptr, os::kFalse, name.c_str()));
      ASSERT_NE(mine->Get(), 0u) << os::LastErrorDetail();
    }
    // The waiter holds it until told otherwise, so this wait must run out.
    const os::DWORD again = os::WaitForSingleObject(mine->Get(), kAskAgainMilliseconds);
    EXPECT_EQ(again, os::WAIT_TIMEOUT) << "the releaser took the mutex back";
    if (again == os::WAIT_OBJECT_0) {
      ++takenBack;
      os::ReleaseMutex(mine->Get());
    }
    EXPECT_EQ(waiter.Next(), "wait 0");
    EXPECT_EQ(waiter.Ask("release"), "release 1");
    // Once let go with nobody waiting, it is plainly the releaser's again.
    EXPECT_EQ(os::WaitForSingleObject(mine->Get(), 5000), os::WAIT_OBJECT_0);
    EXPECT_EQ(os::ReleaseMutex(mine->Get()), os::kTrue);
    EXPECT_EQ(waiter.Ask("close"), "closed 1");
  }
  EXPECT_EQ(takenBack, 0) << "of " << moments.size() << " releases, taken back by the releaser";
}

INSTANTIATE_TEST_SUITE_P(Both, HandOffAroundTheSliceEnd,
                         testing::Values(Releaser::KeepsItsHandle, Releaser::ReopensIt),
                         [](const testing::TestParamInfo<Releaser>& info) { return ToString(info.param); });

// A copy whose worker waits for the turn held by the other copy, and which
// then ends: it terminates its worker and gives it `allowanceMilliseconds`,
// as a closing copy does (100 ms), or a generous 10 s with slices far
// longer than that, where only a wake-up of the sleep itself can end the
// wait in time.
struct TerminatedWaiterCase {
  const char* what;
  long sliceMicroseconds;  // 0: WaitForSingleObject's own
  os::DWORD allowanceMilliseconds;
};

class TerminatedWaiter : public testing::TestWithParam<TerminatedWaiterCase> {};

TEST_P(TerminatedWaiter, LeavesAtOnceAndTheLastHolderRemovesTheFile) {
  const windowtest::PrivateRuntimeDir runtime;  // a directory of mutex files of this test's only
  const std::string name = testsupport::UniqueName("terminated");
  MutexPeer holder;
  ASSERT_EQ(holder.Ask("open " + name), "opened 0");
  ASSERT_EQ(holder.Ask("wait 0"), "wait 0");

  MutexPeer copy;
  copy.Send("thread-wait-own " + name + " " + std::to_string(GetParam().sliceMicroseconds));
  const std::string waiting = copy.Next();
  ASSERT_EQ(waiting.rfind("thread-waiting ", 0), 0u) << waiting;
  const std::string tid = waiting.substr(15);
  // Terminated only once it sleeps in its wait.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return ThreadState(copy.Child().Pid(), tid) == 'S'; }, 10s));
  EXPECT_EQ(copy.Ask("thread-terminate " + std::to_string(GetParam().allowanceMilliseconds)), "thread-ended 0");

  // The waiter's handle went with it: the holder's close is the last anywhere
  // and removes the file at once, while the copy still runs.
  EXPECT_EQ(holder.Ask("close"), "closed 1");
  EXPECT_TRUE(testsupport::MutexFilesIn(runtime.SocketDir()).empty());
  copy.Send("quit");
  EXPECT_TRUE(copy.Child().Wait(10s).has_value());
  EXPECT_TRUE(testsupport::MutexFilesIn(runtime.SocketDir()).empty());
}

// The same copy's worker, terminated in its turn instead: the release comes
// while it waits, so it takes the mutex and holds it when its copy ends.
// Its handle closed as it unwound, but the mapping stays until the thread
// is gone; the copy's end lets it go and removes the file.
TEST(TerminatedOwner, LeavesNoFileOnceItsCopyEnds) {
  const windowtest::PrivateRuntimeDir runtime;
  const std::string name = testsupport::UniqueName("terminatedowner");
  MutexPeer holder;
  ASSERT_EQ(holder.Ask("open " + name), "opened 0");
  ASSERT_EQ(holder.Ask("wait 0"), "wait 0");
  MutexPeer copy;
  copy.Send("thread-wait-own " + name + " 0");
  const std::string waiting = copy.Next();
  ASSERT_EQ(waiting.rfind("thread-waiting ", 0), 0u) << waiting;
  EXPECT_EQ(holder.Ask("release"), "release 1");
  EXPECT_EQ(copy.Next(), "thread-wait 0");
  EXPECT_EQ(holder.Ask("close"), "closed 1");
  EXPECT_EQ(copy.Ask("thread-terminate 100"), "thread-ended 0");
  copy.Send("quit");
  EXPECT_TRUE(copy.Child().Wait(10s).has_value());
  EXPECT_TRUE(testsupport::MutexFilesIn(runtime.SocketDir()).empty());
}

INSTANTIATE_TEST_SUITE_P(Table, TerminatedWaiter,
                         testing::Values(TerminatedWaiterCase{"ClosingCopysAllowance", 0, 100},
                                         TerminatedWaiterCase{"SlicesLongerThanTheTest", 60'000'000, 10'000}),
                         [](const testing::TestParamInfo<TerminatedWaiterCase>& info) { return info.param.what; });

}  // namespace

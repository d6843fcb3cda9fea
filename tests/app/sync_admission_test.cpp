// Admission of copies and the peer commands, driven through the built
// program: real copies in pairs, and the test process as a fake peer where
// the exact commands a copy sends are what matters.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <string>

#include "SyncCopies.h"
#include "os/Handles.h"
#include "os/LastError.h"
#include "os/Mutex.h"
#include "os/MutexName.h"

namespace synctest {
namespace {

constexpr os::WPARAM kStop = 4000, kStart = 4001, kArrived = 4002, kUnused = 4003, kLeft = 4004, kSetPeer = 4005;
constexpr const char* kMainClass = "TQarnOsLab3MainWindow";
constexpr const char* kRefusal = "message Error|You can't run more copy of programm";

using Command = FakePeer::Command;

// This test's PID namespace, which every mutex file name carries.
std::uint64_t PidNamespace() {
  std::string link(64, '\0');
  link.resize(static_cast<std::size_t>(std::max<ssize_t>(0, ::readlink("/proc/self/ns/pid", link.data(), link.size()))));
  return os::ParsePidNamespaceLink(link).value_or(0);
}

// Whether the program, running as process `pid`, has a file of that name
// open (before its exec the child has the test's own files).
bool HasOpen(pid_t pid, const std::string& fileName) {
  std::error_code ignored;
  const std::string process = "/proc/" + std::to_string(pid);
  if (std::filesystem::read_symlink(process + "/exe", ignored).filename() != "qarn-lab4") return false;
  const std::string fds = process + "/fd";
  for (const auto& fd : std::filesystem::directory_iterator(fds, ignored)) {
    const auto target = std::filesystem::read_symlink(fd.path(), ignored);
    if (target.filename() == fileName) return true;
  }
  return false;
}

class AdmissionTest : public CopiesTest {
 protected:
  // Starts a copy and waits until its window is up and its panel set.
  Copy& StartShownCopy() {
    Copy& copy = StartCopy();
    EXPECT_TRUE(copy.WaitForTrace([](const auto& t) { return HasEventPrefix(t, "window ") && LastPanel(t) != ""; }));
    return copy;
  }
  // A refused copy shows the refusal, never a window, and ends by itself.
  void ExpectRefused(Copy& copy) {
    EXPECT_TRUE(copy.WaitForEvent(kRefusal));
    EXPECT_TRUE(copy.EndsCleanly(kEventDeadline));
    EXPECT_FALSE(HasEventPrefix(copy.Trace(), "window ")) << "a refused copy showed a window";
  }
  // Whether the named mutex of this test exists now (someone has it open).
  bool MutexExists(const std::string& base) {
    const os::HANDLE probe = os::CreateMutexA(nullptr, os::kFalse, MutexName(base).c_str());
    const bool existed = os::GetLastError() == os::ERROR_ALREADY_EXISTS;
    if (probe != 0) os::CloseHandle(probe);
    return existed;
  }
};

TEST_F(AdmissionTest, SecondCopyPairsThirdIsRefusedAndTheFirstFallsBackWhenTheSecondCloses) {
  Copy& first = StartShownCopy();
  EXPECT_EQ(LastPanel(first.Trace()), "panel off");

  Copy& second = StartShownCopy();
  EXPECT_TRUE(first.WaitForTrace([](const auto& t) { return LastPanel(t) == "panel on"; }));
  EXPECT_EQ(LastPanel(second.Trace()), "panel on");
  EXPECT_FALSE(HasEvent(second.Trace(), "panel off"));

  const auto firstBefore = first.Trace().size();
  const auto secondBefore = second.Trace().size();
  Copy& third = StartCopy();
  ExpectRefused(third);
  EXPECT_EQ(first.Trace().size(), firstBefore) << "the refused copy changed the first";
  EXPECT_EQ(second.Trace().size(), secondBefore) << "the refused copy changed the second";

  second.Close();
  EXPECT_TRUE(second.EndsCleanly());
  EXPECT_EQ(LastPanel(first.Trace()), "panel off") << "the farewell reaches the peer before the copy ends";

  // The pair is gone: a new copy pairs with the one left.
  Copy& fourth = StartShownCopy();
  EXPECT_TRUE(first.WaitForTrace([](const auto& t) { return LastPanel(t) == "panel on"; }));
  EXPECT_EQ(LastPanel(fourth.Trace()), "panel on");
}

TEST_F(AdmissionTest, WhenTheFirstCopyClosesTheSecondFallsBackAndPairsWithANewCopy) {
  Copy& first = StartShownCopy();
  Copy& second = StartShownCopy();
  ASSERT_TRUE(first.WaitForTrace([](const auto& t) { return LastPanel(t) == "panel on"; }));

  first.Close();
  EXPECT_TRUE(first.EndsCleanly());
  EXPECT_EQ(LastPanel(second.Trace()), "panel off");

  Copy& third = StartShownCopy();
  EXPECT_FALSE(HasEvent(third.Trace(), kRefusal)) << "refused although only one copy ran";
  EXPECT_EQ(LastPanel(third.Trace()), "panel on");
  EXPECT_TRUE(second.WaitForTrace([](const auto& t) { return LastPanel(t) == "panel on"; }));
}

// Copies started together are admitted as if one after the other.
class SimultaneousStartTest : public AdmissionTest, public ::testing::WithParamInterface<int> {};

TEST_P(SimultaneousStartTest, EndUpAsOnePairAndRefusals) {
  const int count = GetParam();
  std::vector<Copy*> started;
  for (int i = 0; i < count; ++i) started.push_back(&StartCopy());

  int refused = 0;
  std::vector<Copy*> running;
  for (Copy* copy : started) {
    ASSERT_TRUE(copy->WaitForTrace([](const auto& t) { return HasEventPrefix(t, "window ") || HasEvent(t, kRefusal); }));
    if (HasEvent(copy->Trace(), kRefusal)) {
      ++refused;
      ExpectRefused(*copy);
    } else {
      running.push_back(copy);
    }
  }
  EXPECT_EQ(refused, count - 2);
  ASSERT_EQ(running.size(), 2u);
  for (Copy* copy : running) {
    EXPECT_TRUE(copy->WaitForTrace([](const auto& t) { return LastPanel(t) == "panel on"; }))
        << "a copy started together with another runs unpaired";
  }
}

INSTANTIATE_TEST_SUITE_P(Copies, SimultaneousStartTest, ::testing::Values(2, 3, 4));

// The test process stands in for the first copy, so it sees exactly what a
// second copy sends and when.
class FakeFirstCopyTest : public AdmissionTest {
 protected:
  void SetUp() override {
    AdmissionTest::SetUp();
    peer_ = std::make_unique<FakePeer>(kMainClass);
    ASSERT_NE(peer_->Handle(), 0u);
  }
  void TearDown() override {
    AdmissionTest::TearDown();
    peer_.reset();
  }
  // Starts the copy and serves its arrival notice and greeting.
  Copy& StartGreetedCopy() {
    Copy& copy = StartCopy();
    EXPECT_TRUE(peer_->ServeUntil([&] { return peer_->Received().size() >= 2; }));
    copy_ = copy.WaitForWindow();
    EXPECT_NE(copy_, 0u);
    EXPECT_EQ(peer_->Received(),
              (std::vector<Command>{{kArrived, 0}, {kSetPeer, static_cast<os::LPARAM>(copy_)}}));
    EXPECT_TRUE(copy.WaitForTrace([](const auto& t) { return LastPanel(t) == "panel on"; }));
    peer_->Forget();
    return copy;
  }

  std::unique_ptr<FakePeer> peer_;
  os::HWND copy_ = 0;
};

TEST_F(FakeFirstCopyTest, ArrivalGreetingAndFarewellInOrder) {
  Copy& copy = StartGreetedCopy();
  EXPECT_TRUE(MutexExists("QarnL4Mutex"));

  copy.Close();
  EXPECT_TRUE(peer_->ServeUntil([&] { return peer_->Received().size() >= 3; }));
  EXPECT_TRUE(copy.EndsCleanly());
  EXPECT_EQ(peer_->Received(), (std::vector<Command>{{kStop, 0}, {kSetPeer, 0}, {kLeft, 0}}));
  EXPECT_FALSE(MutexExists("QarnL4Mutex")) << "the admission mutex outlived the copy that took it";
}

TEST_F(FakeFirstCopyTest, ACopyWhosePeerLeftLetsGoOfTheAdmissionMutexAndSendsNoFarewell) {
  Copy& copy = StartGreetedCopy();
  ASSERT_TRUE(MutexExists("QarnL4Mutex"));

  // The fake peer leaves as a copy does.
  SendCommand(copy_, kStop);
  SendCommand(copy_, kSetPeer, 0);
  SendCommand(copy_, kLeft);
  EXPECT_EQ(LastPanel(copy.Trace()), "panel off");
  EXPECT_TRUE(peer_->Received().empty()) << "Stop without a worker sent something";
  EXPECT_FALSE(MutexExists("QarnL4Mutex")) << "kept the admission mutex with no peer left";

  copy.Close();
  EXPECT_TRUE(copy.EndsCleanly());
  peer_->ServeUntil([] { return false; }, 0ms);  // anything already sent would be served here
  EXPECT_TRUE(peer_->Received().empty()) << "a copy with no peer sent a farewell";
}

TEST_F(AdmissionTest, ACopyThatNeverHadAPeerSendsNoFarewell) {
  Copy& alone = StartShownCopy();
  // Another window of the program's class that the copy does not know.
  FakePeer bystander(kMainClass);
  alone.Close();
  EXPECT_TRUE(alone.EndsCleanly());
  bystander.ServeUntil([] { return false; }, 0ms);
  EXPECT_TRUE(bystander.Received().empty());
}

struct CommandCase {
  const char* name;
  os::WPARAM code;
  os::LPARAM value;
  std::vector<std::string> newEvents;  // in the copy's trace
};

void PrintTo(const CommandCase& c, std::ostream* out) { *out << c.name; }

class PeerCommandTest : public FakeFirstCopyTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(PeerCommandTest, ChangesExactlyWhatItShould) {
  const CommandCase& c = GetParam();
  Copy& copy = StartGreetedCopy();
  if (c.code == kArrived) {  // make the change visible
    SendCommand(copy_, kLeft);
  }
  const auto before = copy.Trace().size();
  SendCommand(copy_, c.code, c.value);
  // The command is handled before the send returns, so whatever it traces is there now.
  const auto trace = copy.Trace();
  std::vector<std::string> added;
  for (auto i = before; i < trace.size(); ++i) added.push_back(trace[i].event);
  EXPECT_EQ(added, c.newEvents);
  EXPECT_TRUE(peer_->Received().empty()) << "the command made the copy tell its peer something";

  // The copy still knows its peer unless the command said otherwise: its farewell shows it.
  copy.Close();
  const bool forgets = c.code == kSetPeer;
  if (!forgets) {
    EXPECT_TRUE(peer_->ServeUntil([&] { return peer_->Received().size() >= 3; }));
  }
  EXPECT_TRUE(copy.EndsCleanly());
  peer_->ServeUntil([] { return false; }, 0ms);
  EXPECT_EQ(peer_->Received().size(), forgets ? 0u : 3u);
}

// An admission mutex that cannot be had at all (here a directory stands
// where its file goes) is no proof that two copies run: the copy says which
// call failed, and runs, unpaired.
TEST_F(AdmissionTest, AnAdmissionMutexThatCannotBeHadIsReportedNotARefusal) {
  Copy& first = StartShownCopy();
  const std::string planted = SocketDir() + "/" + os::MutexFileName(MutexName("QarnL4Mutex"), PidNamespace());
  ASSERT_TRUE(std::filesystem::create_directory(planted));

  Copy& second = StartCopy();
  EXPECT_TRUE(second.WaitForTrace([](const auto& t) { return HasEventPrefix(t, "window "); }))
      << "the copy was refused or never showed its window";
  EXPECT_TRUE(second.WaitForTrace(
      [](const auto& t) { return HasEventPrefix(t, "message Warning|CreateMutexA(\"QarnL4Mutex\") failed: error "); }));
  EXPECT_FALSE(HasEvent(second.Trace(), kRefusal));
  EXPECT_EQ(LastPanel(second.Trace()), "panel off");
  EXPECT_EQ(LastPanel(first.Trace()), "panel off");
  second.Close();
  EXPECT_TRUE(second.EndsCleanly());
  std::filesystem::remove(planted);
}

// A full disk where the mutexes live, as the second copy starts: the
// admission mutex cannot be made, which is no refusal. The private
// directory is a small tmpfs of this test's own mount namespace, filled up.
TEST_F(AdmissionTest, AFullPrivateDirectoryAtTheSecondStartIsReportedNotARefusal) {
  if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "needs a mount namespace: unshare: " << std::strerror(errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "needs private mounts: mount: " << std::strerror(errno);
  }
  const std::string place = SocketDir();
  ASSERT_EQ(::mkdir(place.c_str(), 0700), 0);
  if (::mount("tmpfs", place.c_str(), "tmpfs", 0, "size=512k,mode=0700") != 0) {
    GTEST_SKIP() << "needs to mount a tmpfs: mount: " << std::strerror(errno);
  }
  Copy& first = StartShownCopy();
  {
    std::ofstream filler(place + "/filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) filler.flush();
  }

  Copy& second = StartCopy();
  const auto reported = [](const std::vector<TraceLine>& t) {
    return std::any_of(t.begin(), t.end(), [](const TraceLine& line) {
      return line.event.rfind("message Warning|", 0) == 0 &&
             line.event.find("CreateMutexA(\"QarnL4Mutex\") failed: error ") != std::string::npos;
    });
  };
  EXPECT_TRUE(second.WaitForTrace(reported)) << "no box names the failed call";
  EXPECT_TRUE(HasEventPrefix(second.Trace(), "window ")) << "the copy did not run";
  EXPECT_FALSE(HasEvent(second.Trace(), kRefusal));
  EXPECT_EQ(LastPanel(first.Trace()), "panel off");
  second.Close();
  EXPECT_TRUE(second.EndsCleanly());
  first.Close();
  EXPECT_TRUE(first.EndsCleanly());
  ::umount2(place.c_str(), MNT_DETACH);
}

// A copy waiting for the start-up lock, which another copy holds while it
// starts (here the test), ends at once on SIGTERM, without a window.
TEST_F(AdmissionTest, ACopyWaitingForTheStartupLockEndsAtOnceOnSigterm) {
  const os::ScopedHandle lock(os::CreateMutexA(nullptr, os::kTrue, MutexName("QarnL4StartupMutex").c_str()));
  ASSERT_NE(lock.Get(), 0u);
  Copy& copy = StartCopy();
  // It has started and waits: its start-up lock is open in it.
  const std::string lockFile = os::MutexFileName(MutexName("QarnL4StartupMutex"), PidNamespace());
  ASSERT_TRUE(testsupport::WaitUntil([&] { return HasOpen(copy.Process().Pid(), lockFile); }, kEventDeadline));
  copy.Close();
  EXPECT_TRUE(copy.EndsCleanly()) << "the wait for the start-up lock did not obey SIGTERM";
  EXPECT_FALSE(HasEventPrefix(copy.Trace(), "window "));
  os::ReleaseMutex(lock.Get());
}

INSTANTIATE_TEST_SUITE_P(
    Codes, PeerCommandTest,
    ::testing::Values(CommandCase{"Arrived", kArrived, 0, {"panel on"}},
                      CommandCase{"Left", kLeft, 0, {"panel off"}},
                      CommandCase{"Unused", kUnused, 0, {}},
                      CommandCase{"UnusedWithValue", kUnused, 77, {}},
                      CommandCase{"BelowRange", 3999, 0, {}},
                      CommandCase{"AboveRange", 4006, 0, {}},
                      CommandCase{"Unknown", 123456, 5, {}},
                      CommandCase{"StopWithoutWorker", kStop, 0, {}},
                      CommandCase{"ForgetPeer", kSetPeer, 0, {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace synctest

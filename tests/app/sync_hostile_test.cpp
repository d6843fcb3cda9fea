// Copies of the program against misbehaving peers of the same user and
// against another user's socket: floods, a peer that nests commands without
// end, peers that never answer, and a foreign socket in the directory.
#include <gtest/gtest.h>

#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SyncCopies.h"
#include "os/window/ThreadService.h"
#include "os/window/WindowFrame.h"
#include "support/DirectoryContents.h"
#include "support/TemporaryUser.h"
#include "support/UnixSocket.h"

namespace synctest {
namespace {

constexpr os::WPARAM kStop = 4000, kStart = 4001, kUnused = 4003, kSetPeer = 4005;
constexpr const char* kMainClass = "TQarnOsLab3MainWindow";
constexpr const char* kRefusal = "message Error|You can't run more copy of programm";
// Closing with a peer that does not answer: the farewell gives up after 2 s
// and the worker is waited for no longer than that; well below the 10 s a
// worker wait alone would take.
constexpr auto kClosingDeadline = 8s;


// ---- A flood alongside a counting pair ------------------------------------

enum class FloodKind { Connections, Requests, IdleConnections };

struct FloodCase {
  const char* name;
  FloodKind kind;
  int descriptorLimit;  // of the flooded copy; 0: as inherited
};

void PrintTo(const FloodCase& c, std::ostream* out) { *out << c.name; }

// More connections than the flooded copy has descriptors, held open.
constexpr std::size_t kIdleConnections = 1100;
// What the test itself needs besides them: the copies' pipes, the files it
// reads, the sanitizers' own.
constexpr rlim_t kTestsOwnDescriptors = 256;

// The test process's soft open-file limit raised for the idle connections it
// holds (an ordinary user's is often 1024), put back when it goes. Raised()
// is false, with Why() saying so, when the hard limit leaves no room.
class RaisedDescriptorLimit {
 public:
  explicit RaisedDescriptorLimit(rlim_t wanted) {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) {
      why_ = std::string("getrlimit(RLIMIT_NOFILE): ") + std::strerror(errno);
      return;
    }
    if (saved_.rlim_cur != RLIM_INFINITY && saved_.rlim_cur >= wanted) {
      raised_ = true;
      return;
    }
    if (saved_.rlim_max != RLIM_INFINITY && saved_.rlim_max < wanted) {
      why_ = "the hard open-file limit " + std::to_string(saved_.rlim_max) + " is below the " +
             std::to_string(wanted) + " descriptors the test holds";
      return;
    }
    rlimit raised = saved_;
    raised.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      why_ = std::string("setrlimit(RLIMIT_NOFILE): ") + std::strerror(errno);
      return;
    }
    raised_ = true;
    restore_ = true;
  }
  ~RaisedDescriptorLimit() {
    if (restore_) ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  RaisedDescriptorLimit(const RaisedDescriptorLimit&) = delete;
  RaisedDescriptorLimit& operator=(const RaisedDescriptorLimit&) = delete;
  bool Raised() const { return raised_; }
  const std::string& Why() const { return why_; }

 private:
  rlimit saved_{};
  bool raised_ = false;
  bool restore_ = false;
  std::string why_;
};

// Threads of the test that flood one window's socket until they are stopped.
class Flood {
 public:
  Flood(std::string path, os::HWND window, FloodKind kind) : path_(std::move(path)), window_(window) {
    if (kind == FloodKind::IdleConnections) {
      threads_.emplace_back([this] { Idle(); });
      return;
    }
    for (int i = 0; i < 4; ++i) {
      threads_.emplace_back([this, kind] { kind == FloodKind::Connections ? Connections() : Requests(); });
    }
  }
  ~Flood() {
    stop_ = true;
    for (auto& thread : threads_) thread.join();
  }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;
  long Done() const { return done_.load(); }

 private:
  int Connect() { return testsupport::ConnectToSocket(path_, testsupport::SocketMode::NonBlocking); }
  void Connections() {
    while (!stop_) {
      const int fd = Connect();
      if (fd >= 0) ::close(fd);
      ++done_;
    }
  }
  void Idle() {
    std::vector<int> held;
    while (!stop_ && held.size() < kIdleConnections) {
      const int fd = Connect();
      if (fd >= 0) {
        held.push_back(fd);
        ++done_;
      }
    }
    while (!stop_) {
      pollfd none{-1, 0, 0};
      ::poll(&none, 1, 10);
    }
    for (const int fd : held) ::close(fd);
  }

  // Requests that change nothing, as fast as the window takes them.
  void Requests() {
    std::uint64_t id = 0;
    int fd = -1;
    while (!stop_) {
      if (fd < 0) fd = Connect();
      if (fd < 0) continue;
      os::frame::Request request;
      request.id = ++id;
      request.window = window_;
      request.message = os::WM_COMMAND;
      request.wParam = kUnused;
      const auto bytes = os::frame::Encode(request);
      if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0 && errno != EAGAIN) {
        ::close(fd);
        fd = -1;
        continue;
      }
      std::array<std::byte, os::frame::kFrameSize> reply{};
      while (::recv(fd, reply.data(), reply.size(), MSG_DONTWAIT) > 0) ++done_;
      pollfd wait{fd, POLLIN | POLLOUT, 0};
      ::poll(&wait, 1, 10);
    }
    if (fd >= 0) ::close(fd);
  }

  const std::string path_;
  const os::HWND window_;
  std::atomic<bool> stop_{false};
  std::atomic<long> done_{0};
  std::vector<std::thread> threads_;
};

class FloodTest : public CountingTest, public ::testing::WithParamInterface<FloodCase> {};

TEST_P(FloodTest, TheTurnsKeepAlternatingAndTheFloodedCopyStillEndsPromptly) {
  const int limit = GetParam().descriptorLimit;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Under the sanitizers the program needs more than that: their runtimes
  // keep descriptors of their own (reports, the symbolizer's pipes), which a
  // limit this low, set from outside, does not leave them.
  if (limit > 0 && limit < 1024) GTEST_SKIP() << "a descriptor limit of " << limit << " is too low for the sanitizers";
#endif
  // Without room for its idle connections the test's own process would run
  // out of descriptors, and with it the reading of the copies' traces.
  std::optional<RaisedDescriptorLimit> room;
  if (GetParam().kind == FloodKind::IdleConnections) {
    room.emplace(kIdleConnections + kTestsOwnDescriptors);
    if (!room->Raised()) GTEST_SKIP() << room->Why();
  }
  if (limit > 0) {
    StartPair({"/usr/bin/prlimit", "--nofile=" + std::to_string(limit) + ":" + std::to_string(limit)});
  } else {
    StartPair();
  }
  Start(0);
  ASSERT_GE(WaitForHolder(5), 0);
  const std::size_t before = TurnsSoFar().size();
  {
    Flood flood(SocketDir() + "/" + EntryOf(windows_[0]), windows_[0], GetParam().kind);
    ASSERT_TRUE(WaitForTurns(before + 3)) << "the flooded pair stopped taking turns";
    EXPECT_GT(flood.Done(), 0);
    const auto turns = TurnsSoFar();
    ExpectAlternatingTurns(turns, turns.size() - 1);

    copy(0).Close();
    EXPECT_TRUE(copy(0).EndsCleanly()) << "the flooded copy did not end promptly";
  }
  EXPECT_TRUE(copy(1).WaitForTrace([](const auto& t) { return LastPanel(t) == "panel off"; }));
  copy(1).Close();
  EXPECT_TRUE(copy(1).EndsCleanly());
  EXPECT_TRUE(SocketEntries().empty());
}

INSTANTIATE_TEST_SUITE_P(Floods, FloodTest,
                         ::testing::Values(FloodCase{"OfConnections", FloodKind::Connections, 0},
                                           FloodCase{"OfRequests", FloodKind::Requests, 0},
                                           FloodCase{"OfIdleConnectionsPastADescriptorLimit",
                                                     FloodKind::IdleConnections, 1024},
                                           FloodCase{"OfIdleConnectionsPastALowDescriptorLimit",
                                                     FloodKind::IdleConnections, 64}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Idle connections held to the first copy before the second starts ------

TEST_F(CopiesTest, IdleConnectionsHeldToTheFirstCopyKeepNeitherThePairNorTheRefusalOfTheThird) {
  Copy& first = StartCopy();
  const os::HWND firstWindow = first.WaitForWindow();
  ASSERT_NE(firstWindow, 0u);
  ASSERT_TRUE(first.WaitForTrace([](const auto& t) { return LastPanel(t) == "panel off"; }));
  // As many as the first copy's window holds, all idle, before the second starts.
  const std::string path = SocketDir() + "/" + EntryOf(firstWindow);
  std::vector<int> held;
  // The first copy's sockets: its listener and the connections it took in.
  const auto sockets = [&] {
    const std::string fds = "/proc/" + std::to_string(first.Process().Pid()) + "/fd";
    std::error_code ignored;
    int count = 0;
    for (const auto& fd : std::filesystem::directory_iterator(fds, ignored)) {
      count += std::filesystem::read_symlink(fd.path(), ignored).string().rfind("socket:", 0) == 0 ? 1 : 0;
    }
    return count;
  };
  for (int i = 0; i < os::winimpl::kMaxAcceptedPerWindow; ++i) {
    const int fd = testsupport::ConnectToSocket(path, testsupport::SocketMode::NonBlocking);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    held.push_back(fd);
  }
  ASSERT_TRUE(testsupport::WaitUntil([&] { return sockets() > os::winimpl::kMaxAcceptedPerWindow; }, kEventDeadline))
      << "the first copy did not take the connections in";

  Copy& second = StartCopy();
  ASSERT_NE(second.WaitForWindow(), 0u);
  EXPECT_TRUE(second.WaitForTrace([](const auto& t) { return LastPanel(t) == "panel on"; })) << "the second did not pair";
  EXPECT_TRUE(first.WaitForTrace([](const auto& t) { return LastPanel(t) == "panel on"; })) << "the first did not pair";

  Copy& third = StartCopy();
  EXPECT_TRUE(third.WaitForEvent(kRefusal)) << "the third copy was not refused";
  EXPECT_TRUE(third.EndsCleanly(kEventDeadline));
  EXPECT_FALSE(HasEventPrefix(third.Trace(), "window ")) << "a refused copy showed a window";

  second.Close();
  EXPECT_TRUE(second.EndsCleanly());
  first.Close();
  EXPECT_TRUE(first.EndsCleanly());
  for (const int fd : held) ::close(fd);
  EXPECT_TRUE(SocketEntries().empty());
}

// ---- A peer that answers every Start with a Stop and every Stop with a Start

TEST_F(CopiesTest, APeerThatAnswersEachStartWithAStopNeverNestsTheCopyDeeper) {
  ScriptedPeer bomb(kMainClass);
  ASSERT_NE(bomb.Window(), 0u);
  Copy& copy = StartCopy();
  const os::HWND window = copy.WaitForWindow();
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(copy.WaitForTrace([](const auto& t) { return LastPanel(t) == "panel on"; }));
  bomb.Tell("peer " + std::to_string(window));
  bomb.Tell("answer " + std::to_string(kStart) + " " + std::to_string(kStop));
  bomb.Tell("answer " + std::to_string(kStop) + " " + std::to_string(kStart));
  bomb.Tell("send " + std::to_string(window) + " " + std::to_string(kStart) + " 0");

  // Each held-back Start runs from the copy's event loop, so the chain of
  // commands never gets deeper than one Start and one Stop.
  constexpr int kAnswers = 600;
  std::pair<int, int> stats;
  ASSERT_TRUE(copy.WaitForTrace(
      [&](const auto&) {
        stats = bomb.Stats();
        return stats.first >= kAnswers || stats.first < 0;
      },
      kTurnsDeadline));
  EXPECT_GE(stats.first, kAnswers);
  EXPECT_LE(stats.second, 3) << "commands nest deeper with every cycle";

  // Still armed, the peer cannot keep the copy from closing.
  copy.Close();
  EXPECT_TRUE(copy.EndsCleanly(kClosingDeadline));
}

// ---- A peer that takes the announcement and holds the greeting -------------

// The second copy's greeting goes as its window shows, before its message
// loop runs: a close request then must not be lost to a loop not yet begun.
TEST_F(CopiesTest, ACopyClosedWhileItsGreetingIsHeldEndsPromptly) {
  ScriptedPeer holder(kMainClass);
  ASSERT_NE(holder.Window(), 0u);
  holder.Tell("hold-on " + std::to_string(kSetPeer));
  Copy& copy = StartCopy();
  ASSERT_TRUE(holder.WaitFor("holding")) << "the copy sent no greeting";
  copy.Close();
  EXPECT_TRUE(copy.EndsCleanly()) << "the copy hung in its greeting";
  holder.Tell("go");
}

// ---- Peers that do not answer while a copy closes ---------------------------

enum class StoppedRole { Holder, Waiter };

struct SilentCase {
  const char* name;
  StoppedRole stopped;  // which copy of the counting pair is stopped with SIGSTOP; the other closes
};

void PrintTo(const SilentCase& c, std::ostream* out) { *out << c.name; }

class StoppedPeerTest : public CountingTest, public ::testing::WithParamInterface<SilentCase> {};

// A stopped holder leaves the closing copy's worker in its turn-mutex wait,
// which a termination reaches only at the end of a slice: the program must
// end without it. A stopped waiter leaves the farewell unanswered.
TEST_P(StoppedPeerTest, TheOtherCopyStillClosesAndTheStoppedOneFallsBackWhenResumed) {
  StartPair();
  Start(0);
  const int holder = WaitForHolder(20);
  ASSERT_GE(holder, 0);
  const int stopped = GetParam().stopped == StoppedRole::Holder ? holder : 1 - holder;
  copy(stopped).Process().Signal(SIGSTOP);
  Copy& closing = copy(1 - stopped);
  closing.Close();
  EXPECT_TRUE(closing.EndsCleanly(kClosingDeadline)) << "closing waited on the stopped peer";
  const auto ended = MonotonicMicros();
  EXPECT_EQ(EntryOf(closing.Window()), "") << "the closing copy removed its own window";

  Copy& resumed = copy(stopped);
  resumed.Process().Signal(SIGCONT);
  ASSERT_TRUE(resumed.WaitForTrace([&](const auto& t) { return EventAfter(t, "panel off", ended).has_value(); }))
      << "the resumed copy did not notice that its peer had gone";
  const auto off = *EventAfter(resumed.Trace(), "panel off", ended);
  EXPECT_FALSE(ShownAfter(resumed.Trace(), off));
  resumed.Close();
  EXPECT_TRUE(resumed.EndsCleanly());
  EXPECT_TRUE(SocketEntries().empty());
  EXPECT_EQ(testsupport::MutexFilesIn(SocketDir()), std::vector<std::string>{}) << "the mutexes went with the last copy";
}

INSTANTIATE_TEST_SUITE_P(Copies, StoppedPeerTest,
                         ::testing::Values(SilentCase{"HolderStopped", StoppedRole::Holder},
                                           SilentCase{"WaiterStopped", StoppedRole::Waiter}),
                         [](const auto& info) { return std::string(info.param.name); });

// Stop in a copy whose peer is stopped (SIGSTOP): the peer never takes the
// command, so after 5 s the copy carries on as if it had answered, stops
// its own worker and takes the next command; the resumed peer handles the
// Stop it was sent and stops too.
TEST_F(CountingTest, StopWithAStoppedPeerIsGivenUpOnAndTheNextCommandIsTaken) {
  StartPair();
  Start(0);
  ASSERT_GE(WaitForHolder(20), 0);
  copy(1).Process().Signal(SIGSTOP);
  const auto sent = MonotonicMicros();
  SendCommand(windows_[0], kStop);
  const auto back = MonotonicMicros();
  // 5 s for the peer to take it, and the worker's end; far from for ever.
  EXPECT_LT(back - sent, 8'000'000) << "Stop waited on the stopped peer";
  EXPECT_GE(back - sent, 4'000'000) << "Stop did not wait for the peer to take it";
  EXPECT_TRUE(copy(0).WaitForTrace([&](const auto& t) { return EventAfter(t, "worker idle", sent).has_value(); }));
  // The next command is taken at once, though the peer is still stopped.
  const auto next = MonotonicMicros();
  SendCommand(windows_[0], kUnused);
  EXPECT_LT(MonotonicMicros() - next, 1'000'000) << "the copy stayed deaf after giving up";

  copy(1).Process().Signal(SIGCONT);
  EXPECT_TRUE(copy(1).WaitForTrace([&](const auto& t) { return EventAfter(t, "worker idle", sent).has_value(); }))
      << "the resumed peer did not stop";
  copy(0).Close();
  copy(1).Close();
  EXPECT_TRUE(copy(0).EndsCleanly());
  EXPECT_TRUE(copy(1).EndsCleanly());
}

TEST_F(CopiesTest, AFakePeerThatNeverAnswersTheFarewellCannotKeepTheCopyFromEnding) {
  ScriptedPeer silent(kMainClass);
  ASSERT_NE(silent.Window(), 0u);
  silent.Tell("hold-on " + std::to_string(kStop));
  silent.Tell("stats");
  ASSERT_TRUE(silent.WaitFor("stats 0 0"));
  Copy& copy = StartCopy();
  ASSERT_NE(copy.WaitForWindow(), 0u);
  ASSERT_TRUE(copy.WaitForTrace([](const auto& t) { return LastPanel(t) == "panel on"; }));
  copy.Close();
  EXPECT_TRUE(silent.WaitFor("holding"));
  EXPECT_TRUE(copy.EndsCleanly(kClosingDeadline));
}

// ---- Another user's socket in the directory (root only) ---------------------

enum class Disguise { None, OwnedByTheVictim };

struct ForeignCase {
  const char* name;
  Disguise disguise;
};

void PrintTo(const ForeignCase& c, std::ostream* out) { *out << c.name; }

class ForeignSocketTest : public CopiesTest, public ::testing::WithParamInterface<ForeignCase> {};

TEST_P(ForeignSocketTest, IsNeitherCountedAsAWindowNorSentTo) {
  testsupport::TemporaryUser other;
  if (!other.Valid()) GTEST_SKIP() << "cannot make another user: " << other.Problem();

  // The other user listens on a socket of its own...
  char pattern[] = "/tmp/lab4-foreign-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string theirs = pattern;
  ASSERT_EQ(::chown(theirs.c_str(), other.Uid(), other.Gid()), 0);
  const std::string socket = theirs + "/s";
  testsupport::ChildProcess listener(testsupport::HelperPath("window_peer"),
                                     {"listen-as", std::to_string(other.Uid()), std::to_string(other.Gid()), socket},
                                     testsupport::ChildProcess::CaptureOutput::Yes);
  ASSERT_EQ(listener.ReadLine(kEventDeadline).value_or("<none>"), "listening");

  // ...which root places in this user's directory as a window of the program.
  ASSERT_EQ(::mkdir(SocketDir().c_str(), 0700), 0);
  const std::string planted = SocketDir() + "/w0000beef." + kMainClass;
  ASSERT_EQ(::link(socket.c_str(), planted.c_str()), 0) << std::strerror(errno);
  if (GetParam().disguise == Disguise::OwnedByTheVictim) {
    ASSERT_EQ(::chown(planted.c_str(), ::geteuid(), ::getegid()), 0);
  }

  Copy& copy = StartCopy();
  ASSERT_NE(copy.WaitForWindow(), 0u);
  ASSERT_TRUE(copy.WaitForTrace([](const auto& t) { return LastPanel(t) != ""; }));
  copy.Close();
  EXPECT_TRUE(copy.EndsCleanly());
  EXPECT_FALSE(HasEvent(copy.Trace(), "panel on")) << "the foreign socket was taken for a running copy";

  listener.Write("done\n");
  EXPECT_TRUE(listener.Wait(kEventDeadline).has_value());
  for (auto line = listener.ReadLine(100ms); line; line = listener.ReadLine(100ms)) {
    EXPECT_NE(*line, "frame") << "the copy sent a frame to another user's socket";
  }
  EXPECT_EQ(::access(planted.c_str(), F_OK), 0) << "another user's entry is not this program's to remove";
  ::unlink(planted.c_str());
  std::error_code ignored;
  std::filesystem::remove_all(theirs, ignored);
}

INSTANTIATE_TEST_SUITE_P(Sockets, ForeignSocketTest,
                         ::testing::Values(ForeignCase{"OwnedByTheOtherUser", Disguise::None},
                                           ForeignCase{"ListenedOnByTheOtherUser", Disguise::OwnedByTheVictim}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace synctest

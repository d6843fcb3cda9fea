// What a window owes its peers and itself against misbehaving ones: it
// learns when a watched peer has gone, it never spins or hoards connections
// under a flood, nested sends are bounded, a send limit ends a wait on a
// peer that does not answer, and a peer that does not take its messages is
// given up as hung while one that is busy with them is waited for.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "helpers/os/WindowPeerScript.h"
#include "os/base/LastError.h"
#include "os/window/ThreadService.h"
#include "os/window/Window.h"
#include "os/window/WindowEntries.h"
#include "WindowTestSupport.h"

namespace {

using namespace std::chrono_literals;
using windowpeer::kChain;
using windowpeer::kEcho;
using windowpeer::kSetPeer;
using windowtest::PeerProcess;

constexpr os::WPARAM kNeverAnswered = 77;

class WindowGuard : public testing::Test {
 protected:
  std::string Class(const char* base) { return testsupport::UniqueName(base); }
  // A connected, idle socket to a window's entry, as any process of the user could make.
  int ConnectRaw(os::HWND window) {
    return runtime_.ConnectRaw(window, testsupport::SocketMode::NonBlocking);
  }

  windowtest::PrivateRuntimeDir runtime_;
};

// ---- Peer watches -------------------------------------------------------

// The test thread's window, recording the layer's notices.
struct Watcher {
  std::vector<os::WPARAM> gone;
  std::function<void()> onCommand;
  os::ScopedLayerWindow window{"GuardWatcher", os::WindowScope::TopLevel,
                               [this](os::HWND, os::UINT message, os::WPARAM wParam, os::LPARAM) -> os::LRESULT {
                                 if (message == os::WM_PEERGONE) gone.push_back(wParam);
                                 if (message == os::WM_COMMAND && onCommand) onCommand();
                                 return 0;
                               }};
  bool ServeUntilGone(std::chrono::milliseconds timeout = 20s) {
    return testsupport::WaitUntil(
        [&] {
          os::ServeSentMessages();
          return !gone.empty();
        },
        timeout);
  }
};

enum class Ending { Killed, WindowClosed, GoneBeforeTheWatch };

struct WatchCase {
  const char* name;
  Ending ending;
};

class PeerWatch : public WindowGuard, public testing::WithParamInterface<WatchCase> {};

TEST_P(PeerWatch, TellsTheWatcherOnceItsPeerHasGoneAndLeavesNoEntry) {
  const std::string cls = Class("Watched");
  Watcher watcher;
  PeerProcess peer(cls);
  ASSERT_NE(peer.Window(), 0u);
  if (GetParam().ending == Ending::GoneBeforeTheWatch) {
    peer.KillAndReap();
    EXPECT_EQ(os::WatchPeerWindow(watcher.window.Get(), peer.Window()), os::kFalse);
  } else {
    ASSERT_EQ(os::WatchPeerWindow(watcher.window.Get(), peer.Window()), os::kTrue);
    if (GetParam().ending == Ending::Killed) {
      peer.Child().Kill();
    } else {
      peer.Send("quit");
    }
  }
  ASSERT_TRUE(watcher.ServeUntilGone());
  EXPECT_EQ(watcher.gone, std::vector<os::WPARAM>{peer.Window()});
  // The dead peer's entry is removed by the watcher (or by the peer itself).
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        os::ServeSentMessages();
        return runtime_.EntriesOf(cls) == 0;
      },
      20s));
  peer.Child().Wait(20s);
  EXPECT_EQ(watcher.gone.size(), 1u) << "told more than once";
}

INSTANTIATE_TEST_SUITE_P(Endings, PeerWatch,
                         testing::Values(WatchCase{"Killed", Ending::Killed},
                                         WatchCase{"WindowClosed", Ending::WindowClosed},
                                         WatchCase{"GoneBeforeTheWatch", Ending::GoneBeforeTheWatch}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WindowGuard, AWatchedSenderThatDiesIsToldWithNoWindow) {
  Watcher watcher;
  watcher.onCommand = [&] { EXPECT_EQ(os::WatchMessageSender(watcher.window.Get()), os::kTrue); };
  PeerProcess sender(Class("Sender"));
  ASSERT_NE(sender.Window(), 0u);
  sender.Send("send " + std::to_string(watcher.window.Get()) + " 1 0");
  std::string answer;
  std::atomic<bool> answered{false};
  std::thread reader([&] {
    answer = sender.Child().ReadLine(20s).value_or("<none>");
    answered = true;
  });
  // This thread owns the window: serve until the sender has its answer.
  testsupport::WaitUntil(
      [&] {
        os::ServeSentMessages();
        return answered.load();
      },
      20s);
  reader.join();
  ASSERT_EQ(answer, "sent 0 0");
  sender.Child().Kill();
  ASSERT_TRUE(watcher.ServeUntilGone());
  EXPECT_EQ(watcher.gone, std::vector<os::WPARAM>{0});
  // Outside a message from another process there is no sender to watch.
  EXPECT_EQ(os::WatchMessageSender(watcher.window.Get()), os::kFalse);
}

TEST_F(WindowGuard, TheLayersNoticeCannotBeSentFromAnotherProcess) {
  PeerProcess peer(Class("NoFakeNotice"));
  ASSERT_NE(peer.Window(), 0u);
  EXPECT_EQ(os::SendMessageA(peer.Window(), os::WM_PEERGONE, 0, 0), 0);
  EXPECT_EQ(os::GetLastError(), os::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(os::SendMessageA(peer.Window(), os::WM_COMMAND, kEcho, 1), 2);
}

// ---- Floods of connections ------------------------------------------------

double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stol(field);  // utime, stime
  }
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

int OpenDescriptors(pid_t pid) {
  int count = 0;
  std::error_code ignored;
  for ([[maybe_unused]] const auto& item : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored)) ++count;
  return count;
}

bool ClosedByServer(int fd) {
  pollfd probe{fd, POLLIN | POLLRDHUP, 0};
  return ::poll(&probe, 1, 0) > 0 && (probe.revents & (POLLHUP | POLLRDHUP | POLLIN)) != 0;
}

// A one-request probe from a process of its own, as a starting copy's first send.
std::string ProbeFromAnotherProcess(const windowtest::PrivateRuntimeDir& runtime, os::HWND window) {
  const auto entry = os::winentry::FindEntry(runtime.SocketDir(), window);
  if (!entry) return "<no entry>";
  testsupport::ChildProcess probe(testsupport::HelperPath("window_peer"),
                                  {"probe-as", std::to_string(::geteuid()), std::to_string(::getegid()),
                                   runtime.SocketDir() + "/" + entry->fileName, std::to_string(window)},
                                  testsupport::ChildProcess::CaptureOutput::Yes);
  const std::string answer = probe.ReadLine(20s).value_or("<none>");
  probe.Wait(20s);
  return answer;
}

int Reserve(int limit) { return std::min(os::kDescriptorReserve, limit / 4); }

// UndefinedBehaviorSanitizer opens a pipe to check memory on every virtual
// call: a process that has used up its descriptors aborts there.
constexpr bool kRuntimeNeedsDescriptors =
#if defined(__SANITIZE_ADDRESS__)
    true;
#else
    false;
#endif

enum class OwnWork { Light, UsesEveryDescriptor };

struct FloodCase {
  const char* name;
  int descriptorLimit;  // 0: the helper's own
  int connections;
  OwnWork ownWork;
};

class ConnectionFlood : public WindowGuard, public testing::WithParamInterface<FloodCase> {};

// Idle connections of a stranger (this process: the window watches nobody)
// never cost the window its service, its reserve of descriptors or the
// next newcomer's turn.
TEST_P(ConnectionFlood, NeitherSpinsNorHoardsAndLetsNewcomersIn) {
  const FloodCase& c = GetParam();
  if (c.ownWork == OwnWork::UsesEveryDescriptor && kRuntimeNeedsDescriptors) {
    GTEST_SKIP() << "the sanitizers' runtime cannot run out of descriptors";
  }
  std::vector<std::string> extra;
  if (c.descriptorLimit > 0) extra.push_back("nofile=" + std::to_string(c.descriptorLimit));
  PeerProcess peer(Class("Flooded"), extra);
  ASSERT_NE(peer.Window(), 0u);
  ASSERT_EQ(os::SendMessageA(peer.Window(), os::WM_COMMAND, kEcho, 1), 2) << "this thread now holds a connection";

  std::vector<int> flood;
  for (int i = 0; i < c.connections; ++i) {
    const int fd = ConnectRaw(peer.Window());
    ASSERT_GE(fd, 0) << "connection " << i << ": " << std::strerror(errno);
    flood.push_back(fd);
  }
  // At most the cap, or what leaves the reserve alone, is held; the window
  // lets the idlest go as more come.
  const int kept = c.descriptorLimit > 0 ? c.descriptorLimit - Reserve(c.descriptorLimit)
                                         : os::winimpl::kMaxAcceptedPerWindow;
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] { return std::count_if(flood.begin(), flood.end(), ClosedByServer) >= c.connections - kept; }, 20s));
  EXPECT_LE(OpenDescriptors(peer.Child().Pid()), kept + 24);
  if (c.ownWork == OwnWork::UsesEveryDescriptor) {
    peer.Send("hog");
    const std::string hogged = peer.Next();
    ASSERT_EQ(hogged.rfind("hogged ", 0), 0u) << hogged;
  }

  // This thread's old connection may have gone; its sends still reach the
  // window, and a newcomer from another process gets in.
  EXPECT_EQ(os::SendMessageA(peer.Window(), os::WM_COMMAND, kEcho, 41), 42);
  EXPECT_EQ(ProbeFromAnotherProcess(runtime_, peer.Window()), "reply 2");
  const double before = CpuSeconds(peer.Child().Pid());
  const auto interval = windowtest::Timed([&] {
    EXPECT_FALSE(peer.Child().ReadLine(1s).has_value()) << "nothing is refused, so nothing is said";
  });
  const double used = CpuSeconds(peer.Child().Pid()) - before;
  EXPECT_LT(used, 0.3 * std::chrono::duration<double>(interval).count()) << "the window thread spins";

  for (const int fd : flood) ::close(fd);
  EXPECT_EQ(os::SendMessageA(peer.Window(), os::WM_COMMAND, kEcho, 5), 6);
  EXPECT_EQ(ProbeFromAnotherProcess(runtime_, peer.Window()), "reply 2");
}

INSTANTIATE_TEST_SUITE_P(Floods, ConnectionFlood,
                         testing::Values(FloodCase{"PastTheCapOfAcceptedConnections", 0, 400, OwnWork::Light},
                                         FloodCase{"PastADescriptorLimitOf64", 64, 200, OwnWork::Light},
                                         FloodCase{"WithEveryDescriptorInUse", 64, 200, OwnWork::UsesEveryDescriptor}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WindowGuard, AFullTableLetsTheIdlestStrangerGoForANewcomerButNeverTheWatchedPeer) {
  PeerProcess peer(Class("Full"));
  ASSERT_NE(peer.Window(), 0u);
  // The window watches this process's window: this process is its peer.
  os::ScopedLayerWindow mine(Class("ThePeer").c_str(), os::WindowScope::TopLevel,
                             [](os::HWND, os::UINT, os::WPARAM, os::LPARAM) { return 0; });
  ASSERT_EQ(os::SendMessageA(peer.Window(), os::WM_COMMAND, windowpeer::kWatch, mine.Get()), 1);
  const int peersOldest = ConnectRaw(peer.Window());
  ASSERT_GE(peersOldest, 0);

  const std::string path =
      runtime_.SocketDir() + "/" + os::winentry::FindEntry(runtime_.SocketDir(), peer.Window())->fileName;
  const int strangers = os::winimpl::kMaxAcceptedPerWindow;
  testsupport::ChildProcess stranger(testsupport::HelperPath("window_peer"), {"hold", path, std::to_string(strangers)},
                                     testsupport::ChildProcess::CaptureOutput::Yes);
  ASSERT_EQ(stranger.ReadLine(20s).value_or("<none>"), "held " + std::to_string(strangers));
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        stranger.Write("count\n");
        return stranger.ReadLine(20s).value_or("") != "closed 0";
      },
      20s))
      << "the table never filled";

  EXPECT_EQ(ProbeFromAnotherProcess(runtime_, peer.Window()), "reply 2") << "a newcomer was kept out";
  EXPECT_FALSE(ClosedByServer(peersOldest)) << "the watched peer's idle connection was let go";
  EXPECT_EQ(os::SendMessageA(peer.Window(), os::WM_COMMAND, kEcho, 1), 2);
  ::close(peersOldest);
}

TEST_F(WindowGuard, WithNoRoomAndNothingIdleANewcomerIsRefusedAndThatIsSaidOncePerRun) {
  if (kRuntimeNeedsDescriptors) GTEST_SKIP() << "the sanitizers' runtime cannot run out of descriptors";
  PeerProcess peer(Class("NoRoom"), {"nofile=64"});
  ASSERT_NE(peer.Window(), 0u);
  peer.Send("hog");
  const std::string hogged = peer.Next();
  ASSERT_EQ(hogged.rfind("hogged ", 0), 0u) << hogged;

  EXPECT_EQ(ProbeFromAnotherProcess(runtime_, peer.Window()), "closed");
  const std::string notice = peer.Next();
  EXPECT_NE(notice.find("was refused for lack of room"), std::string::npos) << notice;
  EXPECT_EQ(ProbeFromAnotherProcess(runtime_, peer.Window()), "closed");
  peer.Send("stats");
  EXPECT_EQ(peer.Next().rfind("stats ", 0), 0u) << "said twice in one run of refusals";

  peer.Send("unhog");
  ASSERT_EQ(peer.Next(), "unhogged");
  EXPECT_EQ(ProbeFromAnotherProcess(runtime_, peer.Window()), "reply 2");
}

// ---- Nesting and send limits ----------------------------------------------

struct ChainCase {
  const char* name;
  os::LPARAM depth;
  bool completes;
};

class NestedChain : public WindowGuard, public testing::WithParamInterface<ChainCase> {};

TEST_P(NestedChain, IsBoundedAndLeavesBothSidesServing) {
  const ChainCase& c = GetParam();
  windowpeer::Script script;
  os::ScopedLayerWindow mine(Class("ChainHere").c_str(), os::WindowScope::TopLevel, std::ref(script));
  PeerProcess peer(Class("ChainThere"));
  ASSERT_NE(peer.Window(), 0u);
  script.SetPeer(peer.Window());
  ASSERT_EQ(os::SendMessageA(peer.Window(), os::WM_COMMAND, kSetPeer, mine.Get()), 1);
  const os::LRESULT result = os::SendMessageA(peer.Window(), os::WM_COMMAND, kChain, c.depth);
  if (c.completes) {
    EXPECT_EQ(result, c.depth + 1);
  } else {
    // Each side refuses its send past the bound; the chain unwinds from there.
    EXPECT_GT(result, os::kMaxSendDepth);
    EXPECT_LT(result, c.depth + 1);
  }
  EXPECT_EQ(os::SendMessageA(peer.Window(), os::WM_COMMAND, kEcho, 1), 2);
}

INSTANTIATE_TEST_SUITE_P(Depths, NestedChain,
                         testing::Values(ChainCase{"WithinTheBound", 100, true},
                                         ChainCase{"FarPastTheBound", 100000, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WindowGuard, ANestedSendPastTheBoundFailsWithAnError) {
  // A window of this thread and one of another thread that answer each
  // message by sending one to the other: every level is one more send of
  // this thread still waiting.
  std::atomic<os::HWND> here{0};
  windowtest::ServingThread relay("Relay", os::WindowScope::Child,
                                  [&](os::HWND, os::UINT, os::WPARAM, os::LPARAM) -> os::LRESULT {
                                    return os::SendMessageA(here.load(), os::WM_COMMAND, 0, 0) + 1;
                                  });
  int levels = 0;
  os::DWORD error = 0;
  os::ScopedLayerWindow self(Class("Deep").c_str(), os::WindowScope::Child,
                             [&](os::HWND, os::UINT, os::WPARAM, os::LPARAM) -> os::LRESULT {
                               ++levels;
                               const os::LRESULT sent = os::SendMessageA(relay.Window(), os::WM_COMMAND, 0, 0);
                               if (sent == 0 && error == 0) error = os::GetLastError();
                               return sent + 1;
                             });
  here.store(self.Get());
  EXPECT_GT(os::SendMessageA(relay.Window(), os::WM_COMMAND, 0, 0), 0);
  EXPECT_EQ(error, os::ERROR_STACK_OVERFLOW);
  EXPECT_EQ(levels, os::kMaxSendDepth);
  // Unwound, sends work as before.
  levels = 0;
  error = 0;
  here.store(0);
  EXPECT_EQ(os::SendMessageA(relay.Window(), os::WM_COMMAND, 0, 0), 1);
}

TEST_F(WindowGuard, ASendLimitEndsTheWaitOnAPeerThatDoesNotAnswer) {
  PeerProcess peer(Class("Silent"));
  ASSERT_NE(peer.Window(), 0u);
  peer.Send("hold-on " + std::to_string(kNeverAnswered));
  peer.Send("stats");
  ASSERT_TRUE(peer.WaitFor("stats 0 0"));

  os::SetSendTimeout(300);
  EXPECT_EQ(os::GetSendTimeout(), 300u);
  const auto took = windowtest::Timed([&] {
    EXPECT_EQ(os::SendMessageA(peer.Window(), os::WM_COMMAND, kNeverAnswered, 0), 0);
    EXPECT_EQ(os::GetLastError(), os::ERROR_TIMEOUT);
  });
  EXPECT_GE(took, 300ms);
  // The window that did not answer is not waited for again.
  const auto again = windowtest::Timed([&] {
    EXPECT_EQ(os::SendMessageA(peer.Window(), os::WM_COMMAND, kEcho, 1), 0);
    EXPECT_EQ(os::GetLastError(), os::ERROR_TIMEOUT);
  });
  EXPECT_LT(again, 300ms);

  // Without a limit sends wait for their answer again.
  os::SetSendTimeout(os::INFINITE);
  ASSERT_TRUE(peer.WaitFor("holding"));
  peer.Send("go");
  EXPECT_EQ(os::SendMessageA(peer.Window(), os::WM_COMMAND, kEcho, 1), 2);
}

// ---- Hung and busy peers ----------------------------------------------------

TEST_F(WindowGuard, APeerThatDoesNotTakeItsMessageIsGivenUpAsHungAndServedAgainOnceItResumes) {
  PeerProcess stopped(Class("Stopped"));
  ASSERT_NE(stopped.Window(), 0u);
  // A second sender is a helper whose stderr is read, so that the notice is seen.
  PeerProcess sender(Class("Sender"), {"nofile=1024"});
  ASSERT_NE(sender.Window(), 0u);
  ASSERT_EQ(os::SendMessageA(stopped.Window(), os::WM_COMMAND, kEcho, 1), 2);
  // The command given up on is echoed back to this thread's window once the
  // peer handles it.
  int echoes = 0;
  os::ScopedLayerWindow mine(Class("Echoed").c_str(), os::WindowScope::TopLevel,
                             [&](os::HWND, os::UINT message, os::WPARAM wParam, os::LPARAM) -> os::LRESULT {
                               if (message == os::WM_COMMAND && wParam == kEcho) ++echoes;
                               return 0;
                             });
  stopped.Send("peer " + std::to_string(mine.Get()));
  stopped.Send("answer " + std::to_string(kNeverAnswered) + " " + std::to_string(kEcho));
  stopped.Send("stats");  // answered once the lines before it have been taken in
  ASSERT_TRUE(stopped.WaitFor("stats 0 1"));

  stopped.Child().Signal(SIGSTOP);
  sender.Send("send " + std::to_string(stopped.Window()) + " " + std::to_string(kEcho) + " 1");
  const auto took = windowtest::Timed([&] {
    EXPECT_EQ(os::SendMessageA(stopped.Window(), os::WM_COMMAND, kNeverAnswered, 0), 0);
    EXPECT_EQ(os::GetLastError(), os::ERROR_TIMEOUT);
  });
  EXPECT_GE(took, std::chrono::milliseconds(os::kHungWindowMs));
  EXPECT_LT(took, std::chrono::milliseconds(os::kHungWindowMs) + 5s);
  const std::string notice = sender.Next();
  EXPECT_NE(notice.find("has not taken a message for 5000 ms"), std::string::npos) << notice;
  EXPECT_EQ(sender.Next(), "sent 0 " + std::to_string(os::ERROR_TIMEOUT));
  // Still stopped: this thread's next send fails at once.
  const auto again = windowtest::Timed([&] {
    EXPECT_EQ(os::SendMessageA(stopped.Window(), os::WM_COMMAND, kEcho, 1), 0);
    EXPECT_EQ(os::GetLastError(), os::ERROR_TIMEOUT);
  });
  EXPECT_LT(again, 1s);

  // Resumed, it handles what it had not taken: its echo is served here as
  // any other message, its late answer is dropped, and it answers again.
  stopped.Child().Signal(SIGCONT);
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        os::ServeSentMessages();
        return echoes == 1 && os::SendMessageA(stopped.Window(), os::WM_COMMAND, kEcho, 41) == 42;
      },
      20s));
  EXPECT_EQ(echoes, 1);
  EXPECT_EQ(os::SendMessageA(stopped.Window(), os::WM_COMMAND, kEcho, 5), 6);
  sender.Send("stats");
  EXPECT_EQ(sender.Next(), "stats 0 0") << "said more than once";
}

TEST_F(WindowGuard, APeerThatTookItsMessageIsWaitedForPastTheHungLimit) {
  PeerProcess busy(Class("Busy"));
  ASSERT_NE(busy.Window(), 0u);
  busy.Send("hold-on " + std::to_string(kNeverAnswered));
  busy.Send("stats");
  ASSERT_TRUE(busy.WaitFor("stats 0 0"));
  const auto busyFor = std::chrono::milliseconds(os::kHungWindowMs) + 1500ms;
  std::thread releaser([&] {
    // Its procedure runs (it took the message) and waits, serving nothing,
    // longer than a window that had not taken it would be given.
    EXPECT_TRUE(busy.WaitFor("holding"));
    std::this_thread::sleep_for(busyFor);
    busy.Send("go");
  });
  os::LRESULT result = 0;
  const auto took = windowtest::Timed([&] { result = os::SendMessageA(busy.Window(), os::WM_COMMAND, kNeverAnswered, 0); });
  releaser.join();
  EXPECT_EQ(result, 7) << "error " << os::GetLastError();
  EXPECT_GE(took, busyFor);
}

}  // namespace

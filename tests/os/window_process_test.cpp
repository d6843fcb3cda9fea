// Sent messages between processes: nesting, simultaneous sends, dead and
// stale peers, other users, malformed frames and descriptor reuse.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "helpers/os/WindowPeerScript.h"
#include "os/base/LastError.h"
#include "os/window/Window.h"
#include "os/window/WindowFrame.h"
#include "WindowTestSupport.h"
#include "support/OtherUsers.h"

namespace {

using namespace std::chrono_literals;
using windowpeer::kCalls;
using windowpeer::kChain;
using windowpeer::kEcho;
using windowpeer::kHold;
using windowpeer::kPingBack;
using windowpeer::kSetPeer;
using windowtest::PeerProcess;

// Builds one line for a peer's input. The peer sends the message from its own process and reports
// it as "sent <result> <error>". For instance, window 12, code 3 and lParam 30 give "send 12 3
// 30".
std::string SendCommand(os::HWND window, os::WPARAM code, os::LPARAM lParam) {
  return "send " + std::to_string(window) + " " + std::to_string(code) + " " + std::to_string(lParam);
}

class WindowProcesses : public testing::Test {
 protected:
  // Tests look windows up by class and count directory entries by class, so a name shared with
  // another window would upset both.
  std::string Class(const char* base) { return testsupport::UniqueName(base); }
  // A connected socket to a window's published entry, as any process could make.
  int ConnectRaw(os::HWND window) {
    // The socket blocks because the frame tests use one plain send and one plain recv on it, with
    // no retry loop.
    return runtime_.ConnectRaw(window, testsupport::SocketMode::Blocking);
  }

  // As a fixture member it outlives the peers and windows that are locals of a test body, so these
  // go while the directory still stands.
  windowtest::PrivateRuntimeDir runtime_;
};

TEST_F(WindowProcesses, FindWindowFindsAnotherProcessWindowByClassAndSendsReachIt) {
  const std::string cls = Class("Found");
  PeerProcess peer(cls);
  ASSERT_NE(peer.Window(), 0u);
  EXPECT_EQ(os::FindWindowA(cls.c_str(), nullptr), peer.Window());
  // A name with one more letter must find nothing: a class has to match in full, not by its
  // beginning.
  EXPECT_EQ(os::FindWindowA((cls + "x").c_str(), nullptr), 0u);
  EXPECT_EQ(os::SendMessageA(peer.Window(), os::WM_COMMAND, kEcho, 41), 42);
  // A negative lParam checks that the sign survives the crossing in both directions: -5 goes out
  // and -4 comes back.
  EXPECT_EQ(os::SendMessageA(peer.Window(), os::WM_COMMAND, kEcho, -5), -4);
}

TEST_F(WindowProcesses, ANestedChainAlternatingBetweenTwoProcessesCompletes) {
  windowpeer::Script script;
  // Passed by reference because the peer is set after the window exists and the calls are counted
  // later; a copy inside the window would see neither. The script is declared first so that it
  // outlives the window that calls it.
  os::ScopedLayerWindow mine(Class("ChainA").c_str(), os::WindowScope::TopLevel, std::ref(script));
  PeerProcess peer(Class("ChainB"));
  ASSERT_NE(peer.Window(), 0u);
  script.SetPeer(peer.Window());
  ASSERT_EQ(os::SendMessageA(peer.Window(), os::WM_COMMAND, kSetPeer, mine.Get()), 1);
  // A -> B -> A -> B ... nine levels deep: each side serves the other while it waits.
  EXPECT_EQ(os::SendMessageA(peer.Window(), os::WM_COMMAND, kChain, 8), 9);
  EXPECT_EQ(script.Calls(), 4) << "this side's procedure ran at depths 7, 5, 3 and 1";
}

TEST_F(WindowProcesses, BothSidesSendingAtOnceCompleteWithRepliesOutOfStackOrder) {
  // A (this thread) sends a1 = kHold to B, whose window thread stops in it.
  // B's second thread then sends b1 = kPingBack to A; A, waiting for a1,
  // handles b1 and sends a2 = kEcho to B on the same connection as a1. Only
  // then is B's hold let go: B answers a1 first and a2 after it, so A's
  // inner wait for a2 receives a1's reply and must keep it for the outer call.
  windowpeer::Script script;
  PeerProcess peer(Class("CrossB"));
  ASSERT_NE(peer.Window(), 0u);
  std::atomic<bool> pingedBack{false};
  // Set before the window exists, so no message can reach the script without it. The flag is
  // atomic because this thread sets it while the conductor polls it.
  script.onPingBack = [&] { pingedBack = true; };
  os::ScopedLayerWindow mine(Class("CrossA").c_str(), os::WindowScope::TopLevel, std::ref(script));
  script.SetPeer(peer.Window());

  // The conductor needs a thread of its own: this thread is stuck in the send of a1 and can serve
  // b1 only from inside that wait.
  std::thread conductor([&] {
    ASSERT_TRUE(peer.WaitFor("holding"));
    peer.Send(SendCommand(mine.Get(), kPingBack, 30));
    // B must stay held until A is inside b1. Let go earlier, it could answer a1 before a2 was
    // under way, and the replies would not arrive out of order.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return pingedBack.load(); }, 20s));
    peer.Send("go");
  });
  const os::LRESULT a1 = os::SendMessageA(peer.Window(), os::WM_COMMAND, kHold, 0);
  conductor.join();
  EXPECT_EQ(a1, 7);
  EXPECT_EQ(peer.Next(), "sent 131 0") << "b1 = 100 + a2, and a2 = 30 + 1";
  EXPECT_EQ(os::SendMessageA(peer.Window(), os::WM_COMMAND, kEcho, 1), 2) << "the connection is still in order";
}

TEST_F(WindowProcesses, ASendToAKilledProcessWindowAnswersZeroPromptly) {
  const std::string cls = Class("Killed");
  PeerProcess peer(cls);
  ASSERT_NE(peer.Window(), 0u);
  ASSERT_EQ(os::SendMessageA(peer.Window(), os::WM_COMMAND, kEcho, 1), 2) << "this thread now holds a connection";
  peer.KillAndReap();

  // Through the cached connection, and from a fresh thread through the stale entry.
  for (int road = 0; road < 2; ++road) {
    // The starting values differ from the expected 0 and ERROR_INVALID_WINDOW_HANDLE, so a send
    // that never stored its outcome fails the checks.
    std::atomic<os::LRESULT> result{-1};
    std::atomic<os::DWORD> error{0};
    const auto send = [&] {
      result = os::SendMessageA(peer.Window(), os::WM_COMMAND, kEcho, 1);
      // Read directly after the send and on the thread that sent, before anything else can change
      // it; the checks below may run on a different thread.
      error = os::GetLastError();
    };
    const auto took = windowtest::Timed([&] {
      if (road == 0) {
        send();
      } else {
        std::thread(send).join();
      }
    });
    EXPECT_EQ(result.load(), 0) << road;
    EXPECT_EQ(error.load(), os::ERROR_INVALID_WINDOW_HANDLE) << road;
    EXPECT_LT(took, 5s) << road;
  }
  EXPECT_EQ(runtime_.EntriesOf(cls), 0) << "the stale entry was removed";
}

TEST_F(WindowProcesses, AKillWhileTheSendWaitsEndsTheSendWithZeroPromptly) {
  PeerProcess peer(Class("KilledMidway"));
  ASSERT_NE(peer.Window(), 0u);
  std::atomic<bool> killed{false};
  // Needs no atomic: the killer writes it before it ends, and this thread reads it after the join.
  std::chrono::steady_clock::time_point killedAt;
  std::thread killer([&] {
    ASSERT_TRUE(peer.WaitFor("holding"));
    // Taken before the kill, so the measured time covers the kill itself as well as the sender
    // noticing it.
    killedAt = std::chrono::steady_clock::now();
    killed = true;
    peer.Child().Kill();
  });
  // Cleared so that the error found afterwards must come from this send.
  os::SetLastError(0);
  const os::LRESULT result = os::SendMessageA(peer.Window(), os::WM_COMMAND, kHold, 0);
  const auto returnedAt = std::chrono::steady_clock::now();
  killer.join();
  ASSERT_TRUE(killed.load());
  EXPECT_EQ(result, 0);
  EXPECT_EQ(os::GetLastError(), os::ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_LT(returnedAt - killedAt, 5s);
  // Kill does not wait for the process, so it is collected here.
  peer.Child().Wait(20s);
}

TEST_F(WindowProcesses, FindWindowSkipsAndRemovesStaleEntries) {
  const std::string cls = Class("Stale");
  // Two dead windows of the same class, so the lookup has to get past more than one stale entry
  // before it can answer 0.
  for (int i = 0; i < 2; ++i) {
    PeerProcess dead(cls);
    ASSERT_NE(dead.Window(), 0u);
    dead.KillAndReap();
  }
  // Counted before the lookup, since the lookup is what removes the entries.
  ASSERT_EQ(runtime_.EntriesOf(cls), 2) << "a killed process leaves its entry behind";
  EXPECT_EQ(os::FindWindowA(cls.c_str(), nullptr), 0u);
  EXPECT_EQ(runtime_.EntriesOf(cls), 0);

  PeerProcess stale(cls);
  PeerProcess live(cls);
  ASSERT_NE(live.Window(), 0u);
  // Killed once both are published, so a dead and a live entry of one class lie side by side and
  // the lookup must choose the live one.
  stale.KillAndReap();
  EXPECT_EQ(os::FindWindowA(cls.c_str(), nullptr), live.Window());
  EXPECT_EQ(os::FindWindowA(cls.c_str(), nullptr), live.Window()) << "and again, whatever was removed";
}

enum class Listing { FindWindow, Pairing, Unpublishing };

struct ListingCase {
  const char* name;
  Listing listing;
};

class StaleEntries : public WindowProcesses, public testing::WithParamInterface<ListingCase> {};

// Every way this process lists the directory removes the entries of ended
// processes, whatever their class and wherever they sort, and no live one.
TEST_P(StaleEntries, GoWhenTheDirectoryIsListedAndLiveOnesStay) {
  // The dead windows have another class than the one looked up later, so a lookup that tidied only
  // its own class would leave them and fail.
  const std::string gone = Class("Gone");
  const std::string cls = Class("Lister");
  for (int i = 0; i < 2; ++i) {
    PeerProcess dead(gone);
    ASSERT_NE(dead.Window(), 0u);
    dead.KillAndReap();
  }
  PeerProcess live(Class("Live"));
  ASSERT_NE(live.Window(), 0u);
  ASSERT_EQ(runtime_.EntriesOf(gone), 2) << "a killed process leaves its entry behind";
  // Held by pointer so that the Unpublishing case can destroy the window in mid-test, while the
  // checks after it still run.
  auto mine = std::make_unique<os::ScopedLayerWindow>(cls.c_str(), os::WindowScope::TopLevel,
                                                      [](os::HWND, os::UINT, os::WPARAM, os::LPARAM) { return 0; });
  ASSERT_NE(mine->Get(), 0u);
  ASSERT_EQ(runtime_.EntriesOf(gone), 2) << "publishing alone lists nothing";

  switch (GetParam().listing) {
    case Listing::FindWindow: EXPECT_EQ(os::FindWindowA(cls.c_str(), nullptr), mine->Get()); break;
    case Listing::Pairing: EXPECT_EQ(os::WatchPeerWindow(mine->Get(), live.Window()), os::kTrue); break;
    case Listing::Unpublishing: mine.reset(); break;
  }
  EXPECT_EQ(runtime_.EntriesOf(gone), 0);
  // This process's own entry goes only when its window is destroyed: 0 for Unpublishing, 1 for the
  // other two.
  EXPECT_EQ(runtime_.EntriesOf(cls), GetParam().listing == Listing::Unpublishing ? 0 : 1);
  EXPECT_EQ(os::SendMessageA(live.Window(), os::WM_COMMAND, kEcho, 1), 2) << "a live window was taken for stale";
}

INSTANTIATE_TEST_SUITE_P(Listings, StaleEntries,
                         testing::Values(ListingCase{"FindWindow", Listing::FindWindow},
                                         ListingCase{"Pairing", Listing::Pairing},
                                         ListingCase{"Unpublishing", Listing::Unpublishing}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WindowProcesses, AConnectionFromAnotherUserIsClosedUnserved) {
  if (const std::string why = testsupport::OtherUsersProblem(); !why.empty()) {
    GTEST_SKIP() << why << " to act as another user";
  }
  std::atomic<int> calls{0};
  os::ScopedLayerWindow mine(Class("Private").c_str(), os::WindowScope::TopLevel,
                             [&](os::HWND, os::UINT, os::WPARAM, os::LPARAM lParam) {
                               ++calls;
                               return lParam + 1;
                             });
  const auto entry = os::winentry::FindEntry(runtime_.SocketDir(), mine.Get());
  ASSERT_TRUE(entry);
  const std::string socket = runtime_.SocketDir() + "/" + entry->fileName;
  // Let the other user reach the socket at all: only the credentials check
  // is left to refuse it.
  ASSERT_EQ(::chmod(runtime_.Path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(runtime_.SocketDir().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(socket.c_str(), 0777), 0);

  struct Case {
    const char* user;
    const char* uid;
    const char* expected;
    int calls;
  };
  for (const Case& c : {Case{"nobody", "65534", "closed", 0}, Case{"root", "0", "reply 2", 1}}) {
    testsupport::ChildProcess probe(testsupport::HelperPath("window_peer"),
                                    {"probe-as", c.uid, c.uid, socket, std::to_string(mine.Get())},
                                    testsupport::ChildProcess::CaptureOutput::Yes);
    std::optional<std::string> line;
    std::thread reader([&] { line = probe.ReadLine(20s); });
    // This thread owns the window: serve until the probe has its answer.
    testsupport::WaitUntil(
        [&] {
          os::ServeSentMessages();
          return probe.Wait(0ms).has_value();
        },
        20s);
    reader.join();
    EXPECT_EQ(line.value_or("<none>"), c.expected) << c.user;
    EXPECT_EQ(calls.load(), c.calls) << c.user;
  }
  ::chmod(runtime_.SocketDir().c_str(), 0700);
  ::chmod(runtime_.Path().c_str(), 0700);
}

struct Garbage {
  const char* name;
  // Takes the window because its value is known only once the peer runs, after the parameters have
  // been set up.
  std::function<std::vector<std::byte>(os::HWND window)> bytes;
};

// Encodes a well-formed request which the cases then damage or misdirect. It is copied to a vector
// so that they can also change its length.
std::vector<std::byte> Frame(os::HWND window, os::UINT message, os::LPARAM lParam) {
  const auto bytes = os::frame::Encode(os::frame::Request{1, window, message, kEcho, lParam});
  return {bytes.begin(), bytes.end()};
}

class GarbageFrames : public WindowProcesses, public testing::WithParamInterface<Garbage> {};

TEST_P(GarbageFrames, CloseTheirConnectionAndTheWindowStillAnswers) {
  PeerProcess peer(Class("Garbage"));
  ASSERT_NE(peer.Window(), 0u);
  const int fd = ConnectRaw(peer.Window());
  ASSERT_GE(fd, 0);
  const auto bytes = GetParam().bytes(peer.Window());
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  pollfd closed{fd, POLLIN, 0};
  // The wait is bounded here because the recv below would block. Both data and a close end it, and
  // recv tells them apart: 0 is a close, a positive count would be an answer.
  ASSERT_EQ(::poll(&closed, 1, 20000), 1);
  std::byte answer[64];
  EXPECT_EQ(::recv(fd, answer, sizeof answer, 0), 0) << "closed without an answer";
  ::close(fd);
  // Asked before the echo, so that no ordinary message has reached the procedure yet and a count
  // above 0 would point to the garbage.
  EXPECT_EQ(os::SendMessageA(peer.Window(), os::WM_COMMAND, kCalls, 0), 0) << "its procedure never ran";
  EXPECT_EQ(os::SendMessageA(peer.Window(), os::WM_COMMAND, kEcho, 9), 10);
}

// The first four cases break the frame's size or bytes; growing to 65536 pads it with zeros. The
// last three are encoded properly but unacceptable in content. `w ^ 1u` flips the lowest bit, so 6
// becomes 7, and the value differs from the real window whatever that is.
INSTANTIATE_TEST_SUITE_P(
    Frames, GarbageFrames,
    testing::Values(
        Garbage{"Empty", [](os::HWND) { return std::vector<std::byte>{}; }},
        Garbage{"Short", [](os::HWND w) { auto b = Frame(w, os::WM_COMMAND, 0); b.resize(7); return b; }},
        Garbage{"Oversized", [](os::HWND w) { auto b = Frame(w, os::WM_COMMAND, 0); b.resize(65536); return b; }},
        Garbage{"WrongMagic", [](os::HWND w) { auto b = Frame(w, os::WM_COMMAND, 0); b[1] = std::byte{0}; return b; }},
        Garbage{"AReplyInsteadOfARequest", [](os::HWND) {
                  const auto r = os::frame::Encode(os::frame::Reply{1, os::frame::ReplyStatus::Handled, 0});
                  return std::vector<std::byte>(r.begin(), r.end());
                }},
        Garbage{"AnotherWindowsValue", [](os::HWND w) { return Frame(w ^ 1u, os::WM_COMMAND, 0); }},
        Garbage{"SetTextWithAForeignPointer", [](os::HWND w) { return Frame(w, os::WM_SETTEXT, 0x1000); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WindowProcesses, SetTextDoesNotCrossProcesses) {
  PeerProcess peer(Class("NoText"));
  ASSERT_NE(peer.Window(), 0u);
  const char* text = "local only";
  // The lParam is an address in this process and means nothing in the peer, so the send yields 0
  // and the count below shows that the procedure was not run.
  EXPECT_EQ(os::SendMessageA(peer.Window(), os::WM_SETTEXT, 0, reinterpret_cast<os::LPARAM>(text)), 0);
  EXPECT_EQ(os::SendMessageA(peer.Window(), os::WM_COMMAND, kCalls, 0), 0);
}

TEST_F(WindowProcesses, OneConnectionIsReusedAndNoDescriptorLeaks) {
  PeerProcess first(Class("Reuse"));
  ASSERT_NE(first.Window(), 0u);
  ASSERT_EQ(os::SendMessageA(first.Window(), os::WM_COMMAND, kEcho, 0), 1);
  // The baseline is taken after the first send, so it already includes the connection and the
  // peer's pipes.
  const int afterFirst = testsupport::OpenDescriptorCount();
  for (int i = 0; i < 200; ++i) ASSERT_EQ(os::SendMessageA(first.Window(), os::WM_COMMAND, kEcho, i), i + 1);
  EXPECT_EQ(testsupport::OpenDescriptorCount(), afterFirst);

  first.KillAndReap();
  // This failing send is what discovers the dead connection and closes it. The pipes of `first`
  // stay open while it is in scope, so the count falls by exactly one.
  EXPECT_EQ(os::SendMessageA(first.Window(), os::WM_COMMAND, kEcho, 0), 0);
  EXPECT_EQ(testsupport::OpenDescriptorCount(), afterFirst - 1) << "the dead connection was closed";

  // A connection to a peer that left while idle is let go at the next connect.
  {
    // The inner scope closes the pipes of `second` at its end, and no send follows its death, so
    // its connection is all that lingers.
    PeerProcess second(Class("Reuse"));
    ASSERT_EQ(os::SendMessageA(second.Window(), os::WM_COMMAND, kEcho, 0), 1);
    second.KillAndReap();
  }
  // With 20 as the baseline, the count is 19 after `first` died and 20 with the lingering
  // connection. The two pipes of `third` make 22; connecting drops one connection and adds
  // another, so it stays 22, which is 20 - 1 + 3. Keeping the old one would give 23.
  PeerProcess third(Class("Reuse"));
  ASSERT_EQ(os::SendMessageA(third.Window(), os::WM_COMMAND, kEcho, 0), 1);
  // Added since: `third`'s two pipes and the connection to it; the one to
  // `second` was let go.
  EXPECT_EQ(testsupport::OpenDescriptorCount(), afterFirst - 1 + 3);
}

}  // namespace

// A copy whose peer dies without a farewell: killed while counting, while
// idle, or between its arrival notice and its greeting. The survivor acts
// as on a farewell, pairs with the next copy, and nothing is left behind.
// Also: a closing copy can no longer be found once its message loop ends.
#include <gtest/gtest.h>

#include <string>

#include "SyncCopies.h"
#include "support/DirectoryContents.h"
#include "os/base/Handles.h"
#include "os/base/Wait.h"
#include "os/sync/Mutex.h"

namespace synctest {
namespace {

constexpr os::WPARAM kStop = 4000, kStart = 4001, kArrived = 4002, kLeft = 4004, kSetPeer = 4005;
constexpr const char* kMainClass = "TQarnOsLab3MainWindow";

using Command = FakePeer::Command;

enum class Moment { Idle, Counting };

struct KillCase {
  const char* name;
  int killed;  // 0: the first copy, 1: the second
  Moment moment;
};

void PrintTo(const KillCase& c, std::ostream* out) { *out << c.name; }

class PeerDeathTest : public CountingTest {
 protected:
  // Waits for the survivor's panel to go off after `since`; its moment.
  std::int64_t PanelOffAfter(Copy& survivor, std::int64_t since) {
    EXPECT_TRUE(survivor.WaitForTrace([&](const auto& t) { return EventAfter(t, "panel off", since).has_value(); }))
        << "the survivor did not notice its peer's death";
    return EventAfter(survivor.Trace(), "panel off", since).value_or(0);
  }

  // A new copy pairs with the survivor and the two count in turns; then
  // both close and no window of the program is left in the socket directory.
  void ExpectANewCopyPairsAndCountsInTurns(Copy& survivor, os::HWND survivorWindow, std::int64_t off) {
    Copy& next = StartCopy();
    const os::HWND nextWindow = next.WaitForWindow();
    ASSERT_NE(nextWindow, 0u) << "the new copy was refused or did not start";
    ASSERT_TRUE(next.WaitForTrace([](const auto& t) { return LastPanel(t) == "panel on"; }));
    ASSERT_TRUE(survivor.WaitForTrace([&](const auto& t) { return EventAfter(t, "panel on", off).has_value(); }));

    const auto started = MonotonicMicros();
    EXPECT_FALSE(ShownAfter(survivor.Trace(), off)) << "the survivor counted on after its peer died";
    SendCommand(nextWindow, kStart);
    ASSERT_TRUE(survivor.WaitForTrace(
        [&](const auto&) {
          return Turns(Displays(survivor.Trace(), started), Displays(next.Trace(), started)).size() >= 3;
        },
        kTurnsDeadline));
    SendCommand(survivorWindow, kStop);
    const auto turns = Turns(Displays(survivor.Trace(), started), Displays(next.Trace(), started));
    ASSERT_GE(turns.size(), 3u);
    ExpectAlternatingTurns(turns, 2);

    next.Close();
    EXPECT_TRUE(next.EndsCleanly());
    survivor.Close();
    EXPECT_TRUE(survivor.EndsCleanly());
    for (const auto& entry : SocketEntries()) {
      EXPECT_EQ(entry.find(kMainClass), std::string::npos) << "left in the socket directory: " << entry;
    }
  }
};

class KillTest : public PeerDeathTest, public ::testing::WithParamInterface<KillCase> {};

TEST_P(KillTest, TheSurvivorActsAsOnAFarewellAndPairsWithTheNextCopy) {
  const KillCase& c = GetParam();
  StartPair();
  if (c.moment == Moment::Counting) {
    Start(0);
    ASSERT_GE(WaitForHolder(20), 0);
  }
  Copy& victim = copy(c.killed);
  Copy& survivor = copy(1 - c.killed);
  const std::string survivorEntry = EntryOf(windows_[1 - c.killed]);
  const auto killed = MonotonicMicros();
  victim.Kill();
  const auto off = PanelOffAfter(survivor, killed);
  // Its worker has ended before the panel goes off: nothing is shown after.
  EXPECT_FALSE(ShownAfter(survivor.Trace(), off));
  // The dead copy's entry goes with it.
  EXPECT_TRUE(survivor.WaitForTrace([&](const auto&) { return SocketEntries() == std::vector{survivorEntry}; }))
      << "the killed copy's socket entry stayed";
  ExpectANewCopyPairsAndCountsInTurns(survivor, windows_[1 - c.killed], off);
  EXPECT_TRUE(SocketEntries().empty());
}

INSTANTIATE_TEST_SUITE_P(Copies, KillTest,
                         ::testing::Values(KillCase{"FirstWhileIdle", 0, Moment::Idle},
                                           KillCase{"SecondWhileIdle", 1, Moment::Idle},
                                           KillCase{"FirstWhileCounting", 0, Moment::Counting},
                                           KillCase{"SecondWhileCounting", 1, Moment::Counting}),
                         [](const auto& info) { return std::string(info.param.name); });

// A second copy that dies after its arrival notice, before its greeting:
// the running copy has turned its panel on but knows no window yet.
TEST_F(PeerDeathTest, ASecondCopyKilledBeforeItsGreetingIsNoticed) {
  Copy& first = StartCopy();
  const os::HWND firstWindow = first.WaitForWindow();
  ASSERT_NE(firstWindow, 0u);
  ASSERT_TRUE(first.WaitForTrace([](const auto& t) { return LastPanel(t) == "panel off"; }));

  // Of another class, so that no later search meets its entry.
  ScriptedPeer arriving("ArrivingCopy");
  ASSERT_NE(arriving.Window(), 0u);
  arriving.Tell("send " + std::to_string(firstWindow) + " " + std::to_string(kArrived) + " 0");
  ASSERT_TRUE(arriving.WaitFor("sent 0 0"));
  ASSERT_EQ(LastPanel(first.Trace()), "panel on");
  const auto killed = MonotonicMicros();
  arriving.Process().Kill();
  const auto off = PanelOffAfter(first, killed);
  ExpectANewCopyPairsAndCountsInTurns(first, firstWindow, off);
}

// A first copy that dies while the second's arrival notice is with it: the
// second copy greets a dead window, notices, and lets go of the admission
// mutex it took, so that the next copy pairs with it.
TEST_F(PeerDeathTest, AFirstCopyKilledBeforeTheGreetingIsNoticed) {
  ScriptedPeer first(kMainClass);
  ASSERT_NE(first.Window(), 0u);
  first.Tell("hold-on " + std::to_string(kArrived));
  first.Tell("stats");  // answered only once the line before it has been taken in
  ASSERT_TRUE(first.WaitFor("stats 0 0"));
  Copy& second = StartCopy();
  ASSERT_TRUE(first.WaitFor("holding"));
  const auto killed = MonotonicMicros();
  first.Process().Kill();
  const os::HWND secondWindow = second.WaitForWindow();
  ASSERT_NE(secondWindow, 0u);
  const auto off = PanelOffAfter(second, killed);
  // The dead copy's entry is gone: removed when the greeting met it.
  EXPECT_TRUE(second.WaitForTrace([&](const auto&) { return SocketEntries() == std::vector{EntryOf(secondWindow)}; }));
  ExpectANewCopyPairsAndCountsInTurns(second, secondWindow, off);
  EXPECT_TRUE(SocketEntries().empty());
}

// A second copy killed as soon as its window is published, mostly before
// the first copy pairs with it (and so watches its window): its entry is
// removed by the first copy at the latest when that one ends.
TEST_F(PeerDeathTest, ASecondCopyKilledAsItsWindowIsPublishedLeavesNothingOnceTheFirstHasEnded) {
  Copy& first = StartCopy();
  const os::HWND firstWindow = first.WaitForWindow();
  ASSERT_NE(firstWindow, 0u);
  ASSERT_TRUE(first.WaitForTrace([](const auto& t) { return LastPanel(t) == "panel off"; }));
  Copy& second = StartCopy();
  ASSERT_TRUE(second.WaitForTrace([](const auto& t) { return HasEventPrefix(t, "window "); }));
  second.Kill();
  second.Process().Wait(kEventDeadline);
  first.Close();
  EXPECT_TRUE(first.EndsCleanly());
  EXPECT_EQ(SocketEntries(), std::vector<std::string>{}) << "the killed copy's entry stayed";
  EXPECT_EQ(testsupport::MutexFilesIn(SocketDir()), std::vector<std::string>{});
}

// A copy that closes while its worker takes long to stop (here: it waits for
// a turn the test holds) is withdrawn as soon as its message loop ends, before
// its farewell, so a copy started meanwhile pairs with the one that stays.
TEST_F(CopiesTest, AClosingCopyIsWithdrawnBeforeItsFarewellAndANewCopyPairsWithTheOneThatStays) {
  FakePeer staying(kMainClass);
  ASSERT_NE(staying.Handle(), 0u);
  Copy& closing = StartCopy();
  ASSERT_TRUE(staying.ServeUntil([&] { return staying.Received().size() >= 2; }));
  const os::HWND closingWindow = closing.WaitForWindow();
  ASSERT_NE(closingWindow, 0u);
  const std::string closingEntry = EntryOf(closingWindow);
  ASSERT_FALSE(closingEntry.empty());

  const os::HANDLE turn = os::CreateMutexA(nullptr, os::kFalse, MutexName("TrobekMutex").c_str());
  ASSERT_NE(turn, 0u);
  ASSERT_EQ(os::WaitForSingleObject(turn, 0), os::WAIT_OBJECT_0);
  SendCommand(closingWindow, kStart);  // its worker now waits for the turn
  staying.Forget();

  bool publishedAtFarewell = true;
  staying.onCommand = [&](const Command& command) {
    if (command.code == kStop) publishedAtFarewell = !EntryOf(closingWindow).empty();
  };
  closing.Close();
  ASSERT_TRUE(staying.ServeUntil([&] { return staying.Received().size() >= 3; }));
  EXPECT_EQ(staying.Received(), (std::vector<Command>{{kStop, 0}, {kSetPeer, 0}, {kLeft, 0}}));
  EXPECT_FALSE(publishedAtFarewell) << "the closing copy could still be found when it said its farewell";
  staying.onCommand = nullptr;
  staying.Forget();

  // The closing copy may still be waiting for its worker: a new copy must
  // find the one that stays, never it.
  Copy& next = StartCopy();
  ASSERT_TRUE(staying.ServeUntil([&] { return staying.Received().size() >= 2; }));
  const os::HWND nextWindow = next.WaitForWindow();
  EXPECT_EQ(staying.Received(), (std::vector<Command>{{kArrived, 0}, {kSetPeer, static_cast<os::LPARAM>(nextWindow)}}));
  EXPECT_TRUE(next.WaitForTrace([](const auto& t) { return LastPanel(t) == "panel on"; }));

  EXPECT_TRUE(closing.EndsCleanly(kEventDeadline));
  os::ReleaseMutex(turn);
  os::CloseHandle(turn);
  next.Close();
  EXPECT_TRUE(staying.ServeUntil([&] { return staying.Received().size() >= 5; }));
  EXPECT_TRUE(next.EndsCleanly());
  EXPECT_EQ(SocketEntries(), std::vector{EntryOf(staying.Handle())}) << "a closed copy left its entry";
}

}  // namespace
}  // namespace synctest

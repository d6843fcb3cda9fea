// The counter workers of two copies, driven through the built program: turns,
// Stop, restarts, abandoned and timed-out waits, and closing while counting.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "SyncCopies.h"
#include "os/base/Handles.h"
#include "os/base/Wait.h"
#include "os/sync/Mutex.h"

namespace synctest {
namespace {

constexpr os::WPARAM kStop = 4000, kStart = 4001;
constexpr const char* kMainClass = "TQarnOsLab3MainWindow";
constexpr const char* kAbandoned =
    "message |Объект не был освобожден потоком, который владел им до своего завершения";
constexpr const char* kTimedOut = "message |Время ожидания закончилось";

bool NoMessages(const std::vector<TraceLine>& trace) { return !HasEventPrefix(trace, "message "); }


class StartStopTest : public CountingTest, public ::testing::WithParamInterface<std::pair<int, int>> {};

TEST_P(StartStopTest, StartInOneCopyAlternatesBothAndStopInOneStopsBoth) {
  const auto [starter, stopper] = GetParam();
  StartPair();
  Start(starter);

  // Three full turns, and the fourth begun.
  ASSERT_TRUE(WaitForTurns(4));
  // Every turn but the last is complete now. Stop may still cut a turn short
  // in both copies: the other worker can take the mutex for one tick before
  // its own copy has heard of the Stop.
  const std::size_t complete = TurnsSoFar().size() - 1;
  const auto stopped = Stop(stopper);
  const auto turns = TurnsSoFar();
  ASSERT_GT(turns.size(), complete);
  ExpectAlternatingTurns(turns, complete);
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(NoMessages(copy(i).Trace())) << "copy " << i;

  // Both workers have ended by now; the displays keep their last values, and
  // a new Start counts from 0 in each copy again.
  const auto lastShown = std::array{Counted(0).back().value, Counted(1).back().value};
  Start(stopper);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(copy(i).WaitForTrace([&](const auto& t) { return ShownAfter(t, stopped); }));
    const auto shown = Counted(i);
    const auto firstAfter = std::find_if(shown.begin(), shown.end(), [&](const Shown& s) { return s.micros > stopped; });
    ASSERT_NE(firstAfter, shown.begin());
    EXPECT_EQ(std::prev(firstAfter)->value, lastShown[i]) << "something was shown after Stop in copy " << i;
    EXPECT_EQ(firstAfter->value, 0) << "the second Start did not restart copy " << i << " at 0";
  }
  Stop(starter);
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(NoMessages(copy(i).Trace())) << "copy " << i;
}

INSTANTIATE_TEST_SUITE_P(Copies, StartStopTest,
                         ::testing::Values(std::pair{0, 1}, std::pair{1, 0}, std::pair{0, 0}),
                         [](const auto& info) {
                           return "StartIn" + std::to_string(info.param.first) + "StopIn" +
                                  std::to_string(info.param.second);
                         });

TEST_F(CountingTest, KillingTheCopyThatHoldsTheTurnLeavesTheMutexAbandoned) {
  StartPair();
  Start(0);
  const int holder = WaitForHolder(20);
  ASSERT_GE(holder, 0);
  const auto killed = MonotonicMicros();
  copy(holder).Kill();
  Copy& survivor = copy(1 - holder);
  EXPECT_TRUE(survivor.WaitForEvent(kAbandoned));
  // The survivor then notices its peer's death and stops as on a farewell:
  // its worker has ended before the panel goes off.
  ASSERT_TRUE(survivor.WaitForTrace([&](const auto& t) { return EventAfter(t, "panel off", killed).has_value(); }));
  const auto off = *EventAfter(survivor.Trace(), "panel off", killed);
  EXPECT_FALSE(ShownAfter(survivor.Trace(), off)) << "the survivor counted on after its peer died";
  survivor.Close();
  EXPECT_TRUE(survivor.EndsCleanly());
}

TEST_F(CountingTest, ATurnMutexHeldTooLongTimesBothWorkersOut) {
  StartPair();
  const os::HANDLE turn = os::CreateMutexA(nullptr, os::kFalse, MutexName("TrobekMutex").c_str());
  ASSERT_NE(turn, 0u);
  ASSERT_EQ(os::WaitForSingleObject(turn, 0), os::WAIT_OBJECT_0);
  Start(1);
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(copy(i).WaitForEvent(kTimedOut)) << "copy " << i;
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(Counted(i).empty()) << "counted without the mutex";
  ASSERT_EQ(os::ReleaseMutex(turn), os::kTrue);
  // Released, the mutex is taken up and counting begins.
  EXPECT_TRUE(WaitForTurns(1));
  Stop(0);
  os::CloseHandle(turn);
}

TEST_F(CountingTest, StartWhileCountingChangesNothing) {
  // The test stands in for the first copy, so every command the copy sends reaches it.
  FakePeer peer(kMainClass);
  Copy& counting = StartCopy();
  ASSERT_TRUE(peer.ServeUntil([&] { return peer.Received().size() >= 2; }));
  const os::HWND window = counting.WaitForWindow();
  ASSERT_NE(window, 0u);
  peer.Forget();

  const auto started = MonotonicMicros();
  SendCommand(window, kStart);
  EXPECT_EQ(peer.Received(), (std::vector<FakePeer::Command>{{kStart, 0}}));
  ASSERT_TRUE(counting.WaitForTrace([&](const auto& t) {
    const auto shown = Displays(t, started);
    return !shown.empty() && shown.back().value >= 10;
  }));
  peer.Forget();

  SendCommand(window, kStart);
  EXPECT_TRUE(peer.Received().empty()) << "a second Start told the peer again";
  const auto again = MonotonicMicros();
  ASSERT_TRUE(counting.WaitForTrace([&](const auto& t) {
    return Displays(t, again).size() >= 10;
  }));
  const auto shown = Displays(counting.Trace(), started);
  for (std::size_t i = 0; i < shown.size(); ++i) ASSERT_EQ(shown[i].value, static_cast<long>(i)) << "the count was reset";

  SendCommand(window, kStop);
  EXPECT_EQ(peer.Received(), (std::vector<FakePeer::Command>{{kStop, 0}}));
  peer.Forget();
  SendCommand(window, kStop);
  EXPECT_TRUE(peer.Received().empty()) << "Stop without a worker told the peer";
  counting.Close();
  EXPECT_TRUE(peer.ServeUntil([&] { return peer.Received().size() >= 3; }));
  EXPECT_TRUE(counting.EndsCleanly());
}

class CloseWhileCountingTest : public CountingTest, public ::testing::WithParamInterface<int> {};

TEST_P(CloseWhileCountingTest, EndsTheProgramPromptlyAndStopsThePeer) {
  const int closing = GetParam();
  StartPair();
  Start(0);
  ASSERT_GE(WaitForHolder(20), 0);
  copy(closing).Close();
  EXPECT_TRUE(copy(closing).EndsCleanly());
  const auto ended = MonotonicMicros();
  Copy& peer = copy(1 - closing);
  EXPECT_EQ(LastPanel(peer.Trace()), "panel off");
  EXPECT_FALSE(ShownAfter(peer.Trace(), ended)) << "the peer went on counting";
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(NoMessages(copy(i).Trace())) << "copy " << i;
  peer.Close();
  EXPECT_TRUE(peer.EndsCleanly());
}

INSTANTIATE_TEST_SUITE_P(Copies, CloseWhileCountingTest, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param == 0 ? "First" : "Second"; });

}  // namespace
}  // namespace synctest

// The counter workers of two copies, driven through the built program: turns,
// Stop, restarts, abandoned and timed-out waits, and closing while counting.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "SyncCopies.h"
#include "os/Handles.h"
#include "os/Mutex.h"
#include "os/Wait.h"

namespace synctest {
namespace {

constexpr os::WPARAM kStop = 4000, kStart = 4001;
constexpr const char* kMainClass = "TQarnOsLab3MainWindow";
constexpr const char* kAbandoned =
    "message |Объект не был освобожден потоком, который владел им до своего завершения";
constexpr const char* kTimedOut = "message |Время ожидания закончилось";
constexpr int kTicks = 401;

// One copy's run of display updates while the other showed nothing.
struct Turn {
  int copy;
  std::vector<long> values;
};

// Merges two copies' display updates by time into alternating runs.
std::vector<Turn> Turns(const std::vector<Shown>& a, const std::vector<Shown>& b) {
  std::vector<std::pair<Shown, int>> all;
  for (const auto& s : a) all.push_back({s, 0});
  for (const auto& s : b) all.push_back({s, 1});
  std::stable_sort(all.begin(), all.end(), [](const auto& x, const auto& y) { return x.first.micros < y.first.micros; });
  std::vector<Turn> turns;
  for (const auto& [shown, copy] : all) {
    if (turns.empty() || turns.back().copy != copy) turns.push_back({copy, {}});
    turns.back().values.push_back(shown.value);
  }
  return turns;
}

bool NoMessages(const std::vector<TraceLine>& trace) { return !HasEventPrefix(trace, "message "); }

bool ShownAfter(const std::vector<TraceLine>& trace, std::int64_t micros) { return !Displays(trace, micros).empty(); }

class CountingTest : public CopiesTest {
 protected:
  // Two paired copies with their windows known.
  void StartPair() {
    first_ = &StartCopy();
    ASSERT_NE(windows_[0] = first_->WaitForWindow(), 0u);
    ASSERT_TRUE(first_->WaitForTrace([](const auto& t) { return LastPanel(t) == "panel off"; }));
    second_ = &StartCopy();
    ASSERT_NE(windows_[1] = second_->WaitForWindow(), 0u);
    ASSERT_TRUE(first_->WaitForTrace([](const auto& t) { return LastPanel(t) == "panel on"; }));
    ASSERT_TRUE(second_->WaitForTrace([](const auto& t) { return LastPanel(t) == "panel on"; }));
  }
  Copy& copy(int i) { return i == 0 ? *first_ : *second_; }
  // Sends Start to one copy; the first Start marks where counting begins.
  void Start(int i) {
    if (startedAt_ == 0) startedAt_ = MonotonicMicros();
    SendCommand(windows_[i], kStart);
  }
  std::vector<Shown> Counted(int i) { return Displays(copy(i).Trace(), startedAt_); }
  std::vector<Turn> TurnsSoFar() { return Turns(Counted(0), Counted(1)); }
  // Waits until at least `count` turns have been shown in all.
  bool WaitForTurns(std::size_t count) {
    return first_->WaitForTrace([&](const auto&) { return TurnsSoFar().size() >= count; }, kTurnsDeadline);
  }
  // Sends Stop to one copy; returns the moment the send came back.
  std::int64_t Stop(int i) {
    const auto sent = MonotonicMicros();
    SendCommand(windows_[i], kStop);
    const auto back = MonotonicMicros();
    EXPECT_LT(back - sent, std::chrono::duration_cast<std::chrono::microseconds>(kPromptly).count())
        << "Stop waited for a worker instead of seeing it end within a tick";
    return back;
  }
  // Which copy is counting now, once it has shown `value` in the current run.
  int WaitForHolder(long value) {
    int holder = -1;
    first_->WaitForTrace([&](const auto&) {
      for (int i = 0; i < 2; ++i) {
        const auto shown = Counted(i);
        if (!shown.empty() && shown.back().value >= value) holder = i;
      }
      return holder >= 0;
    });
    return holder;
  }

  Copy* first_ = nullptr;
  Copy* second_ = nullptr;
  os::HWND windows_[2] = {0, 0};
  std::int64_t startedAt_ = 0;
};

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
  long next[2] = {0, 0};  // each copy counts on from its own last value
  for (std::size_t t = 0; t < turns.size(); ++t) {
    const Turn& turn = turns[t];
    if (t < complete) {
      EXPECT_EQ(turn.values.size(), static_cast<std::size_t>(kTicks)) << "turn " << t;
    }
    for (std::size_t v = 0; v < turn.values.size(); ++v) {
      ASSERT_EQ(turn.values[v], next[turn.copy] + static_cast<long>(v)) << "turn " << t << " tick " << v;
    }
    next[turn.copy] += static_cast<long>(turn.values.size());
  }
  EXPECT_NE(turns[0].copy, turns[1].copy);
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
  copy(holder).Kill();
  Copy& survivor = copy(1 - holder);
  EXPECT_TRUE(survivor.WaitForEvent(kAbandoned));
  // The survivor owns the mutex after the abandoned wait and counts on alone.
  const auto told = MonotonicMicros();
  EXPECT_TRUE(survivor.WaitForTrace([&](const auto& t) { return ShownAfter(t, told); }));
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

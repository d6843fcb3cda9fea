// The Timeline's events between two counting copies against a third process
// of the same user (this test): what it sends as Timeline events is refused
// and never shown, and a copy sends its own events to no window but its
// partner's, whoever asks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "SyncCopies.h"
#include "os/base/TraceFile.h"

namespace synctest {
namespace {

// The Timeline's message and its lParam: a 48-bit value, an 8-bit detail
// and the event's kind (HoldBegin 3, Role 17; 0xF0 asks who owns the window).
constexpr os::UINT kTimelineMessage = 0x8000 + 0x54;
constexpr std::uint8_t kHoldBegin = 3;
constexpr std::uint8_t kRole = 17;
constexpr std::uint8_t kWho = 0xF0;
os::LPARAM Pack(std::uint8_t kind, std::uint8_t extra, std::int64_t value) {
  return static_cast<os::LPARAM>(((static_cast<std::uint64_t>(value) & ((std::uint64_t{1} << 48) - 1)) << 16) |
                                 (std::uint64_t{extra} << 8) | kind);
}

bool SaysHeldBy(const std::vector<TraceLine>& trace, const std::string& who) {
  return HasEventPrefix(trace, "timeline status TrobekMutex: held by " + who);
}

class TimelineCopiesTest : public CountingTest {
 protected:
  void SetUp() override {
    CountingTest::SetUp();
    copyArguments_ = {"--timeline"};
  }
};

TEST_F(TimelineCopiesTest, EventsOfAThirdProcessAreRefusedAndNeverShown) {
  StartPair();
  Start(0);
  ASSERT_TRUE(first_->WaitForTrace([](const auto& t) { return SaysHeldBy(t, "the "); }))
      << "the Timeline's status line never named a holder";
  const std::string me = "(pid " + std::to_string(::getpid()) + ")";
  // This process claims to be a copy, the first, holding the turn mutex.
  for (const os::HWND window : windows_) {
    EXPECT_EQ(os::SendMessageA(window, kTimelineMessage, static_cast<os::WPARAM>(os::MonotonicNanoseconds()),
                               Pack(kRole, 0, 0)),
              0);
    EXPECT_EQ(os::SendMessageA(window, kTimelineMessage, static_cast<os::WPARAM>(os::MonotonicNanoseconds()),
                               Pack(kHoldBegin, 0, 7)),
              0);
    // Asking who owns the window tells a pid, which is no secret; no events come with it.
    EXPECT_GT(os::SendMessageA(window, kTimelineMessage, 0, Pack(kWho, 0, 0)), 0);
  }
  // The copies' own hand-over still shows, in both, and the claim never does.
  const auto handedOver = [](const std::vector<TraceLine>& t) {
    return SaysHeldBy(t, "the first copy") && SaysHeldBy(t, "the second copy");
  };
  ASSERT_TRUE(first_->WaitForTrace(handedOver, kTurnsDeadline));
  ASSERT_TRUE(second_->WaitForTrace(handedOver, kTurnsDeadline));
  for (Copy* copy : {first_, second_}) {
    for (const TraceLine& line : copy->Trace()) {
      EXPECT_EQ(line.event.find(me), std::string::npos) << line.event;
    }
  }
}

}  // namespace
}  // namespace synctest

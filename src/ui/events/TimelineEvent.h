// One event of the Timeline: what a thread of a copy did, and when. The
// events are the learners' events (EventTrace.h) that the Timeline draws,
// in a fixed-size form that crosses to the other copy as integers
// (PeerChannel.h). The worker's per-tick display updates and its Counter
// values are not among them: a hold carries the first and the last value
// it showed.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace timeline {

// A slice's begin and end are neighbours: End is Begin + 1.
enum class Mark : std::uint8_t {
  None = 0,
  TurnWaitBegin,  // the worker waits for TrobekMutex
  TurnWaitEnd,    // extra: WaitOutcome; value: waited microseconds
  HoldBegin,      // the worker holds TrobekMutex; value: the first value it shows
  HoldEnd,        // value: the last value it showed (first - 1: none)
  BoxBegin,       // the worker's message box after a failed turn wait
  BoxEnd,
  StartBegin,     // Start runs; extra: Cause
  StartEnd,
  StopBegin,      // Stop runs; extra: Cause
  StopEnd,
  SendBegin,      // a command sent to the other copy; extra: Command; value: flow key
  SendEnd,
  HandleBegin,    // a command of the other copy handled; extra: Command; value: flow key
  HandleEnd,
  OkBegin,        // "Ok" waits for a process; value: its pid; limit, text: its limit and name
  OkEnd,          // extra: WaitOutcome; value: waited microseconds
  Role,           // admission named this copy; extra: CopyRole (0 first, 1 second, 2 refused)
  PeerArrived,    // a new copy greeted this one
  PeerLeft,       // the other copy said farewell
  PeerDied,       // the layer told that the other copy is gone without one
  Last = PeerDied,
};

inline constexpr Mark EndOf(Mark begin) { return static_cast<Mark>(static_cast<int>(begin) + 1); }

enum class Lane : std::uint8_t { Worker, Window };
inline constexpr Lane LaneOf(Mark mark) {
  return mark <= Mark::BoxEnd ? Lane::Worker : Lane::Window;
}

enum class WaitOutcome : std::uint8_t { Object0, Abandoned, Timeout, Failed, Cancelled, Other };
enum class Cause : std::uint8_t { Click, Peer, PeerDeath };
// The command's code less 4000 (0 Stop ... 5 SetPeer); 6 for any other.
inline constexpr std::uint8_t kOtherCommand = 6;

struct Event {
  std::int64_t ns = 0;  // CLOCK_MONOTONIC, the same clock in both copies
  std::uint32_t pid = 0;
  Mark mark = Mark::None;
  std::uint8_t extra = 0;
  std::int64_t value = 0;
  std::int64_t limit = 0;  // OkBegin only
  std::array<char, 32> text{};  // OkBegin only: the process's name, cut to fit

  std::string_view Text() const {
    std::size_t n = 0;
    while (n < text.size() && text[n] != '\0') ++n;
    return {text.data(), n};
  }
  void SetText(std::string_view from) {
    text.fill('\0');
    for (std::size_t i = 0; i < from.size() && i + 1 < text.size(); ++i) text[i] = from[i];
  }
};

}  // namespace timeline

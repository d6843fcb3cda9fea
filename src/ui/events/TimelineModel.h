// What the Timeline shows, worked out from the events of both copies: the
// copies, each thread's slices, the holds of TrobekMutex with their
// hand-overs and abandonments, the commands as arrows, and the status line.
// Plain data, no Qt: built again whenever an event comes, drawn by
// TimelineView.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ui/events/TimelineEvent.h"

namespace timeline {

struct CopyInfo {
  std::uint32_t pid = 0;
  int role = -1;  // 0 first, 1 second; -1 until known
  std::int64_t firstNs = 0;
  std::int64_t endNs = -1;  // -1: still running
  bool died = false;        // ended without a farewell
  // "the first copy (pid 4242)"
  std::string Name() const;
  // "first copy (pid 4242)"
  std::string Title() const;
};

enum class SpanKind { Waiting, Holding, Box, Start, Stop, Ok, Send, Handle };

struct Span {
  int copy = 0;
  Lane lane = Lane::Worker;
  SpanKind kind = SpanKind::Waiting;
  std::int64_t begin = 0;
  std::int64_t end = 0;
  bool open = false;  // still going: drawn to now
  std::string label;   // drawn inside when there is room
  std::string detail;  // the tooltip
};

// A hold of TrobekMutex on its own track.
struct MutexHold {
  int copy = 0;
  std::int64_t begin = 0;
  std::int64_t end = 0;
  bool open = false;
  // Taken as abandoned: the worker's box runs, then it lets go.
  bool takenAbandoned = false;
  std::int64_t first = 0, last = -1;
};

// Release by `from` to acquisition by `to`, which was waiting meanwhile.
struct Handover {
  int from = 0, to = 0;
  std::int64_t releaseNs = 0, acquireNs = 0;
  std::int64_t Micros() const { return (acquireNs - releaseNs) / 1000; }
};

struct Abandonment {
  int copy = 0;  // the holder that died
  std::int64_t ns = 0;
};

struct Arrow {
  int fromCopy = 0, toCopy = 0;
  std::int64_t fromNs = 0, toNs = 0;
  std::string label;
};

class Model {
 public:
  // `events` of every copy in time order.
  static Model Build(const std::vector<Event>& events);

  std::vector<CopyInfo> copies;
  std::vector<Span> spans;
  std::vector<MutexHold> holds;
  std::vector<Handover> handovers;
  std::vector<Abandonment> abandonments;
  std::vector<Arrow> arrows;
  // The copies whose worker waits for TrobekMutex now.
  std::vector<int> waiting;
  std::int64_t firstNs = 0;
  std::int64_t lastNs = 0;

  // The status line at `nowNs`, as a screen reader reads it.
  std::string Status(std::int64_t nowNs) const;
  // What the status says, less how long the mutex has been held: changes
  // only when the holder, the waiters or an abandonment do.
  std::string StatusKey() const;

 private:
  std::string Parts(std::string heldFor) const;
};

}  // namespace timeline

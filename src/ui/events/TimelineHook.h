// What of the learners' events the Timeline keeps: EventTrace.cpp hands
// every slice and point event here, traced or not, and the few the Timeline
// draws go into the copy's EventRecord. The per-tick ones (display updates,
// Counter) are told apart by their name's first letters and kept nowhere.
#pragma once

#include <cstdint>

#include "ui/events/EventOutput.h"
#include "ui/events/TimelineEvent.h"

namespace timeline {

// The mark a slice of this name begins, or None.
Mark Classify(Topic topic, const char* name);
void RecordBegin(Mark begin, const char* name, TraceArgs args, std::uint64_t flow, std::int64_t ns);
void RecordEnd(Mark begin, TraceArgs args, std::int64_t ns);
void RecordInstant(const char* name, TraceArgs args, std::int64_t ns);
// 0 first, 1 second, 2 refused.
void RecordRole(int role, std::int64_t ns);

}  // namespace timeline

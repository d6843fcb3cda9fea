// Where the events for learners go: the --trace file, as Trace Event
// records (the JSON array form, os/TraceFile.h), and Qt's logging
// categories qarn.lab4.*, as one text line each. What the events are is
// EventTrace.h's; this only formats and writes them, and only where they
// are wanted: a record when the file is open, a line when its category is
// on (all are off by default).
//
// Records carry the pid, a track id and CLOCK_MONOTONIC in microseconds
// (three decimals). A slice (Begin, then End on the same thread) becomes
// one complete record ("X", its begin's and end's arguments together)
// written at its end: viewers pair Begin and End records on one stack for
// the whole file, which two processes' overlapping slices would break. A
// worker's slice also leaves a mark when it begins, so one cut short by
// the copy's death still shows where it began. The window thread's track
// is the process's main thread; every worker of a copy shares one track
// (the first worker's tid), named "worker", unless an earlier worker is
// still inside a slice when a new one starts. Per-tick events (the worker's
// display updates and their flows) and all but every tenth Counter value
// reach the file only with LAB4_TRACE_DETAIL=ticks. The turn mutex has a
// track of its own, in a process of its own ("TrobekMutex", pid
// kMutexTrackPid) that every copy writing to the file shares: who held it
// when, a flow from each release to the next acquisition, abandonment.
//
// Lines read "<copy> <pid> <thread> <microseconds>: <what>". Any thread may
// emit; OpenFile runs once, before any other thread starts.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

enum class Topic {
  Turns,      // qarn.lab4.turns: the worker's waits, holds, Counter, boxes; Start and Stop
  Commands,   // qarn.lab4.commands: 4000-4005 between the copies, WM_SETTEXT within one
  Wait,       // qarn.lab4.wait: "Ok"'s wait for a process
  Admission,  // qarn.lab4.admission: finding a copy, refusal, the peer's arrival and death
};

// An event's argument: an integer or a text (which must outlive the call).
struct TraceArg {
  template <std::integral T>
  TraceArg(const char* k, T v) : key(k), number(static_cast<std::int64_t>(v)) {}
  TraceArg(const char* k, std::string_view v) : key(k), isText(true), text(v) {}
  TraceArg(const char* k, const char* v) : key(k), isText(true), text(v) {}
  const char* key;
  bool isText = false;
  std::int64_t number = 0;
  std::string_view text;
};
using TraceArgs = std::initializer_list<TraceArg>;

namespace eventout {

// Says on stderr why the file cannot be used; the program then runs on
// without it.
void OpenFile(const char* path);
bool FileOpen();
bool Logging(Topic topic);
inline bool Wanted(Topic topic) { return FileOpen() || Logging(topic); }
// What the lines call this copy from now on ("copy" until then).
void SetCopyName(const char* name);

enum class Phase : char { Begin = 'B', End = 'E', Instant = 'i' };
// Whether the file takes an event by default or only with the per-tick
// detail on (the logging categories take both).
enum class Detail { Always, PerTick };
void Emit(Topic topic, Phase phase, const char* name, TraceArgs args, std::int64_t ns,
          Detail detail = Detail::Always);
// A flow record bound to the slice begun on this thread at `ns` (the file
// only: the slice's own line says enough).
enum class FlowPhase : char { Start = 's', Finish = 'f' };
void EmitFlow(Topic topic, FlowPhase phase, std::uint64_t id, std::int64_t ns, Detail detail = Detail::Always);
// A value of the process's counter track `name`.
void EmitCounter(Topic topic, const char* name, std::int64_t value, std::int64_t ns);
// The process's name (the file only); its place among the processes is the
// order in which the copies named themselves in the file.
void NameProcess(std::string_view label);
// Whether per-tick events reach the file (LAB4_TRACE_DETAIL=ticks).
bool TickDetail();

// The turn mutex's track (the file only).
inline constexpr std::uint32_t kMutexTrackPid = 1u << 22;  // above any pid Linux gives (PID_MAX_LIMIT)
// A hold of the mutex by `holder`, from its acquisition to just before its
// release; with a flow of id `handOver` from the release (0: none, the
// hold ended with its thread).
void EmitMutexHold(std::string_view holder, std::int64_t acquiredNs, std::int64_t releasedNs, TraceArgs args,
                   std::uint64_t handOver);
// `holder` took the mutex at `ns`: released to it, which ends the flow of
// the last release in the file when no acquisition has followed that yet;
// or abandoned by a holder that ended holding it.
enum class Taken { Released, Abandoned };
void EmitMutexTaken(std::string_view holder, std::int64_t ns, Taken how);

}  // namespace eventout

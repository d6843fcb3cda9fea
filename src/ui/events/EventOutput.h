// Where the events for learners go: the --trace file, as Trace Event
// records (the JSON array form, os/TraceFile.h), and Qt's logging
// categories qarn.lab4.*, as one text line each. What the events are is
// EventTrace.h's; this only formats and writes them, and only where they
// are wanted: a record when the file is open, a line when its category is
// on (all are off by default).
//
// Records carry the pid, the kernel tid and CLOCK_MONOTONIC in microseconds
// (three decimals); each thread is named ("window" for the process's main
// thread, "worker" for any other) before its first record. Lines read
// "<copy> <pid> <thread> <microseconds>: <what>". Any thread may emit;
// OpenFile runs once, before any other thread starts.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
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
void Emit(Topic topic, Phase phase, const char* name, TraceArgs args, std::int64_t ns);
// A flow record bound to the slice begun on this thread at `ns` (the file
// only: the slice's own line says enough).
enum class FlowPhase : char { Start = 's', Finish = 'f' };
void EmitFlow(Topic topic, FlowPhase phase, std::uint64_t id, std::int64_t ns);
// A value of the process's counter track `name`.
void EmitCounter(Topic topic, const char* name, std::int64_t value, std::int64_t ns);
// The process's name and place among the processes (the file only).
void NameProcess(std::string_view label, int sortIndex);

}  // namespace eventout

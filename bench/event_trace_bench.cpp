// What one event for learners costs the thread that records it: off (no
// --trace, no logging category on) for an event of every tick, which the
// Timeline does not keep either; off for one the Timeline keeps in memory
// (a turn's hold: its begin and end, twice a turn); and on, written to a trace file as the
// program writes it (formatted, then one write with O_APPEND). A slice is
// two events, its begin and its end. Prints each per event and fails (exit 1)
// when an event on costs more than kTargetMicros on average, or one off
// costs more than a few nanoseconds.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "ui/events/EventTrace.h"

namespace {

constexpr double kTargetMicros = 5.0;
constexpr double kOffTargetNanos = 50.0;
// Kept for the Timeline: the clock, a lock and a copy of 72 bytes into the
// record; four such events a turn of 4 s.
constexpr double kKeptTargetNanos = 250.0;
bool gMissed = false;

void Report(benchmark::State& state, const char* what, std::chrono::steady_clock::duration took, int eventsEach,
            double targetNanos) {
  const double perEvent =
      std::chrono::duration<double, std::nano>(took).count() / (static_cast<double>(state.iterations()) * eventsEach);
  const bool ok = perEvent <= targetNanos;
  if (!ok) gMissed = true;
  state.counters["ns_per_event"] = perEvent;
  std::printf("%-40s %8.1f ns an event   target <= %.0f ns  %s\n", what, perEvent, targetNanos, ok ? "ok" : "MISSED");
}

void BM_EventOff(benchmark::State& state) {
  if (EventTraceFileOpen()) {
    state.SkipWithError("runs before the trace is opened");
    return;
  }
  const auto begin = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const TraceSlice slice(Topic::Commands, "send WM_SETTEXT", {{"text", 17}});
    benchmark::ClobberMemory();
  }
  Report(state, "tick's slice, tracing off", std::chrono::steady_clock::now() - begin, 2, kOffTargetNanos);
}

void BM_KeptOff(benchmark::State& state) {
  if (EventTraceFileOpen()) {
    state.SkipWithError("runs before the trace is opened");
    return;
  }
  const auto begin = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const TraceSlice slice(Topic::Turns, "hold TrobekMutex", {{"first", 17}});
    benchmark::ClobberMemory();
  }
  Report(state, "hold's slice, tracing off, kept", std::chrono::steady_clock::now() - begin, 2, kKeptTargetNanos);
}

void OpenTrace() {
  if (EventTraceFileOpen()) return;
  char path[] = "/tmp/lab4-event-trace-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd >= 0) ::close(fd);
  OpenEventTrace(path);
  ::unlink(path);
}

void BM_Instant(benchmark::State& state) {
  OpenTrace();
  const auto begin = std::chrono::steady_clock::now();
  for (auto _ : state) TraceInstant(Topic::Admission, "peer arrived", {{"from_pid", 12345}});
  Report(state, "instant with one argument, to the file", std::chrono::steady_clock::now() - begin, 1,
         kTargetMicros * 1000);
}

void BM_Slice(benchmark::State& state) {
  OpenTrace();
  const auto begin = std::chrono::steady_clock::now();
  for (auto _ : state) {
    TraceSlice wait(Topic::Turns, "wait for TrobekMutex", {{"limit_ms", 8000}});
    wait.FinishWait(0);
  }
  Report(state, "wait slice (begin, end with result)", std::chrono::steady_clock::now() - begin, 2,
         kTargetMicros * 1000);
}

void BM_Counter(benchmark::State& state) {
  OpenTrace();
  std::int64_t value = 0;
  const auto begin = std::chrono::steady_clock::now();
  for (auto _ : state) TraceCounter(++value);
  Report(state, "counter value", std::chrono::steady_clock::now() - begin, 1, kTargetMicros * 1000);
}

BENCHMARK(BM_EventOff)->Iterations(1000000);
BENCHMARK(BM_KeptOff)->Iterations(1000000);
BENCHMARK(BM_Instant)->Iterations(100000);
BENCHMARK(BM_Slice)->Iterations(50000);
BENCHMARK(BM_Counter)->Iterations(100000);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return gMissed ? 1 : 0;
}

// The length of one counting turn: 401 ticks, each a WM_SETTEXT to a display
// window that another thread serves together with a pause until the tick's
// deadline (10 ms after the previous one, on the monotonic clock; one
// SendMessageThenSleepUntil), and a raise of the count, as the counter
// worker's CountTurn does while it holds
// the turn mutex. Ideal: 401 x 10 ms = 4.01 s; the target is 4.010 s plus at
// most 1 ms for the whole turn, whatever the display update costs, since
// the deadlines do not move with it. Prints each turn and fails (exit 1)
// when one is off target.
//
// The worker is a thread of the layer (CreateThread), the display a child
// window of a serving thread, so the measured path is the program's: a
// queued send to another thread of the process and back.
//
// The same turns then run with --trace's events on (the worker's hold, each
// display update's send and handling with their flow, the counter), written
// to a file as the program writes them: the traced turn is held to the same
// target.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include "os/base/Handles.h"
#include "os/base/Wait.h"
#include "os/thread/Thread.h"
#include "os/window/Window.h"
#include "ui/events/EventTrace.h"
#include "ui/pairing/PairingTrace.h"

namespace {

constexpr int kTicksPerTurn = 401;
constexpr os::DWORD kTickMilliseconds = 10;

// A thread that owns the display window and serves what is sent to it.
class DisplayThread {
 public:
  DisplayThread() {
    thread_ = std::thread([this] {
      os::ScopedLayerWindow display("TurnLengthDisplay", os::WindowScope::Child,
                                    [this](os::HWND, os::UINT message, os::WPARAM, os::LPARAM lParam) -> os::LRESULT {
                                      if (message != os::WM_SETTEXT) return 1;
                                      const DisplayUpdateTrace update(reinterpret_cast<const char*>(lParam));
                                      text_ = reinterpret_cast<const char*>(lParam);
                                      return 1;
                                    });
      window_.store(display.Get());
      ready_.store(true);
      const int fd = os::SentMessageDescriptor();
      while (!stop_.load()) {
        pollfd ready{fd, POLLIN, 0};
        ::poll(&ready, 1, 20);
        os::ServeSentMessages();
      }
    });
    while (!ready_.load()) std::this_thread::yield();
  }
  ~DisplayThread() {
    stop_.store(true);
    thread_.join();
  }
  os::HWND Window() const { return window_.load(); }

 private:
  std::atomic<os::HWND> window_{0};
  std::atomic<bool> ready_{false};
  std::atomic<bool> stop_{false};
  std::string text_;
  std::thread thread_;
};

std::atomic<os::HWND> gDisplay{0};
std::atomic<std::int32_t> gCounter{0};

os::DWORD OneTurn(void*) {
  const os::HWND display = gDisplay.load();
  const HoldTrace hold(gCounter);
  auto deadline = std::chrono::steady_clock::now();
  for (int tick = 0; tick < kTicksPerTurn; ++tick) {
    const std::string text = std::to_string(gCounter.load());
    deadline += std::chrono::milliseconds(kTickMilliseconds);
    {
      const DisplayUpdateSendTrace update(gCounter.load());
      os::SendMessageThenSleepUntil(display, os::WM_SETTEXT, 0, reinterpret_cast<os::LPARAM>(text.c_str()), deadline);
    }
    TraceCounter(++gCounter);
  }
  return 0;
}

constexpr double kIdealSeconds = kTicksPerTurn * kTickMilliseconds / 1000.0;
constexpr double kToleranceSeconds = 0.001;
std::atomic<bool> gMissed{false};

void BM_TurnLength(benchmark::State& state) {
  const bool traced = state.range(0) != 0;
  if (traced && !EventTraceFileOpen()) {
    char path[] = "/tmp/lab4-turn-trace-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd >= 0) ::close(fd);
    OpenEventTrace(path);
    ::unlink(path);  // the open descriptor keeps it while the turns run
  }
  if (traced != EventTraceFileOpen()) {
    state.SkipWithError("the trace file could not be opened");
    return;
  }
  DisplayThread display;
  gDisplay.store(display.Window());
  if (display.Window() == 0) {
    state.SkipWithError("the display window could not be registered");
    return;
  }
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    const os::HANDLE worker = os::CreateThread(nullptr, 0, OneTurn, nullptr, 0, nullptr);
    if (worker == 0) {
      state.SkipWithError("CreateThread failed");
      break;
    }
    os::WaitForSingleObject(worker, os::INFINITE);
    os::CloseHandle(worker);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - begin;
    state.SetIterationTime(took.count());
    const bool ok = took.count() >= kIdealSeconds && took.count() <= kIdealSeconds + kToleranceSeconds;
    if (!ok) gMissed.store(true);
    std::printf("%s turn of %d ticks: %.4f s (%+.3f ms from %.3f s)  target %.3f s + at most %.0f ms  %s\n",
                traced ? "traced  " : "untraced", kTicksPerTurn, took.count(), (took.count() - kIdealSeconds) * 1000, kIdealSeconds, kIdealSeconds,
                kToleranceSeconds * 1000, ok ? "ok" : "MISSED");
  }
  state.counters["ideal_s"] = kIdealSeconds;
}

// Untraced first: the trace, once open, stays open.
BENCHMARK(BM_TurnLength)->Arg(0)->Arg(1)->ArgName("traced")->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return gMissed.load() ? 1 : 0;
}

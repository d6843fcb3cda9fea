// How long the worker's display update takes to reach the screen while the
// window thread waits for a process, against the same update while the
// window thread is idle in its event loop.
//
// The path is the program's: a thread sends WM_SETTEXT to the real main
// window's counter display (a queued send to the window thread, as the
// counter worker's), and the time runs until the display's paint event with
// that text. "Waiting" runs the same while the window thread is inside the
// wait behind "Ok" (WaitServingSentMessages on a live process). Each sample
// is one update, 10 ms apart like the worker's ticks; the figures are the
// median and the 99th percentile. Target: while waiting, the median at most
// 1.5x the idle one plus 0.5 ms, and the 99th percentile under 20 ms (a
// frame or two at 60 Hz), so a person sees the count move as smoothly as
// when nothing waits.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "os/base/Handles.h"
#include "os/base/Wait.h"
#include "os/process/Process.h"
#include "os/window/Window.h"
#include "ui/window/Unit1.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kSamples = 400;

struct Figures {
  double medianUs = 0;
  double p99Us = 0;
};
Figures gIdle;
Figures gWaiting;

// Notes when the display paints the text it was last given.
class PaintWatch final : public QObject {
 public:
  explicit PaintWatch(QLabel* label) : label_(label) { label->installEventFilter(this); }
  std::atomic<long> painted{-1};
  std::atomic<Clock::rep> paintedAt{0};

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == label_ && event->type() == QEvent::Paint) {
      paintedAt.store(Clock::now().time_since_epoch().count());
      painted.store(label_->text().toLong());
    }
    return false;
  }

 private:
  QLabel* label_;
};

enum class WindowThread { Idle, WaitingForAProcess };

Figures Measure(WindowThread mode) {
  TQarnOsLab3MainWindow window;
  window.show();
  window.SetSyncPanel(SyncPanel::On);
  PaintWatch watch(window.StaticText1);
  const os::HWND display = window.DisplayHandle();

  std::vector<double> latencies;
  std::atomic<bool> done{false};
  std::thread sender([&] {
    for (int i = 1; i <= kSamples; ++i) {
      const std::string text = std::to_string(1000 + i);
      const auto sent = Clock::now();
      os::SendMessageA(display, os::WM_SETTEXT, 0, reinterpret_cast<os::LPARAM>(text.c_str()));
      const auto give_up = sent + std::chrono::seconds(2);
      while (watch.painted.load() != 1000 + i && Clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
      const auto at = Clock::time_point(Clock::duration(watch.paintedAt.load()));
      latencies.push_back(std::chrono::duration<double, std::micro>(at - sent).count());
      std::this_thread::sleep_until(sent + std::chrono::milliseconds(10));
    }
    done.store(true);
  });

  pid_t child = -1;
  if (mode == WindowThread::WaitingForAProcess) {
    char sleepPath[] = "/bin/sleep";
    char anHour[] = "3600";
    char* argv[] = {sleepPath, anHour, nullptr};
    posix_spawn(&child, sleepPath, nullptr, nullptr, argv, environ);
    const os::HANDLE process = os::OpenProcess(os::SYNCHRONIZE, os::kFalse, static_cast<os::DWORD>(child));
    // Ends the wait once the sender is done.
    QTimer ender;
    QObject::connect(&ender, &QTimer::timeout, [&] {
      if (done.load()) ::kill(child, SIGKILL);
    });
    ender.start(50);
    os::WaitServingSentMessages(process, os::INFINITE);
    os::CloseHandle(process);
    ::waitpid(child, nullptr, 0);
  } else {
    QTimer ender;
    QObject::connect(&ender, &QTimer::timeout, [&] {
      if (done.load()) QCoreApplication::quit();
    });
    ender.start(50);
    QApplication::exec();
  }
  sender.join();

  std::sort(latencies.begin(), latencies.end());
  return {latencies[latencies.size() / 2], latencies[latencies.size() * 99 / 100]};
}

void Report(benchmark::State& state, const Figures& figures) {
  state.SetIterationTime(figures.medianUs / 1e6);
  state.counters["p50_us"] = figures.medianUs;
  state.counters["p99_us"] = figures.p99Us;
}

void BM_PaintWhileIdle(benchmark::State& state) {
  for (auto _ : state) {
    gIdle = Measure(WindowThread::Idle);
    Report(state, gIdle);
  }
}
void BM_PaintWhileWaitingForAProcess(benchmark::State& state) {
  for (auto _ : state) {
    gWaiting = Measure(WindowThread::WaitingForAProcess);
    Report(state, gWaiting);
  }
}
BENCHMARK(BM_PaintWhileIdle)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PaintWhileWaitingForAProcess)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // A runtime directory and mutex names of its own: no copy of the program pairs with it.
  QTemporaryDir runtime;
  qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
  qputenv("LAB4_TEST_NAMESPACE", "paint-bench");
  QApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const double limit = gIdle.medianUs * 1.5 + 500;
  std::printf("\nupdate to paint, idle:    median %.0f us, p99 %.0f us\n", gIdle.medianUs, gIdle.p99Us);
  std::printf("update to paint, waiting: median %.0f us, p99 %.0f us (%.2fx the idle median)\n", gWaiting.medianUs,
              gWaiting.p99Us, gWaiting.medianUs / gIdle.medianUs);
  std::printf("target: median <= %.0f us, p99 < 20000 us\n", limit);
  const bool met = gWaiting.medianUs <= limit && gWaiting.p99Us < 20000;
  std::printf("%s\n", met ? "met" : "MISSED");
  return met ? 0 : 1;
}

// The round trip of one SendMessageA(WM_COMMAND) to a window of another
// process, against the floor: a bare request and reply of the same frame
// size over an AF_UNIX socket pair between two processes of the same run.
//
// Both partners are forked before the benchmark library starts (no thread
// exists yet) and die with this process. At the end the program prints both
// times and their ratio.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "os/base/ThreadContext.h"
#include "os/window/Window.h"
#include "os/window/WindowFrame.h"

namespace {

os::HWND gWindow = 0;
int gFloorFd = -1;

void DieWithParent() {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() == 1) ::_exit(0);
}

// The window's process: one top-level window that answers lParam + 1.
pid_t StartWindowServer() {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    DieWithParent();
    ::close(ready[0]);
    const std::string cls = "SendBench-" + std::to_string(::getpid());
    os::ScopedLayerWindow window(cls.c_str(), os::WindowScope::TopLevel,
                                 [](os::HWND, os::UINT, os::WPARAM, os::LPARAM lParam) { return lParam + 1; });
    const os::HWND hwnd = window.Get();
    [[maybe_unused]] const auto written = ::write(ready[1], &hwnd, sizeof hwnd);
    for (;;) os::BlockOnFds({}, os::Deadline::Never(), os::ServeSent::Yes);
  }
  ::close(ready[1]);
  if (::read(ready[0], &gWindow, sizeof gWindow) != sizeof gWindow) gWindow = 0;
  ::close(ready[0]);
  return pid;
}

// The floor's partner: reads a frame and writes it back, blocking.
pid_t StartEchoServer() {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    DieWithParent();
    ::close(pair[0]);
    std::array<std::byte, os::frame::kFrameSize> frame{};
    for (;;) {
      const ssize_t got = ::recv(pair[1], frame.data(), frame.size(), 0);
      if (got <= 0) ::_exit(0);
      ::send(pair[1], frame.data(), static_cast<std::size_t>(got), MSG_NOSIGNAL);
    }
  }
  ::close(pair[1]);
  gFloorFd = pair[0];
  return pid;
}

void BM_SendMessageBetweenProcesses(benchmark::State& state) {
  if (gWindow == 0) {
    state.SkipWithError("no window server");
    return;
  }
  os::LPARAM value = 0;
  for (auto _ : state) {
    const os::LRESULT result = os::SendMessageA(gWindow, os::WM_COMMAND, 1, value);
    if (result != value + 1) {
      state.SkipWithError("wrong answer");
      return;
    }
    ++value;
  }
}
BENCHMARK(BM_SendMessageBetweenProcesses)->UseRealTime();

void BM_SocketPairFloor(benchmark::State& state) {
  const auto frame = os::frame::Encode(os::frame::Request{1, 1, os::WM_COMMAND, 1, 0});
  std::array<std::byte, os::frame::kFrameSize> reply{};
  for (auto _ : state) {
    if (::send(gFloorFd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size()) ||
        ::recv(gFloorFd, reply.data(), reply.size(), 0) != static_cast<ssize_t>(reply.size())) {
      state.SkipWithError("echo failed");
      return;
    }
  }
}
BENCHMARK(BM_SocketPairFloor)->UseRealTime();

// Prints as usual and keeps each benchmark's time per iteration (the median
// when repetitions are asked for) for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Iteration || median) {
        const std::string name = run.run_name.function_name;
        if (median || medians_.count(name) == 0) times_[name] = run.GetAdjustedRealTime();
        if (median) medians_[name] = true;
      }
    }
  }
  double Time(const std::string& name) const {
    const auto it = times_.find(name);
    return it == times_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> times_;
  std::map<std::string, bool> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  char pattern[] = "/tmp/lab4-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  ::setenv("XDG_RUNTIME_DIR", pattern, 1);
  const pid_t window = StartWindowServer();
  const pid_t echo = StartEchoServer();

  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double send = reporter.Time("BM_SendMessageBetweenProcesses");
  const double floor = reporter.Time("BM_SocketPairFloor");
  if (send > 0 && floor > 0) {
    std::printf("SendMessageA round trip %.2f us, socket pair floor %.2f us, ratio %.2f (target: at most 2)\n",
                send / 1000.0, floor / 1000.0, send / floor);
  }
  benchmark::Shutdown();

  for (const pid_t pid : {window, echo}) {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(pattern, ignored);
  return 0;
}

// The delay from a process's exit to the return of WaitForSingleObject on
// it, beside the floor: a bare poll on a pidfd.
//
// The process waited for is not the waiter's child: an intermediate child
// forks it, re-executes this program as a "stamper" and reaps it. The
// stamper waits for a byte on stdin, writes its CLOCK_MONOTONIC time to fd 3
// and exits at once; the waiter takes the time when its wait returns. The
// median and 99th percentile of the delays are reported as counters.
// After its "go" the stamper lives LAB4_STAMPER_LIFETIME_MS (default 20)
// before it stamps and exits, so that a waiter that polls has backed off
// as it would for a process that runs a while. process_wait.py adds
// psutil's Process.wait and `tail --pid`.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "os/Handles.h"
#include "os/Process.h"
#include "os/Wait.h"

namespace {

std::int64_t MonotonicNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

int RunStamper(long lifetimeMs) {
  char go = 0;
  while (::read(0, &go, 1) < 0) {
  }
  timespec life{lifetimeMs / 1000, (lifetimeMs % 1000) * 1'000'000};
  while (::nanosleep(&life, &life) != 0) {
  }
  const std::int64_t now = MonotonicNs();
  [[maybe_unused]] const auto n = ::write(3, &now, sizeof now);
  ::_exit(0);
}

std::string gSelf;
std::string gLifetime = "20";

// A stamper that is a grandchild of this process, ready for its "go".
struct Target {
  pid_t intermediate = -1;
  pid_t pid = -1;
  int go = -1;
  int stamp = -1;

  Target() {
    int goPipe[2], stampPipe[2], pidPipe[2];
    if (::pipe2(goPipe, O_CLOEXEC) != 0 || ::pipe2(stampPipe, O_CLOEXEC) != 0 || ::pipe2(pidPipe, O_CLOEXEC) != 0) return;
    intermediate = ::fork();
    if (intermediate == 0) {
      const pid_t target = ::fork();
      if (target == 0) {
        ::dup2(goPipe[0], 0);
        ::dup2(stampPipe[1], 3);
        ::execl(gSelf.c_str(), gSelf.c_str(), "--exit-stamper", gLifetime.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
      }
      [[maybe_unused]] const auto n = ::write(pidPipe[1], &target, sizeof target);
      ::waitpid(target, nullptr, 0);
      ::_exit(0);
    }
    ::close(goPipe[0]);
    ::close(stampPipe[1]);
    ::close(pidPipe[1]);
    go = goPipe[1];
    stamp = stampPipe[0];
    if (::read(pidPipe[0], &pid, sizeof pid) != sizeof pid) pid = -1;
    ::close(pidPipe[0]);
  }
  ~Target() {
    if (go >= 0) ::close(go);
    if (stamp >= 0) ::close(stamp);
    if (intermediate > 0) ::waitpid(intermediate, nullptr, 0);
  }
  void Go() const { [[maybe_unused]] const auto n = ::write(go, "g", 1); }
  std::int64_t ExitStamp() const {
    std::int64_t at = 0;
    return ::read(stamp, &at, sizeof at) == sizeof at ? at : 0;
  }
};

void Report(benchmark::State& state, std::vector<double>& delaysUs) {
  if (delaysUs.empty()) return;
  std::sort(delaysUs.begin(), delaysUs.end());
  const auto at = [&](double q) { return delaysUs[std::min(delaysUs.size() - 1, static_cast<std::size_t>(q * delaysUs.size()))]; };
  state.counters["median_us"] = at(0.5);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = delaysUs.back();
}

void BM_WaitForSingleObject(benchmark::State& state) {
  std::vector<double> delays;
  for (auto _ : state) {
    Target target;
    const os::HANDLE h = os::OpenProcess(os::SYNCHRONIZE, os::kFalse, static_cast<os::DWORD>(target.pid));
    if (h == 0) {
      state.SkipWithError("OpenProcess failed");
      break;
    }
    target.Go();
    const os::DWORD result = os::WaitForSingleObject(h, os::INFINITE);
    const std::int64_t woke = MonotonicNs();
    os::CloseHandle(h);
    if (result != os::WAIT_OBJECT_0) {
      state.SkipWithError("wait did not see the end");
      break;
    }
    const double delay = static_cast<double>(woke - target.ExitStamp()) / 1e9;
    state.SetIterationTime(delay);
    delays.push_back(delay * 1e6);
  }
  Report(state, delays);
}
BENCHMARK(BM_WaitForSingleObject)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

void BM_FloorPollOnPidfd(benchmark::State& state) {
  std::vector<double> delays;
  for (auto _ : state) {
    Target target;
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, target.pid, 0u));
    if (fd < 0) {
      state.SkipWithError("pidfd_open failed");
      break;
    }
    target.Go();
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0) {
    }
    const std::int64_t woke = MonotonicNs();
    ::close(fd);
    const double delay = static_cast<double>(woke - target.ExitStamp()) / 1e9;
    state.SetIterationTime(delay);
    delays.push_back(delay * 1e6);
  }
  Report(state, delays);
}
BENCHMARK(BM_FloorPollOnPidfd)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--exit-stamper") == 0) return RunStamper(std::atol(argv[2]));
  if (const char* lifetime = std::getenv("LAB4_STAMPER_LIFETIME_MS")) gLifetime = lifetime;
  std::array<char, 4096> self{};
  const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
  gSelf = n > 0 ? std::string(self.data(), static_cast<std::size_t>(n)) : std::string(argv[0]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

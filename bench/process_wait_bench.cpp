// The delay from a process's exit to the return of WaitForSingleObject on
// it, beside the floor: a bare poll on a pidfd.
//
// The process waited for is not the waiter's child: an intermediate child
// forks it, re-executes this program as a "stamper" and reaps it. The
// stamper waits for a byte on stdin, writes its CLOCK_MONOTONIC time to fd 3
// and exits at once; the waiter takes the time when its wait returns. The
// median and 99th percentile of the delays are reported as counters.
// WaitForSingleObject and the bare poll are measured in alternating pairs.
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

#include "os/base/Handles.h"
#include "os/base/Wait.h"
#include "os/process/Process.h"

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

struct Percentiles {
  double median = 0;
  double p99 = 0;
  double max = 0;
};

Percentiles Summarise(std::vector<double> delaysUs) {
  if (delaysUs.empty()) return {};
  std::sort(delaysUs.begin(), delaysUs.end());
  const auto at = [&](double q) { return delaysUs[std::min(delaysUs.size() - 1, static_cast<std::size_t>(q * delaysUs.size()))]; };
  return {at(0.5), at(0.99), delaysUs.back()};
}

// Each returns the delay in seconds from the target's exit to the wait's
// return, or a negative number when the wait could not be made.
double WaitWithWaitForSingleObject() {
  Target target;
  const os::HANDLE h = os::OpenProcess(os::SYNCHRONIZE, os::kFalse, static_cast<os::DWORD>(target.pid));
  if (h == 0) return -1;
  target.Go();
  const os::DWORD result = os::WaitForSingleObject(h, os::INFINITE);
  const std::int64_t woke = MonotonicNs();
  os::CloseHandle(h);
  if (result != os::WAIT_OBJECT_0) return -1;
  return static_cast<double>(woke - target.ExitStamp()) / 1e9;
}

double WaitWithBarePoll() {
  Target target;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, target.pid, 0u));
  if (fd < 0) return -1;
  target.Go();
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, -1) < 0) {
  }
  const std::int64_t woke = MonotonicNs();
  ::close(fd);
  return static_cast<double>(woke - target.ExitStamp()) / 1e9;
}

// The two are measured in pairs, in alternating order, so that both see the
// same machine: on a virtual machine the wake-up latency drifts by ±10 %
// from one second to the next, more than the difference being measured.
void BM_WaitForSingleObjectAgainstFloor(benchmark::State& state) {
  std::vector<double> ours;
  std::vector<double> floor;
  bool oursFirst = true;
  for (auto _ : state) {
    double mine = 0;
    double bare = 0;
    if (oursFirst) {
      mine = WaitWithWaitForSingleObject();
      bare = WaitWithBarePoll();
    } else {
      bare = WaitWithBarePoll();
      mine = WaitWithWaitForSingleObject();
    }
    oursFirst = !oursFirst;
    if (mine < 0 || bare < 0) {
      state.SkipWithError(mine < 0 ? "WaitForSingleObject did not see the end" : "pidfd_open failed");
      break;
    }
    state.SetIterationTime(mine);
    ours.push_back(mine * 1e6);
    floor.push_back(bare * 1e6);
  }
  const Percentiles o = Summarise(ours);
  const Percentiles f = Summarise(floor);
  state.counters["median_us"] = o.median;
  state.counters["p99_us"] = o.p99;
  state.counters["max_us"] = o.max;
  state.counters["floor_median_us"] = f.median;
  state.counters["floor_p99_us"] = f.p99;
}
BENCHMARK(BM_WaitForSingleObjectAgainstFloor)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);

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

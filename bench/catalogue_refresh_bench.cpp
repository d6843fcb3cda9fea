// TProcesList::Refresh beside its floor: a bare scan of /proc that opens a
// pidfd for every process and reads its executable link, keeping the pidfds
// open until the next scan as the catalogue keeps its handles.
//
// The program starts LAB4_EXTRA_PROCESSES (default 1000) sleeping processes
// before the benchmarks and ends them afterwards; catalogue_refresh.py starts
// them itself (and sets 0) so that ps and psutil see the same machine.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "catalogue/ProcessList.h"
#include "os/base/ResourceLimits.h"

extern char** environ;

namespace {

// Sleeping children, all past their exec when the constructor returns.
class Sleepers {
 public:
  explicit Sleepers(int count) {
    char program[] = "/bin/sleep";
    char seconds[] = "3600";
    char* argv[] = {program, seconds, nullptr};
    for (int i = 0; i < count; ++i) {
      pid_t pid = 0;
      if (::posix_spawn(&pid, program, nullptr, nullptr, argv, environ) == 0) pids_.push_back(pid);
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (const pid_t pid : pids_) {
      while (!Execed(pid) && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    }
  }
  ~Sleepers() {
    for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (const pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  Sleepers(const Sleepers&) = delete;
  Sleepers& operator=(const Sleepers&) = delete;
  std::size_t Count() const { return pids_.size(); }

 private:
  static bool Execed(pid_t pid) {
    std::array<char, 64> path{};
    std::array<char, 256> link{};
    std::snprintf(path.data(), path.size(), "/proc/%d/exe", pid);
    const ssize_t n = ::readlink(path.data(), link.data(), link.size() - 1);
    return n > 0 && std::string(link.data(), static_cast<std::size_t>(n)).ends_with("/sleep");
  }
  std::vector<pid_t> pids_;
};

void BM_CatalogueRefresh(benchmark::State& state) {
  TProcesList list;
  for (auto _ : state) {
    list.Refresh();
    benchmark::DoNotOptimize(list.Count());
  }
  state.counters["records"] = static_cast<double>(list.Count());
}
BENCHMARK(BM_CatalogueRefresh)->Unit(benchmark::kMillisecond)->UseRealTime();

// The least any catalogue of named, waitable processes must do, for every
// process, as the catalogue, ps and psutil all see them. The argument caps
// the processes scanned; 0 is every process.
void BM_FloorPidfdAndReadlink(benchmark::State& state) {
  const auto cap = static_cast<std::size_t>(state.range(0));
  std::vector<int> fds;
  std::size_t named = 0;
  std::array<char, 4096> link{};
  std::array<char, 64> path{};
  for (auto _ : state) {
    for (const int fd : fds) ::close(fd);
    fds.clear();
    named = 0;
    DIR* dir = ::opendir("/proc");
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
      if (cap != 0 && fds.size() == cap) break;
      const int pid = std::atoi(entry->d_name);
      const long fd = ::syscall(SYS_pidfd_open, pid, 0u);
      if (fd < 0) continue;
      fds.push_back(static_cast<int>(fd));
      std::snprintf(path.data(), path.size(), "/proc/%d/exe", pid);
      if (::readlink(path.data(), link.data(), link.size()) > 0) ++named;
    }
    ::closedir(dir);
    benchmark::DoNotOptimize(named);
  }
  state.counters["records"] = static_cast<double>(named);
  state.counters["scanned"] = static_cast<double>(fds.size());
  for (const int fd : fds) ::close(fd);
}
BENCHMARK(BM_FloorPidfdAndReadlink)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  os::RaiseOpenFileLimit();  // one pidfd per process, as the program does at start-up
  const char* extra = std::getenv("LAB4_EXTRA_PROCESSES");
  Sleepers sleepers(extra != nullptr ? std::atoi(extra) : 1000);
  benchmark::Initialize(&argc, argv);
  benchmark::AddCustomContext("extra_processes", std::to_string(sleepers.Count()));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

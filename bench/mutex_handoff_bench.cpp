// Handoff latency of a named mutex between two processes: from the moment
// one process releases it to the moment the other, already waiting, owns
// it. Our CreateMutexA mutex (opened by name in each process, waited with
// WaitForSingleObject, released with ReleaseMutex) against a bare
// process-shared, robust, priority-inheritance pthread mutex in shared
// memory, in the same run.
//
// Each iteration is one handoff from the child to the parent. A holder
// releases only once the other process is asleep in the kernel waiting for
// the mutex (it said it is about to wait, and its /proc state reads 'S'), as
// the program's workers are when a turn ends; on a busy machine a fixed
// hold would often release before the other is queued and measure nothing.
// The releaser stamps CLOCK_MONOTONIC into shared memory just before it
// releases; the new owner reads the clock as soon as it owns the mutex.
// Counters: p50_us and p99_us of those latencies, missed (the releaser took
// the mutex back itself). mutex_handoff_compare.py prints the ratio.
//
// The "AfterASleep" runs have the releaser sleep a millisecond between
// seeing the other asleep and its release, as a worker does between two
// ticks of its turn: a priority-inheriting lock's waiter spins in the
// kernel while the lock's owner runs, which a releaser that busy-waits up
// to its release keeps it doing, and these runs measure the hand-over to a
// waiter that really sleeps.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "os/base/Handles.h"
#include "os/base/Wait.h"
#include "os/sync/Mutex.h"
#include "support/ProcessState.h"

namespace {

constexpr std::int64_t kGiveUpWaitingNs = 100'000'000;
constexpr int kWarmUpRounds = 200;
constexpr int kParent = 1;
constexpr int kChild = 2;

std::int64_t NowNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

enum class Releaser { BusyWaits, Sleeps };

// Until the other side is queued on the mutex (or a long while passed).
void AwaitWaiter(const std::atomic<bool>& waiting, const ProcessState& other, Releaser releaser) {
  const std::int64_t giveUp = NowNs() + kGiveUpWaitingNs;
  while (!(waiting.load() && other.Read() == 'S') && NowNs() < giveUp) {
  }
  if (releaser == Releaser::Sleeps) {
    const timespec pause{0, 1'000'000};
    ::nanosleep(&pause, nullptr);
  }
}

struct Shared {
  pthread_mutex_t bare;
  std::atomic<std::int64_t> releasedAt{0};
  std::atomic<int> releasedBy{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> childReady{false};
  std::atomic<bool> parentWaiting{false};
  std::atomic<bool> childWaiting{false};
};

// One side's view of the mutex under test.
class Side {
 public:
  virtual ~Side() = default;
  virtual bool Acquire() = 0;
  virtual void Release() = 0;
};

class NamedSide final : public Side {
 public:
  explicit NamedSide(const std::string& name) : handle_(os::CreateMutexA(nullptr, os::kFalse, name.c_str())) {}
  ~NamedSide() override { os::CloseHandle(handle_); }
  bool Acquire() override { return handle_ != 0 && os::WaitForSingleObject(handle_, 10000) == os::WAIT_OBJECT_0; }
  void Release() override { os::ReleaseMutex(handle_); }

 private:
  os::HANDLE handle_;
};

class BareSide final : public Side {
 public:
  explicit BareSide(pthread_mutex_t* mutex) : mutex_(mutex) {}
  bool Acquire() override { return ::pthread_mutex_lock(mutex_) == 0; }
  void Release() override { ::pthread_mutex_unlock(mutex_); }

 private:
  pthread_mutex_t* mutex_;
};

void InitBare(pthread_mutex_t* mutex) {
  pthread_mutexattr_t attr;
  ::pthread_mutexattr_init(&attr);
  ::pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  ::pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  ::pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
  ::pthread_mutex_init(mutex, &attr);
  ::pthread_mutexattr_destroy(&attr);
}

enum class Kind { Named, Bare };

std::unique_ptr<Side> MakeSide(Kind kind, Shared& shared, const std::string& name) {
  if (kind == Kind::Named) return std::make_unique<NamedSide>(name);
  return std::make_unique<BareSide>(&shared.bare);
}

[[noreturn]] void RunChild(Kind kind, Releaser releaser, Shared& shared, const std::string& name, pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  int code = 0;
  {
    const auto side = MakeSide(kind, shared, name);
    const ProcessState parentState(parent);
    shared.childReady = true;
    for (;;) {
      shared.childWaiting = true;
      const bool acquired = side->Acquire();
      shared.childWaiting = false;
      if (!acquired) {
        code = 1;
        break;
      }
      if (shared.stop) {
        side->Release();
        break;
      }
      AwaitWaiter(shared.parentWaiting, parentState, releaser);
      shared.releasedBy.store(kChild);
      shared.releasedAt.store(NowNs());
      side->Release();
    }
  }
  ::_exit(code);
}

void Handoff(benchmark::State& state, Kind kind, Releaser releaser) {
  void* memory = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) {
    state.SkipWithError("mmap failed");
    return;
  }
  auto* shared = new (memory) Shared{};
  InitBare(&shared->bare);
  const std::string name = "TrobekMutex-bench-" + std::to_string(::getpid());

  // Fork before either side opens the mutex: each opens it by name itself.
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) RunChild(kind, releaser, *shared, name, parent);
  {
    const auto side = MakeSide(kind, *shared, name);
    const ProcessState childState(child);
    while (!shared->childReady) {
      sched_yield();
    }
    auto round = [&]() -> std::int64_t {
      shared->parentWaiting = true;
      const bool acquired = side->Acquire();
      shared->parentWaiting = false;
      if (!acquired) return -2;
      const std::int64_t got = NowNs();
      const std::int64_t latency = shared->releasedBy.load() == kChild ? got - shared->releasedAt.load() : -1;
      shared->releasedBy.store(0);
      AwaitWaiter(shared->childWaiting, childState, releaser);
      shared->releasedBy.store(kParent);
      shared->releasedAt.store(NowNs());
      side->Release();
      return latency;
    };
    for (int i = 0; i < kWarmUpRounds; ++i) round();

    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(state.max_iterations));
    std::int64_t missed = 0;
    for (auto _ : state) {
      const std::int64_t latency = round();
      if (latency == -2) {
        state.SkipWithError("wait failed");
        break;
      }
      if (latency < 0) {
        ++missed;
        state.SetIterationTime(0);
        continue;
      }
      samples.push_back(static_cast<double>(latency) / 1000.0);
      state.SetIterationTime(static_cast<double>(latency) / 1e9);
    }
    shared->stop = true;
    std::sort(samples.begin(), samples.end());
    if (!samples.empty()) {
      state.counters["p50_us"] = samples[samples.size() / 2];
      state.counters["p99_us"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    }
    state.counters["missed"] = static_cast<double>(missed);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ::pthread_mutex_destroy(&shared->bare);
  shared->~Shared();
  ::munmap(memory, sizeof(Shared));
}

void BM_HandoffNamedMutex(benchmark::State& state) { Handoff(state, Kind::Named, Releaser::BusyWaits); }
void BM_HandoffBarePthreadMutex(benchmark::State& state) { Handoff(state, Kind::Bare, Releaser::BusyWaits); }
void BM_HandoffAfterASleepNamedMutex(benchmark::State& state) { Handoff(state, Kind::Named, Releaser::Sleeps); }
void BM_HandoffAfterASleepBarePthreadMutex(benchmark::State& state) { Handoff(state, Kind::Bare, Releaser::Sleeps); }

BENCHMARK(BM_HandoffNamedMutex)->Iterations(20000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HandoffBarePthreadMutex)->Iterations(20000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HandoffAfterASleepNamedMutex)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HandoffAfterASleepBarePthreadMutex)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

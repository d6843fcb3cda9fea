// Cost of opening and closing a named mutex that nobody else holds, so that
// every round makes the object and removes it again: our CreateMutexA and
// CloseHandle (a checked file in the private directory, reserved, mapped,
// locked, then swept) against the bare floor of a POSIX shared-memory object
// (shm_open, ftruncate, mmap, pthread_mutex_init, munmap, close, shm_unlink).
// Both live on tmpfs: the private directory is made under /dev/shm for the
// run. The program opens and closes its turn mutex once per turn (about 4 s).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "os/base/Handles.h"
#include "os/sync/Mutex.h"

namespace {

class RuntimeDirOnTmpfs {
 public:
  RuntimeDirOnTmpfs() {
    char pattern[] = "/dev/shm/lab4-bench-XXXXXX";
    if (::mkdtemp(pattern) != nullptr) path_ = pattern;
    ::setenv("XDG_RUNTIME_DIR", path_.c_str(), 1);
  }
  ~RuntimeDirOnTmpfs() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

 private:
  std::string path_;
};

void BM_CreateMutexAndCloseHandle(benchmark::State& state) {
  const RuntimeDirOnTmpfs runtime;
  const std::string name = "bench-open-" + std::to_string(::getpid());
  for (auto _ : state) {
    const os::HANDLE mutex = os::CreateMutexA(nullptr, os::kFalse, name.c_str());
    if (mutex == 0) {
      state.SkipWithError("CreateMutexA failed");
      break;
    }
    os::CloseHandle(mutex);
  }
}
BENCHMARK(BM_CreateMutexAndCloseHandle);

void BM_SharedMemoryFloor(benchmark::State& state) {
  const std::string name = "/lab4-bench-floor-" + std::to_string(::getpid());
  for (auto _ : state) {
    const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, sizeof(pthread_mutex_t)) != 0) {
      state.SkipWithError("shm_open failed");
      break;
    }
    void* p = ::mmap(nullptr, sizeof(pthread_mutex_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    pthread_mutexattr_t attr;
    ::pthread_mutexattr_init(&attr);
    ::pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    ::pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    ::pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
    ::pthread_mutex_init(static_cast<pthread_mutex_t*>(p), &attr);
    ::pthread_mutexattr_destroy(&attr);
    ::munmap(p, sizeof(pthread_mutex_t));
    ::close(fd);
    ::shm_unlink(name.c_str());
  }
}
BENCHMARK(BM_SharedMemoryFloor);

}  // namespace

BENCHMARK_MAIN();

// Mechanism only (Mutex.h has the contract): named mutexes over two robust pthread mutexes and a hand-off.
// Named mutexes over two robust, process-shared pthread mutexes in a file of
// the user's private directory, mapped shared (see SharedMutexFile.h for the
// object, its existence and its removal, HandOff.h for how a wait gets the
// mutex).
//
// Per process there is one mapping per name however many handles are open:
// a registry maps the object name to a LocalMutex, which also keeps what
// Windows keeps per mutex and pthreads does not: the owning thread (by its
// ThreadContext id, never a tid, which the system reuses) and the recursion
// count, and the kernel thread id of the owner, which only decides whether
// the mapping may go (see MayUnmap). The pthread mutex itself is locked once,
// by the first wait.
//
// A thread that ends or is terminated while it owns the mutex leaves it
// abandoned: the kernel walks the thread's robust list at its exit and marks
// the futex word owner-died, so the next waiter, here or in another
// process, gets EOWNERDEAD. The owner record then names a context id that no
// live thread has, so nobody here mistakes itself for the owner, and the
// next waiter overwrites it.
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>

#include "os/base/Handles.h"
#include "os/base/Immortal.h"
#include "os/base/LastError.h"
#include "os/base/PidNamespace.h"
#include "os/base/PrivateDirectory.h"
#include "os/base/ThreadContext.h"
#include "os/sync/HandOff.h"
#include "os/sync/Mutex.h"
#include "os/sync/MutexName.h"
#include "os/sync/SharedMutexFile.h"
#include "os/thread/Thread.h"

namespace os {
namespace {

// A plain wait sleeps until a release, its owner's death or a termination
// wakes it (HandOff.h); it also looks again every two seconds in case a
// wake-up was ever lost, which costs a waiting worker one wake-up each time.
// A wait that serves sent messages serves them only between its slices, so
// its slices are short.
constexpr auto kPlainSlice = std::chrono::milliseconds(kMutexWaitTerminationMilliseconds);
constexpr auto kServingSlice = std::chrono::milliseconds(50);

class LocalMutex {
 public:
  explicit LocalMutex(std::unique_ptr<SharedMutexFile> file) : file_(std::move(file)), lock_(file_->Lock()) {}

  // Called by the thread that now holds the pthread mutex.
  void TakeOwnership(std::uint64_t thread) {
    ownerTid_.store(static_cast<pid_t>(::syscall(SYS_gettid)));
    owner_.store(thread);
    recursion_.store(1);
  }

  // `plainSlice`: how long a wait that serves nothing sleeps at most
  // before it looks again.
  DWORD Wait(const Deadline& deadline, ServeSent serve, std::chrono::nanoseconds plainSlice) {
    ThreadContext& self = ThreadContext::Current();
    self.ExitIfTerminated();
    const std::uint64_t me = self.Id();
    if (owner_.load() == me) {
      recursion_.fetch_add(1);
      return WAIT_OBJECT_0;
    }
    const auto slice = serve == ServeSent::No ? plainSlice : std::chrono::nanoseconds(kServingSlice);
    switch (AcquireByHandOff(lock_, deadline, slice, serve)) {
      case HandOff::Owned: TakeOwnership(me); return WAIT_OBJECT_0;
      case HandOff::Abandoned: TakeOwnership(me); return WAIT_ABANDONED;
      case HandOff::AlreadyOwned: recursion_.fetch_add(1); return WAIT_OBJECT_0;
      case HandOff::TimedOut: return WAIT_TIMEOUT;
      case HandOff::Failed: return WAIT_FAILED;
    }
    return WAIT_FAILED;
  }

  BOOL Release() {
    if (owner_.load() != ThreadContext::Current().Id()) {
      SetLastError(ERROR_NOT_OWNER);
      return kFalse;
    }
    if (recursion_.fetch_sub(1) > 1) return kTrue;
    const std::uint64_t me = owner_.exchange(0);
    // Cleared before the unlock, so that the next owner's record is never
    // overwritten; nobody unmaps meanwhile, since this call holds a handle.
    ownerTid_.store(0);
    if (const int rc = ReleaseHandOff(lock_); rc != 0) {
      TakeOwnership(me);
      SetLastErrorFromErrno("pthread_mutex_unlock", rc);
      return kFalse;
    }
    return kTrue;
  }

  // Called by the registry, under its lock, when this process's last handle
  // closes. A closing owner lets go first: the mapping is about to go, and a
  // robust list must never point into memory that is no longer mapped. A
  // thread that closes while it unwinds from a termination keeps it, so that
  // the mutex reads as abandoned once the thread has ended (MayUnmap keeps
  // the mapping until then).
  void ReleaseIfOwnedByCaller() {
    if (owner_.load() == 0) return;
    const ThreadContext& self = ThreadContext::Current();
    if (owner_.load() != self.Id() || self.TerminationPending()) return;
    recursion_.store(0);
    owner_.store(0);
    ownerTid_.store(0);
    ReleaseHandOff(lock_);
  }

  // Whether the mapping may go: not while a live thread of this process
  // holds the pthread mutex, since the kernel will walk that thread's robust
  // list into it when the thread ends. A thread that ended holding it is
  // gone for tgkill only once the kernel has walked that list. Asked only
  // when no handle is open here, so no Wait or Release runs meanwhile.
  bool MayUnmap() const {
    const pid_t tid = ownerTid_.load();
    if (tid == 0) return true;
    return ::syscall(SYS_tgkill, ::getpid(), tid, 0) != 0;
  }

  void Unmap() { file_.reset(); }

  std::size_t handles = 0;  // guarded by the registry's lock

 private:
  std::unique_ptr<SharedMutexFile> file_;
  const SharedLock lock_;
  std::atomic<std::uint64_t> owner_{0};
  std::atomic<std::uint32_t> recursion_{0};
  std::atomic<pid_t> ownerTid_{0};
};

class Registry {
 public:
  std::shared_ptr<LocalMutex> Open(const std::string& directory, const std::string& fileName,
                                   InitialLock initialLock, Existence* existence) {
    std::lock_guard lock(mutex_);
    Sweep();
    const std::string key = directory + "/" + fileName;
    if (const auto it = entries_.find(key); it != entries_.end()) {
      ++it->second->handles;
      *existence = Existence::Existed;
      return it->second;
    }
    auto file = SharedMutexFile::Open(directory, fileName, initialLock, existence);
    if (!file) return nullptr;
    auto local = std::make_shared<LocalMutex>(std::move(file));
    if (*existence == Existence::Created && initialLock == InitialLock::Yes) {
      local->TakeOwnership(ThreadContext::Current().Id());
    }
    local->handles = 1;
    entries_.emplace(key, local);
    return local;
  }

  void Close(const std::shared_ptr<LocalMutex>& local) {
    std::lock_guard lock(mutex_);
    if (--local->handles == 0) local->ReleaseIfOwnedByCaller();
    Sweep();
  }

  // Unmaps every mutex no handle holds, giving a thread that ended (or is
  // ending) owning one up to `patience` to be gone: its mapping was kept
  // for it (MayUnmap), and nothing else would let it go before the process
  // ends, which would leave its file behind.
  void SweepClosed(std::chrono::milliseconds patience) {
    const auto giveUp = std::chrono::steady_clock::now() + patience;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        Sweep();
        if (entries_.end() == std::find_if(entries_.begin(), entries_.end(),
                                           [](const auto& entry) { return entry.second->handles == 0; })) {
          return;
        }
      }
      if (std::chrono::steady_clock::now() >= giveUp) return;
      const timespec pause{0, 1'000'000};
      ::nanosleep(&pause, nullptr);
    }
  }

 private:
  // Unmaps under the lock, so that a CreateMutexA that follows a close never
  // meets this process's own stale lock and reports a name that is gone.
  void Sweep() {
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second->handles == 0 && it->second->MayUnmap()) {
        it->second->Unmap();
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<LocalMutex>> entries_;
};

// Never destroyed: at process exit, threads still blocked in a wait must not
// find their mapping gone under them.
Registry& TheRegistry() {
  static Immortal<Registry> registry;
  return *registry;
}

class MutexHandleObject final : public KernelObject {
 public:
  explicit MutexHandleObject(std::shared_ptr<LocalMutex> local) : local_(std::move(local)) {}
  ~MutexHandleObject() override { TheRegistry().Close(local_); }

  DWORD Wait(const Deadline& deadline, ServeSent serve) override { return local_->Wait(deadline, serve, kPlainSlice); }
  DWORD WaitInSlices(const Deadline& deadline, std::chrono::nanoseconds slice) {
    return local_->Wait(deadline, ServeSent::No, slice);
  }
  BOOL Release() { return local_->Release(); }

 private:
  std::shared_ptr<LocalMutex> local_;
};

}  // namespace

HANDLE CreateMutexA(const void* security, BOOL initialOwner, const char* name) {
  // The program names every mutex it makes; unnamed ones are refused.
  if (security != nullptr || name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const ObjectName object = ResolveObjectName(name);
  switch (object.verdict) {
    case NameVerdict::Valid: break;
    case NameVerdict::Empty: SetLastError(ERROR_INVALID_PARAMETER); return 0;
    case NameVerdict::TooLong: SetLastError(ERROR_FILENAME_EXCED_RANGE); return 0;
    case NameVerdict::Backslash: SetLastError(ERROR_PATH_NOT_FOUND); return 0;
  }
  const auto pidNamespace = CurrentPidNamespace();
  if (!pidNamespace) return 0;
  // The user's private directory, where no other user can make a name first.
  const auto directory = privdir::PrivateDirectory();
  if (!directory) return 0;
  Existence existence = Existence::Created;
  auto local = TheRegistry().Open(*directory, MutexFileName(object.key, *pidNamespace),
                                  initialOwner ? InitialLock::Yes : InitialLock::No, &existence);
  if (!local) return 0;
  const HANDLE handle = InsertHandle(std::make_shared<MutexHandleObject>(std::move(local)));
  if (handle == 0) return 0;
  SetLastError(existence == Existence::Existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

BOOL ReleaseMutex(HANDLE mutex) {
  const auto object = LookupHandleAs<MutexHandleObject>(mutex);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return kFalse;
  }
  return object->Release();
}

DWORD WaitForMutexInSlices(HANDLE mutex, DWORD milliseconds, std::chrono::microseconds slice) {
  const Deadline deadline = Deadline::FromMilliseconds(milliseconds);
  const auto object = LookupHandleAs<MutexHandleObject>(mutex);
  if (!object || slice <= std::chrono::microseconds::zero()) {
    SetLastError(!object ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  return object->WaitInSlices(deadline, slice);
}

void RemoveUnheldMutexFiles() {
  // A thread terminated owning a mutex is gone within moments of its end.
  TheRegistry().SweepClosed(std::chrono::milliseconds(50));
  if (const auto directory = privdir::PrivateDirectory()) SharedMutexFile::RemoveUnheld(*directory);
}

}  // namespace os

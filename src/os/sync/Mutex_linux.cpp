// Mechanism only (Mutex.h has the contract): named mutexes over shared robust PI pthread mutexes.
// Named mutexes over robust, process-shared, priority-inheritance pthread
// mutexes in files of the user's private directory, mapped shared (see
// SharedMutexFile.h for the object, its existence and its removal).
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

#include <cerrno>
#include <chrono>
#include <cstdint>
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
#include "os/sync/Mutex.h"
#include "os/sync/MutexName.h"
#include "os/sync/PthreadMutexCalls.h"
#include "os/sync/SharedMutexFile.h"
#include "os/thread/Thread.h"

namespace os {
namespace {

// A futex wait cannot be woken by the thread's cancel descriptor (a PI lock
// is restarted by the kernel after any signal, too), so the wait runs in
// slices and looks for a termination between them. A plain wait sleeps two
// seconds per slice: a worker waiting for its turn wakes less than once a
// second, and a TerminateThread reaches a thread blocked here within those
// two seconds (the program terminates a worker only after it has ignored a
// stop for ten). A wait that serves sent messages keeps short slices, since it
// serves only between them.
//
// The gap between two slices does not spoil the handoff in practice: a
// release hands a priority-inheritance futex straight to the top waiter
// inside the kernel, and a waiter is outside the kernel only for the few
// microseconds of its bookkeeping once per slice. Even a release that falls
// into that gap breaks nothing: the waiter's next slice queues it again and
// the releaser's next hold is merely one turn longer.
constexpr auto kPlainSlice = std::chrono::milliseconds(kMutexWaitTerminationMilliseconds);
constexpr auto kServingSlice = std::chrono::milliseconds(50);

timespec SliceEnd(const Deadline& deadline, ServeSent serve) {
  const auto now = std::chrono::steady_clock::now();  // CLOCK_MONOTONIC
  auto slice = std::chrono::duration_cast<std::chrono::nanoseconds>(serve == ServeSent::Yes ? kServingSlice
                                                                                           : kPlainSlice);
  if (const auto left = deadline.Remaining(); left && *left < slice) slice = *left;
  const auto end = std::chrono::duration_cast<std::chrono::nanoseconds>((now + slice).time_since_epoch());
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(end.count() / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(end.count() % 1'000'000'000);
  return ts;
}

class LocalMutex {
 public:
  explicit LocalMutex(std::unique_ptr<SharedMutexFile> file) : file_(std::move(file)), mutex_(file_->Mutex()) {}

  // Called by the thread that now holds the pthread mutex.
  void TakeOwnership(std::uint64_t thread) {
    ownerTid_.store(static_cast<pid_t>(::syscall(SYS_gettid)));
    owner_.store(thread);
    recursion_.store(1);
  }

  DWORD Wait(const Deadline& deadline, ServeSent serve) {
    ThreadContext& self = ThreadContext::Current();
    self.ExitIfTerminated();
    const std::uint64_t me = self.Id();
    if (owner_.load() == me) {
      recursion_.fetch_add(1);
      return WAIT_OBJECT_0;
    }
    for (;;) {
      const timespec sliceEnd = SliceEnd(deadline, serve);
      const int rc = SharedMutexClockLock(mutex_, &sliceEnd);
      if (rc == 0) {
        TakeOwnership(me);
        return WAIT_OBJECT_0;
      }
      if (rc == EOWNERDEAD) {
        // At once: an unlock without it leaves the mutex unusable for good.
        if (const int fixed = ::pthread_mutex_consistent(mutex_); fixed != 0) {
          SharedMutexUnlock(mutex_);
          SetLastErrorFromErrno("pthread_mutex_consistent", fixed);
          return WAIT_FAILED;
        }
        TakeOwnership(me);
        return WAIT_ABANDONED;
      }
      if (rc != ETIMEDOUT) {
        SetLastErrorFromErrno("pthread_mutex_clocklock", rc);
        return WAIT_FAILED;
      }
      if (deadline.Expired()) return WAIT_TIMEOUT;
      // Between slices: leave when terminated, and serve sent messages when asked.
      BlockOnFds({}, Deadline::FromMilliseconds(0), serve);
    }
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
    if (const int rc = SharedMutexUnlock(mutex_); rc != 0) {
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
    SharedMutexUnlock(mutex_);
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
  pthread_mutex_t* const mutex_;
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

  DWORD Wait(const Deadline& deadline, ServeSent serve) override { return local_->Wait(deadline, serve); }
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

void RemoveUnheldMutexFiles() {
  if (const auto directory = privdir::PrivateDirectory()) SharedMutexFile::RemoveUnheld(*directory);
}

}  // namespace os

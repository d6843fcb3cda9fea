// The shared-memory object of a named mutex and the lock protocol that
// decides who creates it.
//
// Existence: every process that has the mutex open holds a shared
// open-file-description lock (F_OFD_SETLK, F_RDLCK) on the whole object for
// as long as it has it open; the lock goes away with the descriptor, also
// when the process is killed. Whoever can take the exclusive lock is alone,
// so the name did not exist: it (re)initialises the object and converts its
// exclusive lock into a shared one on the same description, which fcntl does
// atomically (nobody can slip in between). flock would not do: a failed
// flock upgrade first drops the lock it converts.
//
// The races, and why each ends well:
//
// 1. Two processes open a new name at once. Only one gets the exclusive
//    lock; the other's attempt fails and it waits for a shared lock with
//    F_OFD_SETLKW, which it gets only after the creator's downgrade, that
//    is after the initialisation. It reports ERROR_ALREADY_EXISTS.
//
// 2. The creator dies during initialisation. Its descriptor closes, its
//    exclusive lock goes, and a waiter's F_OFD_SETLKW returns with a shared
//    lock on a half-made object. The creator writes the ready mark last (and
//    clears it first), so a half-made object is never ready. The waiter then
//    tries to convert its shared lock into an exclusive one without
//    blocking: when it is alone now it becomes the creator. When it is not
//    alone, the others can only be processes in the same position (a process
//    keeps its shared lock only on a ready object, and nobody but a creator
//    holding the exclusive lock clears the mark); everyone drops its lock,
//    backs off for a random millisecond or few and starts again, and one of
//    them wins the exclusive lock. A creator killed after taking the lock but
//    before clearing the mark leaves the previous generation's object, which
//    is a valid mutex; the conversion attempt below makes the next process
//    initialise it afresh anyway, since nobody else holds it.
//
// 3. The last holder closes between our failed exclusive attempt and our
//    shared wait. Our F_OFD_SETLKW then succeeds at once on an object that
//    nobody else holds any more. The same non-blocking conversion catches
//    it: we are alone, so we create the mutex anew and report success, as
//    Windows would for a name whose last handle had been closed. Had we
//    lost that race by a hair (the holder closed just after our conversion
//    failed), ERROR_ALREADY_EXISTS is still true of the moment we looked.
//
// 4. A waiter blocked in F_OFD_SETLKW is never stuck behind a shared lock:
//    shared locks do not conflict with it, only the creator's short
//    exclusive hold does.
//
// Open-file-description locks belong to the description, not the process:
// a child made by fork without exec would keep them, which is why the
// object is opened close-on-exec and helpers are started with exec.
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <new>
#include <random>

#include "os/LastError.h"
#include "os/PthreadMutexCalls.h"
#include "os/SharedMutexFile.h"

namespace os {
namespace {

constexpr std::uint32_t kReady = 0x4C344D31;  // "L4M1"
constexpr auto kGiveUpAfter = std::chrono::seconds(10);

struct SharedBlock {
  std::uint32_t state;   // kReady once initialised; accessed through atomic_ref
  std::uint32_t layout;  // sizeof(SharedBlock): another build's layout is refused, not misread
  pthread_mutex_t mutex;
};

// Closes a descriptor on every early return.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int Get() const { return fd_; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

int SetLock(int fd, short type, int command) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // the whole object
  lock.l_pid = 0;  // required for OFD locks
  return ::fcntl(fd, command, &lock);
}

bool IsConflict(int errnoValue) { return errnoValue == EAGAIN || errnoValue == EACCES; }

void* MapBlock(int fd) {
  void* p = ::mmap(nullptr, sizeof(SharedBlock), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : p;
}

bool SetUpMutex(pthread_mutex_t* mutex) {
  pthread_mutexattr_t attr;
  if (int rc = ::pthread_mutexattr_init(&attr); rc != 0) {
    SetLastErrorFromErrno("pthread_mutexattr_init", rc);
    return false;
  }
  int rc = ::pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
  const char* call = "pthread_mutexattr_settype";
  if (rc == 0) {
    rc = ::pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    call = "pthread_mutexattr_setpshared";
  }
  if (rc == 0) {
    rc = ::pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    call = "pthread_mutexattr_setrobust";
  }
  if (rc == 0) {
    // Priority inheritance is what makes the kernel hand a released mutex
    // straight to the thread already waiting for it.
    rc = ::pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
    call = "pthread_mutexattr_setprotocol";
  }
  if (rc == 0) {
    rc = ::pthread_mutex_init(mutex, &attr);
    call = "pthread_mutex_init";
  }
  ::pthread_mutexattr_destroy(&attr);
  if (rc != 0) SetLastErrorFromErrno(call, rc);
  return rc == 0;
}

enum class Readiness { Ready, NotReady, Failed };

// Maps the object when its creator finished it. Called holding a shared lock.
Readiness MapIfReady(int fd, void** mapping) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    SetLastErrorFromErrno("fstat", errno);
    return Readiness::Failed;
  }
  if (st.st_size < static_cast<off_t>(sizeof(SharedBlock))) return Readiness::NotReady;
  void* p = MapBlock(fd);
  if (p == nullptr) {
    SetLastErrorFromErrno("mmap", errno);
    return Readiness::Failed;
  }
  auto* block = std::launder(static_cast<SharedBlock*>(p));
  if (std::atomic_ref<std::uint32_t>(block->state).load(std::memory_order_acquire) != kReady) {
    ::munmap(p, sizeof(SharedBlock));
    return Readiness::NotReady;
  }
  if (block->layout != sizeof(SharedBlock)) {
    ::munmap(p, sizeof(SharedBlock));
    SetLastErrorFromCall(ERROR_GEN_FAILURE, "mutex object of another layout", EPROTO);
    return Readiness::Failed;
  }
  *mapping = p;
  return Readiness::Ready;
}

// Called holding the exclusive lock: nobody else has the object mapped.
void* Initialise(int fd, InitialLock initialLock) {
  if (::ftruncate(fd, sizeof(SharedBlock)) != 0) {
    SetLastErrorFromErrno("ftruncate", errno);
    return nullptr;
  }
  void* p = MapBlock(fd);
  if (p == nullptr) {
    SetLastErrorFromErrno("mmap", errno);
    return nullptr;
  }
  auto* block = new (p) SharedBlock{};  // clears the ready mark first
  if (!SetUpMutex(&block->mutex)) {
    ::munmap(p, sizeof(SharedBlock));
    return nullptr;
  }
  // Taken before the downgrade, so no other process can get in first. A
  // try-lock, since nobody else can reach the fresh mutex: it never blocks.
  bool locked = false;
  if (initialLock == InitialLock::Yes) {
    if (const int rc = SharedMutexTryLock(&block->mutex); rc != 0) {
      ::munmap(p, sizeof(SharedBlock));
      SetLastErrorFromErrno("pthread_mutex_trylock", rc);
      return nullptr;
    }
    locked = true;
  }
  block->layout = sizeof(SharedBlock);
  std::atomic_ref<std::uint32_t>(block->state).store(kReady, std::memory_order_release);
  if (SetLock(fd, F_RDLCK, F_OFD_SETLK) != 0) {
    const int error = errno;
    if (locked) SharedMutexUnlock(&block->mutex);
    ::munmap(p, sizeof(SharedBlock));
    SetLastErrorFromErrno("fcntl(F_OFD_SETLK, F_RDLCK)", error);
    return nullptr;
  }
  return p;
}

void BackOff() {
  thread_local std::minstd_rand random(static_cast<unsigned>(::getpid()) ^
                                       static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  const long nanoseconds = 1'000'000L + static_cast<long>(random() % 3'000'000u);
  timespec pause{0, nanoseconds};
  while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

}  // namespace

std::unique_ptr<SharedMutexFile> SharedMutexFile::Open(const std::string& shmName, InitialLock initialLock,
                                                       Existence* existence) {
  Descriptor fd(::shm_open(shmName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (fd.Get() < 0) {
    SetLastErrorFromErrno("shm_open", errno);
    return nullptr;
  }
  // /dev/shm is shared by all users: an object someone else made under our
  // name, or one others may read, is not ours to use.
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) {
    SetLastErrorFromErrno("fstat", errno);
    return nullptr;
  }
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    SetLastErrorFromCall(ERROR_ACCESS_DENIED, "shm_open (object not private to this user)", EACCES);
    return nullptr;
  }

  const auto giveUp = std::chrono::steady_clock::now() + kGiveUpAfter;
  for (;;) {
    bool alone = SetLock(fd.Get(), F_WRLCK, F_OFD_SETLK) == 0;
    if (!alone) {
      if (!IsConflict(errno)) {
        SetLastErrorFromErrno("fcntl(F_OFD_SETLK, F_WRLCK)", errno);
        return nullptr;
      }
      // Waits out a creator's initialisation (race 1).
      while (SetLock(fd.Get(), F_RDLCK, F_OFD_SETLKW) != 0) {
        if (errno != EINTR) {
          SetLastErrorFromErrno("fcntl(F_OFD_SETLKW, F_RDLCK)", errno);
          return nullptr;
        }
      }
      // Races 2 and 3: were we left alone meanwhile?
      alone = SetLock(fd.Get(), F_WRLCK, F_OFD_SETLK) == 0;
      if (!alone && !IsConflict(errno)) {
        SetLastErrorFromErrno("fcntl(F_OFD_SETLK, F_WRLCK)", errno);
        return nullptr;
      }
    }
    if (alone) {
      void* mapping = Initialise(fd.Get(), initialLock);
      if (mapping == nullptr) return nullptr;
      *existence = Existence::Created;
      auto* block = std::launder(static_cast<SharedBlock*>(mapping));
      return std::make_unique<SharedMutexFile>(PassKey{}, fd.Release(), mapping, &block->mutex);
    }
    void* mapping = nullptr;
    switch (MapIfReady(fd.Get(), &mapping)) {
      case Readiness::Ready: {
        *existence = Existence::Existed;
        auto* block = std::launder(static_cast<SharedBlock*>(mapping));
        return std::make_unique<SharedMutexFile>(PassKey{}, fd.Release(), mapping, &block->mutex);
      }
      case Readiness::Failed: return nullptr;
      case Readiness::NotReady: break;
    }
    // Race 2 with company: everyone lets go and tries again.
    SetLock(fd.Get(), F_UNLCK, F_OFD_SETLK);
    if (std::chrono::steady_clock::now() >= giveUp) {
      SetLastErrorFromCall(ERROR_GEN_FAILURE, "mutex object initialisation", ETIMEDOUT);
      return nullptr;
    }
    BackOff();
  }
}

SharedMutexFile::~SharedMutexFile() {
  ::munmap(mapping_, sizeof(SharedBlock));
  ::close(fd_);
}

int SharedMutexFile::OwnerTid() const {
  // For a priority-inheritance mutex the futex word is __lock: the owner's
  // thread id plus the waiters and owner-died bits, written by the kernel.
  const int word = std::atomic_ref<int>(mutex_->__data.__lock).load(std::memory_order_relaxed);
  return static_cast<int>(static_cast<unsigned>(word) & FUTEX_TID_MASK);
}

}  // namespace os

// Mechanism only (SharedMutexFile.h has the contract): the file, its OFD locks, and why they suffice.
// The file of a named mutex and the lock protocol that decides who creates
// it and who removes it.
//
// Existence: every process that has the mutex open holds a shared
// open-file-description lock (F_OFD_SETLK, F_RDLCK) on the whole file for
// as long as it has it open; the lock goes away with the descriptor, also
// when the process is killed. Whoever can take the exclusive lock is alone,
// so the name did not exist: it (re)initialises the object and converts its
// exclusive lock into a shared one on the same description, which fcntl does
// atomically (nobody can slip in between). flock would not do: a failed
// flock upgrade first drops the lock it converts.
//
// Removal: only a process holding the exclusive lock on the file that the
// name leads to removes the name (unlinkat), and every opener, once it holds
// a lock of either kind, checks that the name still leads to the file it
// opened (fstat of its descriptor against fstatat of the name: device and
// inode) and starts again from the openat when it does not. Why no opener
// can end up holding a removed file:
//
// R1. An opener opens the file just before a remover unlinks it. The remover
//     took its exclusive lock before the unlink and drops it only by closing
//     after the unlink, so the opener's lock, exclusive or shared, is granted
//     only after the unlink. Its check then finds the name gone (or leading
//     to a newer file) and it opens again, creating the file anew.
//
// R2. An opener locked first: the remover's non-blocking exclusive attempt
//     fails on the opener's lock and it removes nothing. The opener checked
//     the name while holding its lock and keeps a lock from then on (the
//     conversions below never let go in between), so nobody can remove the
//     name under it for as long as it has the mutex open.
//
// R3. Two last holders close at once: each first closes its descriptor and
//     only then tries to remove, so whichever closes last finds no lock but
//     possibly a newcomer's (R2) and removes the file. Neither can leave it
//     behind for good.
//
// R4. The last holder is killed: nobody removes the file at its close. Every
//     process that opens or closes a mutex in the directory then removes
//     every mutex file that nobody holds (RemoveUnheld), by the same rule.
//
// The creation races, and why each ends well:
//
// C1. Two processes open a new name at once. Only one gets the exclusive
//     lock; the other's attempt fails and it waits for a shared lock with
//     F_OFD_SETLKW, which it gets only after the creator's downgrade, that
//     is after the initialisation. It reports ERROR_ALREADY_EXISTS.
//
// C2. The creator dies during initialisation. Its descriptor closes, its
//     exclusive lock goes, and a waiter's F_OFD_SETLKW returns with a shared
//     lock on a half-made object. The creator writes the ready mark last (and
//     clears it first), so a half-made object is never ready. The waiter then
//     tries to convert its shared lock into an exclusive one without
//     blocking: when it is alone now it becomes the creator. When it is not
//     alone, the others can only be processes in the same position (a process
//     keeps its shared lock only on a ready object, and nobody but a creator
//     holding the exclusive lock clears the mark); everyone drops its lock,
//     backs off for a random millisecond or few and starts again, and one of
//     them wins the exclusive lock.
//
// C3. The last holder closes between our failed exclusive attempt and our
//     shared wait. Our F_OFD_SETLKW then succeeds at once on an object that
//     nobody else holds any more, or that its remover has unlinked (R1). The
//     name check catches the second, the non-blocking conversion the first:
//     we are alone, so we create the mutex anew and report success, as
//     Windows would for a name whose last handle had been closed.
//
// C4. A waiter blocked in F_OFD_SETLKW is never stuck behind a shared lock:
//     shared locks do not conflict with it, only the short exclusive holds of
//     a creator or a remover do.
//
// Only processes of this program take these locks. A program of the same
// user that deletes or renames files in the directory by hand can still
// make a remover's unlinkat hit a newer file between its check and its
// unlink; nobody else can reach the directory at all.
//
// Open-file-description locks belong to the description, not the process:
// a child made by fork without exec would keep them, which is why the
// object is opened close-on-exec and helpers are started with exec.
#include <dirent.h>
#include <fcntl.h>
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
#include <vector>

#include "os/base/LastError.h"
#include "os/base/OwnFile.h"
#include "os/base/PrivateDirectory.h"
#include "os/base/UniqueFd.h"
#include "os/sync/MutexName.h"
#include "os/sync/PthreadMutexCalls.h"
#include "os/sync/SharedMutexFile.h"

namespace os {
namespace {

constexpr std::uint32_t kReady = 0x4C344D31;  // "L4M1"
constexpr auto kGiveUpAfter = std::chrono::seconds(10);

struct SharedBlock {
  std::uint32_t state;   // kReady once initialised; accessed through atomic_ref
  std::uint32_t layout;  // sizeof(SharedBlock): another build's layout is refused, not misread
  pthread_mutex_t mutex;
  pthread_mutex_t claim;  // held by the thread next in line for `mutex` (HandOff.h)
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

std::string Where(const std::string& directory, const std::string& fileName) { return directory + "/" + fileName; }

void Fail(const char* call, const std::string& path, int errnoValue) {
  SetLastErrorFromErrno((std::string(call) + " " + path).c_str(), errnoValue);
}

void Refuse(const std::string& path, const std::string& why) {
  SetLastErrorFromCall(ERROR_ACCESS_DENIED, ("mutex object " + path + ": " + why).c_str(), EPERM);
}

// Why the open file is not a mutex object of this user; empty when it is.
std::string WhyNotOurs(const struct stat& st) { return WhyNotOwn(st, OwnFileKind::MutexObject); }

enum class NameCheck { Same, Gone, Failed };

// Whether `name` in `dir` still leads to the file open as `fd`.
NameCheck StillNamed(int dir, const std::string& name, int fd, const std::string& path) {
  struct stat mine {};
  struct stat named {};
  if (::fstat(fd, &mine) != 0) {
    Fail("fstat", path, errno);
    return NameCheck::Failed;
  }
  if (::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return NameCheck::Gone;
    Fail("fstatat", path, errno);
    return NameCheck::Failed;
  }
  return mine.st_dev == named.st_dev && mine.st_ino == named.st_ino && mine.st_nlink > 0 ? NameCheck::Same
                                                                                          : NameCheck::Gone;
}

// Removes `name` when nobody holds it (R1 to R4). Sets no error: a file that
// cannot be removed now is removed by a later sweep.
void RemoveIfUnheld(int dir, const std::string& name) {
  UniqueFd fd(::openat(dir, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.Get() < 0) return;
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0 || !WhyNotOurs(st).empty()) return;
  if (SetLock(fd.Get(), F_WRLCK, F_OFD_SETLK) != 0) return;
  struct stat named {};
  if (::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == st.st_dev &&
      named.st_ino == st.st_ino) {
    ::unlinkat(dir, name.c_str(), 0);
  }
  // Closing drops the exclusive lock only now, after the unlink.
}

void RemoveUnheldIn(int dir) {
  const int listing = ::dup(dir);
  if (listing < 0) return;
  DIR* stream = ::fdopendir(listing);
  if (stream == nullptr) {
    ::close(listing);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* item = ::readdir(stream)) {
    const std::string_view name(item->d_name);
    if (name.substr(0, kMutexFilePrefix.size()) == kMutexFilePrefix) names.emplace_back(name);
  }
  ::closedir(stream);
  for (const auto& name : names) RemoveIfUnheld(dir, name);
}

void* MapBlock(int fd) {
  void* p = ::mmap(nullptr, sizeof(SharedBlock), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : p;
}

enum class Protocol { Plain, PriorityInheritance };

bool SetUpMutex(pthread_mutex_t* mutex, Protocol protocol) {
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
  // The mutex without priority inheritance, so that its waiter can sleep
  // on its futex word itself, beside its wake-up word for a termination;
  // the claim with it, so that the kernel queues the threads in line for
  // the claim and hands it over even to one that is not running (HandOff.h).
  if (rc == 0 && protocol == Protocol::PriorityInheritance) {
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
Readiness MapIfReady(int fd, const std::string& path, void** mapping) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    Fail("fstat", path, errno);
    return Readiness::Failed;
  }
  if (st.st_size < static_cast<off_t>(sizeof(SharedBlock))) return Readiness::NotReady;
  void* p = MapBlock(fd);
  if (p == nullptr) {
    Fail("mmap", path, errno);
    return Readiness::Failed;
  }
  auto* block = std::launder(static_cast<SharedBlock*>(p));
  if (std::atomic_ref<std::uint32_t>(block->state).load(std::memory_order_acquire) != kReady) {
    ::munmap(p, sizeof(SharedBlock));
    return Readiness::NotReady;
  }
  if (block->layout != sizeof(SharedBlock)) {
    ::munmap(p, sizeof(SharedBlock));
    SetLastErrorFromCall(ERROR_GEN_FAILURE, ("mutex object " + path + " of another layout").c_str(), EPROTO);
    return Readiness::Failed;
  }
  *mapping = p;
  return Readiness::Ready;
}

// Called holding the exclusive lock: nobody else has the object mapped.
void* Initialise(int fd, const std::string& path, InitialLock initialLock) {
  // Reserved before it is mapped: on a full file system this fails here,
  // where a sparse file would raise SIGBUS at the first store into it.
  if (const int rc = ::posix_fallocate(fd, 0, sizeof(SharedBlock)); rc != 0) {
    Fail("posix_fallocate", path, rc);
    return nullptr;
  }
  void* p = MapBlock(fd);
  if (p == nullptr) {
    Fail("mmap", path, errno);
    return nullptr;
  }
  auto* block = new (p) SharedBlock{};  // clears the ready mark first
  if (!SetUpMutex(&block->mutex, Protocol::Plain) || !SetUpMutex(&block->claim, Protocol::PriorityInheritance)) {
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
    Fail("fcntl(F_OFD_SETLK, F_RDLCK)", path, error);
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

// Reopen: the name was removed under us (R1, C3), open it again at once.
// BackOff: a half-made object shared with others (C2).
enum class Step { Done, Reopen, BackOff, Failed };

// One attempt: open the name, lock, check the name, then create or map.
Step TryOpen(int dir, const std::string& name, const std::string& path, InitialLock initialLock,
             Existence* existence, UniqueFd* out, void** mapping) {
  UniqueFd fd(::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
  if (fd.Get() < 0) {
    if (errno == ELOOP) {
      Refuse(path, "it is a symbolic link");
    } else if (errno == EISDIR) {
      Refuse(path, "it is a directory");
    } else {
      Fail("openat", path, errno);
    }
    return Step::Failed;
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) {
    Fail("fstat", path, errno);
    return Step::Failed;
  }
  if (st.st_nlink == 0) return Step::Reopen;  // removed since the openat (R1)
  if (const std::string why = WhyNotOurs(st); !why.empty()) {
    Refuse(path, why);
    return Step::Failed;
  }

  bool alone = SetLock(fd.Get(), F_WRLCK, F_OFD_SETLK) == 0;
  if (!alone) {
    if (!IsConflict(errno)) {
      Fail("fcntl(F_OFD_SETLK, F_WRLCK)", path, errno);
      return Step::Failed;
    }
    // Waits out a creator's initialisation or a remover (C1, R1).
    while (SetLock(fd.Get(), F_RDLCK, F_OFD_SETLKW) != 0) {
      if (errno != EINTR) {
        Fail("fcntl(F_OFD_SETLKW, F_RDLCK)", path, errno);
        return Step::Failed;
      }
    }
  }
  // Holding a lock now: is the name still this file (R1, C3)?
  switch (StillNamed(dir, name, fd.Get(), path)) {
    case NameCheck::Same: break;
    case NameCheck::Gone: return Step::Reopen;
    case NameCheck::Failed: return Step::Failed;
  }
  if (!alone) {
    // C2 and C3: were we left alone meanwhile?
    alone = SetLock(fd.Get(), F_WRLCK, F_OFD_SETLK) == 0;
    if (!alone && !IsConflict(errno)) {
      Fail("fcntl(F_OFD_SETLK, F_WRLCK)", path, errno);
      return Step::Failed;
    }
  }
  if (alone) {
    *mapping = Initialise(fd.Get(), path, initialLock);
    if (*mapping == nullptr) return Step::Failed;
    *existence = Existence::Created;
    out->Reset(fd.Release());
    return Step::Done;
  }
  switch (MapIfReady(fd.Get(), path, mapping)) {
    case Readiness::Ready:
      *existence = Existence::Existed;
      out->Reset(fd.Release());
      return Step::Done;
    case Readiness::Failed: return Step::Failed;
    case Readiness::NotReady: break;
  }
  // C2 with company: everyone lets go (by closing) and tries again.
  return Step::BackOff;
}

}  // namespace

std::unique_ptr<SharedMutexFile> SharedMutexFile::Open(const std::string& directory, const std::string& fileName,
                                                       InitialLock initialLock, Existence* existence) {
  UniqueFd dir(privdir::OpenPrivateDirectory(directory));
  if (dir.Get() < 0) return nullptr;
  RemoveUnheldIn(dir.Get());
  const std::string path = Where(directory, fileName);
  const auto giveUp = std::chrono::steady_clock::now() + kGiveUpAfter;
  for (Step last = Step::Done;; ) {
    if (last != Step::Done) {
      if (std::chrono::steady_clock::now() >= giveUp) {
        SetLastErrorFromCall(ERROR_GEN_FAILURE, ("mutex object " + path + " initialisation").c_str(), ETIMEDOUT);
        return nullptr;
      }
      if (last == Step::BackOff) BackOff();
    }
    UniqueFd fd;
    void* mapping = nullptr;
    last = TryOpen(dir.Get(), fileName, path, initialLock, existence, &fd, &mapping);
    switch (last) {
      case Step::Done: {
        auto* block = std::launder(static_cast<SharedBlock*>(mapping));
        return std::make_unique<SharedMutexFile>(PassKey{}, directory, fileName, fd.Release(), mapping,
                                                 SharedLock{&block->mutex, &block->claim});
      }
      case Step::Reopen:
      case Step::BackOff: continue;
      case Step::Failed:
        // A file made by this failed call must not stay behind (nor one that
        // a full file system left empty). Sets no last error.
        RemoveIfUnheld(dir.Get(), fileName);
        return nullptr;
    }
  }
}

void SharedMutexFile::RemoveUnheld(const std::string& directory) {
  // Sets no last error. The directory was checked when the mutexes in it
  // were opened; what is removed is checked file by file.
  UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.Get() >= 0) RemoveUnheldIn(dir.Get());
}

SharedMutexFile::~SharedMutexFile() {
  ::munmap(mapping_, sizeof(SharedBlock));
  fd_.Reset();
  // After the close (R3): the last of several closing at once finds no lock.
  RemoveUnheld(directory_);
}

}  // namespace os

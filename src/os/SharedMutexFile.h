// One named mutex's shared-memory object, opened by this process: the
// descriptor (which carries this process's lock on the object, and with it
// the name's existence) and the mapping of the pthread mutex inside.
//
// What may live here: opening, first initialisation and closing of the
// object. Ownership, recursion and waiting belong to the mutex module.
//
// Where Linux differs: Windows destroys a named object with its last handle.
// A POSIX shared-memory object stays in /dev/shm after the last close, so
// existence is not "the file is there" but "someone holds a lock on it";
// the object itself is never unlinked, since others may hold it open at any
// moment. A leftover object of a dead process is simply initialised again
// by the next creator.
#pragma once

#include <pthread.h>

#include <memory>
#include <string>

namespace os {

enum class InitialLock { No, Yes };
enum class Existence { Created, Existed };

class SharedMutexFile {
 public:
  // Opens (creating when needed) the object `shmName`. When this call
  // creates the mutex and `initialLock` is Yes, the calling thread holds the
  // pthread mutex on return, before any other process can reach it. Returns
  // null with the last error set (naming the failing call) on failure.
  static std::unique_ptr<SharedMutexFile> Open(const std::string& shmName, InitialLock initialLock,
                                               Existence* existence);

  struct PassKey {
   private:
    PassKey() = default;
    friend class SharedMutexFile;
  };
  SharedMutexFile(PassKey, int fd, void* mapping, pthread_mutex_t* mutex)
      : fd_(fd), mapping_(mapping), mutex_(mutex) {}
  ~SharedMutexFile();  // unmaps and closes, which drops this process's lock
  SharedMutexFile(const SharedMutexFile&) = delete;
  SharedMutexFile& operator=(const SharedMutexFile&) = delete;

  pthread_mutex_t* Mutex() const { return mutex_; }
  // The kernel thread id in the mutex's futex word, 0 when it is free or
  // its owner died. Only meaningful as a snapshot.
  int OwnerTid() const;

 private:
  int fd_;
  void* mapping_;
  pthread_mutex_t* mutex_;
};

}  // namespace os

// One named mutex's object, opened by this process: a small file in the
// user's private directory (see PrivateDirectory.h), its descriptor (which
// carries this process's lock on the object, and with it the name's
// existence) and the mapping of the two pthread mutexes inside: the mutex
// itself and its claim (see HandOff.h), both robust and process-shared.
//
// What may live here: opening, first initialisation, closing and removal of
// the object. Ownership, recursion and waiting belong to the mutex module.
//
// The object is accepted only as a regular file of the effective user, mode
// 0600 or stricter, with exactly one link, reached without following a
// symbolic link (openat relative to the checked directory, O_NOFOLLOW).
// Its space is reserved (posix_fallocate) before it is mapped, so a full file
// system is an error result, never a SIGBUS.
//
// Where Linux differs: Windows destroys a named object with its last handle.
// Here existence is "someone holds a lock on the file", and the file itself
// is removed by whoever finds it unheld: the process closing the last handle
// anywhere, or, for a file left by a process killed as its last holder, the
// next process that opens or closes any mutex in the directory. The locks
// belong to the open file description: a child made by fork without exec
// keeps this process's hold on every mutex it has open (the object is
// opened close-on-exec, so a child that execs does not).
#pragma once

#include <pthread.h>

#include <memory>
#include <string>

#include "os/base/UniqueFd.h"
#include "os/sync/HandOff.h"

namespace os {

enum class InitialLock { No, Yes };
enum class Existence { Created, Existed };

class SharedMutexFile {
 public:
  // Opens (creating when needed) the object `fileName` of `directory`. When
  // this call creates the mutex and `initialLock` is Yes, the calling thread
  // holds the pthread mutex on return, before any other process can reach
  // it. Returns null with the last error set (naming the failing call and
  // the path) on failure; a failure leaves no file behind.
  static std::unique_ptr<SharedMutexFile> Open(const std::string& directory, const std::string& fileName,
                                               InitialLock initialLock, Existence* existence);

  // Removes every mutex object of `directory` that no process holds.
  static void RemoveUnheld(const std::string& directory);

  struct PassKey {
   private:
    PassKey() = default;
    friend class SharedMutexFile;
  };
  SharedMutexFile(PassKey, std::string directory, std::string fileName, int fd, void* mapping, SharedLock lock)
      : directory_(std::move(directory)), fileName_(std::move(fileName)), fd_(fd), mapping_(mapping), lock_(lock) {}
  // Unmaps and closes, which drops this process's lock, then removes the
  // object when nobody else holds it.
  ~SharedMutexFile();
  SharedMutexFile(const SharedMutexFile&) = delete;
  SharedMutexFile& operator=(const SharedMutexFile&) = delete;

  const SharedLock& Lock() const { return lock_; }

 private:
  std::string directory_;
  std::string fileName_;
  UniqueFd fd_;
  void* mapping_;
  SharedLock lock_;
};

}  // namespace os

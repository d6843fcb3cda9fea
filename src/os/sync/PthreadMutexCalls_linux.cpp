#include "os/sync/PthreadMutexCalls.h"

#if defined(__SANITIZE_THREAD__)
#include <dlfcn.h>

#include <cstdlib>
#endif

namespace os {

#if defined(__SANITIZE_THREAD__)
namespace {

// The C library's own definition, looked up in the library itself, where
// the sanitizer's interposed one is not found.
template <class Function>
Function* FromTheCLibrary(const char* name) {
  void* libc = ::dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
  void* symbol = libc == nullptr ? nullptr : ::dlsym(libc, name);
  if (symbol == nullptr) std::abort();  // a sanitizer build without glibc: nothing sensible to do
  return reinterpret_cast<Function*>(symbol);
}

}  // namespace

int SharedMutexTryLock(pthread_mutex_t* mutex) {
  static auto* const call = FromTheCLibrary<int(pthread_mutex_t*)>("pthread_mutex_trylock");
  return call(mutex);
}

int SharedMutexClockLock(pthread_mutex_t* mutex, const timespec* monotonicDeadline) {
  return ::pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, monotonicDeadline);
}

int SharedMutexUnlock(pthread_mutex_t* mutex) {
  static auto* const call = FromTheCLibrary<int(pthread_mutex_t*)>("pthread_mutex_unlock");
  return call(mutex);
}

#else

int SharedMutexTryLock(pthread_mutex_t* mutex) { return ::pthread_mutex_trylock(mutex); }

int SharedMutexClockLock(pthread_mutex_t* mutex, const timespec* monotonicDeadline) {
  return ::pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, monotonicDeadline);
}

int SharedMutexUnlock(pthread_mutex_t* mutex) { return ::pthread_mutex_unlock(mutex); }

#endif

}  // namespace os

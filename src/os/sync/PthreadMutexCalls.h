// The pthread calls on a named mutex's shared pthread_mutex_t objects.
//
// What may live here: thin wrappers only. In ordinary builds they are the
// pthread functions themselves. Under ThreadSanitizer they call the C
// library past its interceptors: it intercepts lock and unlock but not
// pthread_mutex_clocklock, it keeps counting a thread that died holding a
// robust mutex as the holder, and it cannot see the sleeps this layer does
// itself between a failed try and the next, so many an unlock and every
// lock after an abandonment would read to it as a bug. It therefore sees none of these calls;
// the layer's own state beside the mutex is made of atomics and needs no
// help from it.
//
// The one thing beyond the pthread functions is the futex word of a robust
// mutex, for a waiter that sleeps on it itself (see HandOff.h): its layout
// is the kernel's robust-futex interface (the owner's thread id, with
// FUTEX_WAITERS and FUTEX_OWNER_DIED above it), which the C library keeps in
// the mutex's first word.
#pragma once

#include <pthread.h>
#include <time.h>

#include <cstdint>

namespace os {

int SharedMutexTryLock(pthread_mutex_t* mutex);
int SharedMutexClockLock(pthread_mutex_t* mutex, const timespec* monotonicDeadline);
int SharedMutexUnlock(pthread_mutex_t* mutex);

// The futex word of a robust mutex. Access it through std::atomic_ref only.
inline std::uint32_t* SharedMutexWord(pthread_mutex_t* mutex) {
  static_assert(sizeof(mutex->__data.__lock) == sizeof(std::uint32_t));
  return reinterpret_cast<std::uint32_t*>(&mutex->__data.__lock);
}

}  // namespace os

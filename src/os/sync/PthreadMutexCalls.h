// The pthread calls on a named mutex's shared pthread_mutex_t.
//
// What may live here: thin wrappers only. In ordinary builds they are the
// pthread functions themselves. Under ThreadSanitizer they call the C
// library past its interceptors: it intercepts lock and unlock but not
// pthread_mutex_clocklock, and it keeps counting a thread that died holding
// a robust mutex as the holder, so every unlock after a timed lock and
// every lock after an abandonment would read to it as a bug. It therefore
// sees none of these calls; the layer's own state beside the mutex is made
// of atomics and needs no help from it.
#pragma once

#include <pthread.h>
#include <time.h>

namespace os {

int SharedMutexTryLock(pthread_mutex_t* mutex);
int SharedMutexClockLock(pthread_mutex_t* mutex, const timespec* monotonicDeadline);
int SharedMutexUnlock(pthread_mutex_t* mutex);

}  // namespace os
